// Captures everything the system plays, through a capture stream whose filter
// is a whole display. The program's own audio is left out.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/pipeline.hpp"
#include "format.hpp"
#include "result.hpp"

namespace core_engine::sources::system_audio {

struct SystemAudioConfig {
  // The display whose filter is used; absent means the first display.
  std::optional<std::uint32_t> display_id;
};

struct SystemAudioError {
  enum class Kind : std::uint8_t { UnsupportedPlatform, NoDisplays, DisplayNotFound, Driver };
  Kind kind;
  // DisplayNotFound.
  std::uint32_t display_id = 0;
  // Driver.
  std::string text;

  static SystemAudioError unsupported_platform() { return {Kind::UnsupportedPlatform, 0, {}}; }
  static SystemAudioError no_displays() { return {Kind::NoDisplays, 0, {}}; }
  static SystemAudioError display_not_found(std::uint32_t id) { return {Kind::DisplayNotFound, id, {}}; }
  static SystemAudioError driver(std::string text) { return {Kind::Driver, 0, std::move(text)}; }

  std::string message() const;
};

struct DisplayInfo {
  std::uint32_t id;
  std::string name;
  std::uint32_t width;
  std::uint32_t height;
  bool is_default;
  friend bool operator==(const DisplayInfo&, const DisplayInfo&) = default;
};

class SystemAudioSource {
 public:
  // Takes the pipeline; on failure it is released before the error returns.
  // Blocks up to the content-fetch deadline. The stream is built, not
  // capturing.
  static Result<SystemAudioSource, SystemAudioError> create(engine::RealTimePipeline pipeline,
                                                            SystemAudioConfig config);

  SystemAudioSource(SystemAudioSource&&) noexcept;
  SystemAudioSource& operator=(SystemAudioSource&&) noexcept;
  SystemAudioSource(const SystemAudioSource&) = delete;
  SystemAudioSource& operator=(const SystemAudioSource&) = delete;
  // Releases the stream, its output and the pipeline; makes no stop call.
  ~SystemAudioSource();

  // Each blocks until the platform confirms.
  Result<void, SystemAudioError> start();
  Result<void, SystemAudioError> stop();

  std::uint32_t display_id() const { return display_id_; }
  format::AudioFormat delivered_format() const { return format::MASTER_FORMAT; }

  // Every display, in the platform's order; the first is the default.
  static Result<std::vector<DisplayInfo>, SystemAudioError> list_displays();

  struct Capture;

 private:
  SystemAudioSource(std::unique_ptr<Capture> capture, std::uint32_t display_id);

  std::unique_ptr<Capture> capture_;
  std::uint32_t display_id_;
};

}  // namespace core_engine::sources::system_audio
