// A capture stream of the sound-server host: the playback streams a filter
// selects (those on one output, or those of chosen processes), each recorded
// through a monitor of that stream alone, mixed at their own levels and
// delivered in real time, as silence while none plays. Runs on the loop
// thread of a connection of its own, which serves as the output's queue.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "connection.hpp"
#include "snapshot.hpp"
#include "tessaro_platform/host.hpp"

namespace tessaro_platform::sound_server {

class CaptureStream final : public screen_capture::Stream::Native {
 public:
  CaptureStream(screen_capture::ContentFilter::Native filter, screen_capture::StreamConfiguration configuration);
  ~CaptureStream() override;

  bool add_stream_output(std::unique_ptr<screen_capture::StreamOutput> output,
                         screen_capture::OutputType type) override;
  std::optional<std::string> start_capture() override;
  std::optional<std::string> stop_capture() override;

 private:
  struct Monitor;

  bool wanted(const PlaybackEntry& playback) const;
  void reconcile();
  void apply(const Snapshot& snapshot);
  void open_monitor(const PlaybackEntry& playback, const std::string& monitor_source);
  void close_monitor(Monitor& monitor);
  void on_tick();
  void emit_period();
  void on_context_state();
  void halt();

  screen_capture::ContentFilter::Native filter_;
  std::uint32_t rate_;
  std::uint32_t channels_;
  std::uint32_t period_frames_;
  std::int32_t own_pid_;
  bool excludes_own_audio_;

  std::unique_ptr<screen_capture::StreamOutput> output_;
  screen_capture::OutputType output_type_ = screen_capture::OutputType::Audio;
  std::shared_ptr<Connection> connection_;

  // Touched on the loop thread, or with the loop locked.
  bool capturing_ = false;
  bool reconciling_ = false;
  bool reconcile_again_ = false;
  std::vector<std::unique_ptr<Monitor>> monitors_;
  pa_time_event* clock_ = nullptr;
  std::uint64_t started_us_ = 0;
  std::uint64_t emitted_frames_ = 0;
  std::vector<float> mix_;
  AudioBuffer mix_buffer_{};
  std::shared_ptr<const void> block_;
};

}  // namespace tessaro_platform::sound_server
