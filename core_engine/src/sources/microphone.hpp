// Captures one audio input through an input unit: the voice-processing unit
// on the system's default devices, or the hardware unit bound to one device.
// The unit's input callback converts every hardware buffer to the master
// format and hands it to the stream's pipeline.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "converter.hpp"
#include "engine/pipeline.hpp"
#include "format.hpp"
#include "result.hpp"

namespace core_engine::sources::microphone {

struct MicrophoneConfig {
  // The input device; absent means the default input device.
  std::optional<std::uint32_t> device_id;
  bool vpio_enabled = true;
};

struct MicrophoneError {
  enum class Kind : std::uint8_t { UnsupportedPlatform, InvalidConfig, Converter, Driver };
  Kind kind;
  // InvalidConfig and Driver.
  std::string text;
  // Converter.
  std::optional<converter::InputConversionError> converter;

  static MicrophoneError unsupported_platform() { return {Kind::UnsupportedPlatform, {}, std::nullopt}; }
  static MicrophoneError invalid_config(std::string text) {
    return {Kind::InvalidConfig, std::move(text), std::nullopt};
  }
  static MicrophoneError converter_error(converter::InputConversionError error) {
    return {Kind::Converter, {}, std::move(error)};
  }
  static MicrophoneError driver(std::string text) { return {Kind::Driver, std::move(text), std::nullopt}; }

  std::string message() const;
};

struct MicInfo {
  std::uint32_t id;
  std::string name;
  bool is_default;
  friend bool operator==(const MicInfo&, const MicInfo&) = default;
};

class MicrophoneSource {
 public:
  // Takes the pipeline; on failure it and any unit already made are released
  // before the error returns. The source is configured but silent.
  static Result<MicrophoneSource, MicrophoneError> create(engine::RealTimePipeline pipeline, MicrophoneConfig config);

  MicrophoneSource(MicrophoneSource&&) noexcept;
  MicrophoneSource& operator=(MicrophoneSource&&) noexcept;
  MicrophoneSource(const MicrophoneSource&) = delete;
  MicrophoneSource& operator=(const MicrophoneSource&) = delete;
  // Stops and disposes of the unit, then releases the pipeline.
  ~MicrophoneSource();

  Result<void, MicrophoneError> start();
  Result<void, MicrophoneError> stop();

  // What the converter receives (always F32) and emits (MASTER_FORMAT).
  format::AudioFormat input_format() const { return input_format_; }
  format::AudioFormat output_format() const { return format::MASTER_FORMAT; }

  // Every input device, in the platform's order. Fails only where there is no
  // platform layer (UnsupportedPlatform); an unreadable device list gives an
  // empty list.
  static Result<std::vector<MicInfo>, MicrophoneError> list_mics();

  struct Unit;

 private:
  MicrophoneSource(std::unique_ptr<Unit> unit, format::AudioFormat input_format);

  std::unique_ptr<Unit> unit_;
  format::AudioFormat input_format_;
};

}  // namespace core_engine::sources::microphone
