#include "sources/system_audio.hpp"

#include <utility>

#include "sources/screen_capture.hpp"

namespace core_engine::sources::system_audio {

std::string SystemAudioError::message() const {
  switch (kind) {
    case Kind::UnsupportedPlatform:
      return "system audio source is only implemented for macOS";
    case Kind::NoDisplays:
      return "no displays are available for system audio capture";
    case Kind::DisplayNotFound:
      return "display with id " + std::to_string(display_id) + " was not found";
    case Kind::Driver:
      return "driver error: " + text;
  }
  return {};
}

SystemAudioSource::SystemAudioSource(SystemAudioSource&&) noexcept = default;
SystemAudioSource& SystemAudioSource::operator=(SystemAudioSource&&) noexcept = default;

#if TESSARO_HAS_PLATFORM

namespace platform = tessaro_platform::screen_capture;

struct SystemAudioSource::Capture {
  platform::Stream stream;
};

SystemAudioSource::SystemAudioSource(std::unique_ptr<Capture> capture, std::uint32_t display_id)
    : capture_(std::move(capture)), display_id_(display_id) {}

SystemAudioSource::~SystemAudioSource() = default;

Result<SystemAudioSource, SystemAudioError> SystemAudioSource::create(engine::RealTimePipeline pipeline,
                                                                      SystemAudioConfig config) {
  auto content = screen_capture::get_shareable_content_with_timeout();
  if (!content.ok()) return Err{SystemAudioError::driver(std::move(content).error())};
  const std::vector<platform::Display>& displays = content.value().displays();
  const platform::Display* chosen = nullptr;
  if (config.display_id) {
    for (const platform::Display& display : displays) {
      if (display.display_id == *config.display_id) {
        chosen = &display;
        break;
      }
    }
    if (chosen == nullptr) return Err{SystemAudioError::display_not_found(*config.display_id)};
  } else {
    if (displays.empty()) return Err{SystemAudioError::no_displays()};
    chosen = &displays.front();
  }
  const platform::ContentFilter filter = platform::ContentFilter::display(*chosen);
  auto stream = screen_capture::make_audio_stream(filter, std::move(pipeline));
  if (!stream.ok()) return Err{SystemAudioError::driver(std::move(stream).error())};
  return SystemAudioSource(std::make_unique<Capture>(Capture{std::move(stream).value()}), chosen->display_id);
}

Result<void, SystemAudioError> SystemAudioSource::start() {
  if (auto failure = capture_->stream.start_capture()) return Err{SystemAudioError::driver(std::move(*failure))};
  return Ok{};
}

Result<void, SystemAudioError> SystemAudioSource::stop() {
  if (auto failure = capture_->stream.stop_capture()) return Err{SystemAudioError::driver(std::move(*failure))};
  return Ok{};
}

Result<std::vector<DisplayInfo>, SystemAudioError> SystemAudioSource::list_displays() {
  auto content = screen_capture::get_shareable_content_with_timeout();
  if (!content.ok()) return Err{SystemAudioError::driver(std::move(content).error())};
  std::vector<DisplayInfo> listed;
  for (const platform::Display& display : content.value().displays()) {
    listed.push_back(DisplayInfo{display.display_id, "Display " + std::to_string(display.display_id), display.width,
                                 display.height, listed.empty()});
  }
  return listed;
}

#else  // no platform layer

struct SystemAudioSource::Capture {};

SystemAudioSource::SystemAudioSource(std::unique_ptr<Capture> capture, std::uint32_t display_id)
    : capture_(std::move(capture)), display_id_(display_id) {}

SystemAudioSource::~SystemAudioSource() = default;

Result<SystemAudioSource, SystemAudioError> SystemAudioSource::create(engine::RealTimePipeline pipeline,
                                                                      SystemAudioConfig /*config*/) {
  { const engine::RealTimePipeline released = std::move(pipeline); }
  return Err{SystemAudioError::unsupported_platform()};
}

Result<void, SystemAudioError> SystemAudioSource::start() { return Err{SystemAudioError::unsupported_platform()}; }
Result<void, SystemAudioError> SystemAudioSource::stop() { return Err{SystemAudioError::unsupported_platform()}; }

Result<std::vector<DisplayInfo>, SystemAudioError> SystemAudioSource::list_displays() {
  return Err{SystemAudioError::unsupported_platform()};
}

#endif

}  // namespace core_engine::sources::system_audio
