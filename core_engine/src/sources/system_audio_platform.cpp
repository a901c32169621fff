// The system audio source on the platform layer's screen capture. A build
// without one compiles sources/unsupported_platform.cpp instead.
#include <utility>

#include "sources/screen_capture_platform.hpp"
#include "sources/system_audio.hpp"

namespace core_engine::sources::system_audio {

namespace platform = tessaro_platform::screen_capture;

// Holds the platform stream; the header only declares Capture, so the source reaches the platform
// type through this unique pointer.
struct SystemAudioSource::Capture {
  platform::Stream stream;
};

SystemAudioSource::SystemAudioSource(std::unique_ptr<Capture> capture, std::uint32_t display_id)
    : capture_(std::move(capture)), display_id_(display_id) {}

// Defaulted here, where Capture is complete, because a unique_ptr needs the complete type to
// move-assign and destroy it.
SystemAudioSource::SystemAudioSource(SystemAudioSource&&) noexcept = default;
SystemAudioSource& SystemAudioSource::operator=(SystemAudioSource&&) noexcept = default;
SystemAudioSource::~SystemAudioSource() = default;

Result<SystemAudioSource, SystemAudioError> SystemAudioSource::create(engine::RealTimePipeline pipeline,
                                                                      SystemAudioConfig config) {
  // Fetched with a deadline; a failed fetch becomes a Driver error carrying the platform's text.
  auto content = screen_capture::get_shareable_content_with_timeout();
  if (!content.ok()) return Err{SystemAudioError::driver(std::move(content).error())};
  const platform::Display* chosen = screen_capture::choose_display(content.value().displays(), config.display_id);
  // A null choice means DisplayNotFound when an id was requested, and NoDisplays otherwise.
  if (chosen == nullptr) {
    return Err{config.display_id ? SystemAudioError::display_not_found(*config.display_id)
                                 : SystemAudioError::no_displays()};
  }
  const platform::ContentFilter filter = platform::ContentFilter::display(*chosen);
  auto stream = screen_capture::make_audio_stream(filter, std::move(pipeline));
  if (!stream.ok()) return Err{SystemAudioError::driver(std::move(stream).error())};
  // The stored id is the chosen display's own, so with no id requested it reports whichever
  // display was picked.
  return SystemAudioSource(std::make_unique<Capture>(Capture{std::move(stream).value()}), chosen->display_id);
}

Result<void, SystemAudioError> SystemAudioSource::start() {
  // A failure text from the stream becomes a Driver error; no text means the capture started.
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
    // Names come from the id, and is_default is true only for the first entry, since listed is
    // still empty when that entry is built.
    listed.push_back(DisplayInfo{display.display_id, "Display " + std::to_string(display.display_id), display.width,
                                 display.height, listed.empty()});
  }
  return listed;
}

}  // namespace core_engine::sources::system_audio
