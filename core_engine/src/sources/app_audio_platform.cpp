// The application audio source on the platform layer's screen capture. A
// build without one compiles sources/unsupported_platform.cpp instead.
#include <span>
#include <utility>

#include "sources/app_audio.hpp"
#include "sources/screen_capture_platform.hpp"

namespace core_engine::sources::app_audio {

namespace platform = tessaro_platform::screen_capture;

namespace {
// Negative process ids count as 0.
std::uint32_t listed_pid(std::int32_t pid) { return pid < 0 ? 0 : static_cast<std::uint32_t>(pid); }
}  // namespace

// The platform stream sits behind a pointer, so the header needs no platform types and a moved
// source keeps the same stream object.
struct AppAudioSource::Capture {
  platform::Stream stream;
};

AppAudioSource::AppAudioSource(std::unique_ptr<Capture> capture, std::vector<std::uint32_t> pids,
                               std::uint32_t display_id)
    : capture_(std::move(capture)), pids_(std::move(pids)), display_id_(display_id) {}

AppAudioSource::AppAudioSource(AppAudioSource&&) noexcept = default;
AppAudioSource& AppAudioSource::operator=(AppAudioSource&&) noexcept = default;
AppAudioSource::~AppAudioSource() = default;

// Fetches the shareable content once, picks the display, matches the pids against the running
// applications, then builds a stream whose filter is that display restricted to them. Every
// failure returns before the pipeline is moved into the stream, so the by-value pipeline is
// released on return.
Result<AppAudioSource, AppAudioError> AppAudioSource::create(engine::RealTimePipeline pipeline, AppAudioConfig config) {
  auto content = screen_capture::get_shareable_content_with_timeout();
  if (!content.ok()) return Err{AppAudioError::driver(std::move(content).error())};

  // The display is chosen before any pid is looked at.
  const platform::Display* chosen = screen_capture::choose_display(content.value().displays(), config.display_id);
  if (chosen == nullptr) {
    // An explicit id that matched nothing is reported by that id; with no id requested, a null
    // choice means there were no displays at all.
    return Err{config.display_id ? AppAudioError::display_not_found(*config.display_id) : AppAudioError::no_displays()};
  }

  // The lambdas give select_items_by_ids each application's pid, with negative ids read as 0, and
  // the errors for an empty pid list, for no applications and for the pids that were missing.
  auto selected = screen_capture::select_items_by_ids(
      std::span<const platform::RunningApplication>(content.value().applications()),
      std::span<const std::uint32_t>(config.pids),
      [](const platform::RunningApplication& application) { return listed_pid(application.process_id); },
      [] { return AppAudioError::empty_pids(); }, [] { return AppAudioError::no_applications(); },
      [](std::vector<std::uint32_t> missing) { return AppAudioError::applications_not_found(std::move(missing)); });
  if (!selected.ok()) return Err{std::move(selected).error()};

  const platform::ContentFilter filter = platform::ContentFilter::display_including(*chosen, selected.value());
  auto stream = screen_capture::make_audio_stream(filter, std::move(pipeline));
  if (!stream.ok()) return Err{AppAudioError::driver(std::move(stream).error())};
  // The caller's pid list is kept as given, repeats included, together with the id of the display
  // actually chosen, which the config lacks when no id was given.
  return AppAudioSource(std::make_unique<Capture>(Capture{std::move(stream).value()}), std::move(config.pids),
                        chosen->display_id);
}

Result<void, AppAudioError> AppAudioSource::start() {
  // start_capture and stop_capture return an optional failure text; an empty optional means the
  // platform confirmed.
  if (auto failure = capture_->stream.start_capture()) return Err{AppAudioError::driver(std::move(*failure))};
  return Ok{};
}

Result<void, AppAudioError> AppAudioSource::stop() {
  if (auto failure = capture_->stream.stop_capture()) return Err{AppAudioError::driver(std::move(*failure))};
  return Ok{};
}

Result<std::vector<ApplicationInfo>, AppAudioError> AppAudioSource::list_applications() {
  auto content = screen_capture::get_shareable_content_with_timeout();
  if (!content.ok()) return Err{AppAudioError::driver(std::move(content).error())};
  std::vector<ApplicationInfo> listed;
  for (const platform::RunningApplication& application : content.value().applications()) {
    // is_default is true only for the first entry, checked while listed is still empty.
    listed.push_back(ApplicationInfo{listed_pid(application.process_id), application.application_name,
                                     application.bundle_identifier, listed.empty()});
  }
  return listed;
}

}  // namespace core_engine::sources::app_audio
