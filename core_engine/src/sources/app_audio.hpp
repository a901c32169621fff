// Captures the audio of chosen running applications, named by process id,
// through a capture stream whose filter is one display restricted to them.
// The program's own audio is left out. The set of applications is fixed at
// creation.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/pipeline.hpp"
#include "format.hpp"
#include "result.hpp"

namespace core_engine::sources::app_audio {

struct AppAudioConfig {
  // In the caller's order; a repeated pid selects its application again.
  std::vector<std::uint32_t> pids;
  // Absent means the first display.
  std::optional<std::uint32_t> display_id;
};

struct AppAudioError {
  enum class Kind : std::uint8_t {
    UnsupportedPlatform,
    NoApplications,
    EmptyPids,
    ApplicationsNotFound,
    NoDisplays,
    DisplayNotFound,
    Driver,
  };
  Kind kind;
  // ApplicationsNotFound, in request order.
  std::vector<std::uint32_t> pids;
  // DisplayNotFound.
  std::uint32_t display_id = 0;
  // Driver.
  std::string text;

  static AppAudioError unsupported_platform() { return {Kind::UnsupportedPlatform, {}, 0, {}}; }
  static AppAudioError no_applications() { return {Kind::NoApplications, {}, 0, {}}; }
  static AppAudioError empty_pids() { return {Kind::EmptyPids, {}, 0, {}}; }
  static AppAudioError applications_not_found(std::vector<std::uint32_t> pids) {
    return {Kind::ApplicationsNotFound, std::move(pids), 0, {}};
  }
  static AppAudioError no_displays() { return {Kind::NoDisplays, {}, 0, {}}; }
  static AppAudioError display_not_found(std::uint32_t id) { return {Kind::DisplayNotFound, {}, id, {}}; }
  static AppAudioError driver(std::string text) { return {Kind::Driver, {}, 0, std::move(text)}; }

  std::string message() const;
};

struct ApplicationInfo {
  // Negative process ids are given as 0.
  std::uint32_t pid;
  std::string name;
  std::string bundle_id;
  bool is_default;
  friend bool operator==(const ApplicationInfo&, const ApplicationInfo&) = default;
};

class AppAudioSource {
 public:
  // Takes the pipeline; on failure it is released before the error returns.
  // Blocks up to the content-fetch deadline. The stream is built, not
  // capturing.
  static Result<AppAudioSource, AppAudioError> create(engine::RealTimePipeline pipeline, AppAudioConfig config);

  AppAudioSource(AppAudioSource&&) noexcept;
  AppAudioSource& operator=(AppAudioSource&&) noexcept;
  AppAudioSource(const AppAudioSource&) = delete;
  AppAudioSource& operator=(const AppAudioSource&) = delete;
  // Releases the stream, its output and the pipeline; makes no stop call.
  ~AppAudioSource();

  // Each blocks until the platform confirms.
  Result<void, AppAudioError> start();
  Result<void, AppAudioError> stop();

  const std::vector<std::uint32_t>& pids() const { return pids_; }
  std::uint32_t display_id() const { return display_id_; }
  format::AudioFormat delivered_format() const { return format::MASTER_FORMAT; }

  // Every running application, in the platform's order; the first is the
  // default.
  static Result<std::vector<ApplicationInfo>, AppAudioError> list_applications();

  struct Capture;

 private:
  AppAudioSource(std::unique_ptr<Capture> capture, std::vector<std::uint32_t> pids, std::uint32_t display_id);

  std::unique_ptr<Capture> capture_;
  std::vector<std::uint32_t> pids_;
  std::uint32_t display_id_;
};

}  // namespace core_engine::sources::app_audio
