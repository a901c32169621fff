// The screen-capture pieces on the platform's types, for the files built with
// the platform layer: the content fetch within its deadline, and the capture
// stream whose audio output turns delivered sample buffers into interleaved
// stereo f32 for the stream's pipeline. The audio arrives at the rate and
// channel layout the stream asked for (48 kHz stereo), so no converter is
// involved: the handler only rearranges channels.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "engine/pipeline.hpp"
#include "realtime.hpp"
#include "result.hpp"
#include "sources/screen_capture.hpp"
#include "tessaro_platform/screen_capture.hpp"

namespace core_engine::sources::screen_capture {

namespace platform = tessaro_platform::screen_capture;

// Blocks at most the platform's content-fetch deadline.
Result<platform::ShareableContent, std::string> get_shareable_content_with_timeout();

// The display a capture's filter is built on: the one with `display_id`, or
// the first when no id is given. Null when there is no such display.
const platform::Display* choose_display(std::span<const platform::Display> displays,
                                        std::optional<std::uint32_t> display_id);

// The stream's audio output: normalises every audio sample buffer to
// interleaved stereo and runs the pipeline on it. Deliveries come on the
// output's serial queue; one that finds another still in progress is dropped
// rather than waited for.
class AudioOutputHandler final : public platform::StreamOutput {
 public:
  explicit AudioOutputHandler(engine::RealTimePipeline pipeline);

  void did_output_sample_buffer(const platform::SampleBuffer& buffer,
                                platform::OutputType type) TESSARO_NONBLOCKING override;

 private:
  // 0 when free, -1 while a delivery is handled.
  std::atomic<std::int64_t> busy_{0};
  engine::RealTimePipeline pipeline_;
  std::vector<float> scratch_;
  std::vector<AudioBufferRef> views_;
  platform::RetainedAudioBufferList list_;
};

// The capture stream both sources build: audio captured at 48 kHz stereo,
// this process's own audio excluded, with an AudioOutputHandler around the
// pipeline registered as its audio output. The error is the Driver text.
Result<platform::Stream, std::string> make_audio_stream(const platform::ContentFilter& filter,
                                                        engine::RealTimePipeline pipeline);

}  // namespace core_engine::sources::screen_capture
