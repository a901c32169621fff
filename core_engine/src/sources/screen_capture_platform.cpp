#include "sources/screen_capture_platform.hpp"

#include <algorithm>
#include <array>
#include <memory>
#include <optional>
#include <utility>

namespace core_engine::sources::screen_capture {

Result<platform::ShareableContent, std::string> get_shareable_content_with_timeout() {
  std::array<char, 1024> error{};
  std::optional<platform::ShareableContent> content = platform::get_shareable_content(error);
  if (content) return std::move(*content);
  return Err{content_failure_text(error)};
}

const platform::Display* choose_display(std::span<const platform::Display> displays,
                                        std::optional<std::uint32_t> display_id) {
  if (!display_id) return displays.empty() ? nullptr : &displays.front();
  for (const platform::Display& display : displays) {
    if (display.display_id == *display_id) return &display;
  }
  return nullptr;
}

AudioOutputHandler::AudioOutputHandler(engine::RealTimePipeline pipeline) : pipeline_(std::move(pipeline)) {}

void AudioOutputHandler::did_output_sample_buffer(const platform::SampleBuffer& buffer,
                                                  platform::OutputType type) TESSARO_NONBLOCKING {
  if (type != platform::OutputType::Audio) return;
  // Taken in one step, so two overlapping deliveries cannot both pass; taken
  // before the buffer list is read, so the list's storage can be reused.
  std::int64_t expected = 0;
  if (!busy_.compare_exchange_strong(expected, -1, std::memory_order_acquire)) return;
  // Copies the entries into storage kept from earlier deliveries (grown only
  // for more buffers than ever before) and retains the block, a count.
  if (!TESSARO_NONBLOCKING_UNCHECKED(list_.fill(buffer))) {
    busy_.store(0, std::memory_order_release);
    return;
  }

  const AudioBufferList& audio = *list_.list();
  const AudioBuffer* entries = audio.mBuffers;
  // The views grow only for more buffers than ever before.
  views_.clear();
  bool readable = true;
  for (UInt32 i = 0; i < audio.mNumberBuffers; ++i) {
    const AudioBuffer& entry = entries[i];
    const std::uint32_t channels = std::max<UInt32>(entry.mNumberChannels, 1);
    if (entry.mData == nullptr || entry.mDataByteSize == 0) {
      TESSARO_NONBLOCKING_UNCHECKED(views_.push_back(AudioBufferRef{{}, channels}));
      continue;
    }
    // Data that is not whole, aligned f32 values cannot be read as samples:
    // the delivery is dropped.
    if (entry.mDataByteSize % sizeof(float) != 0 ||
        reinterpret_cast<std::uintptr_t>(entry.mData) % alignof(float) != 0) {
      readable = false;
      break;
    }
    TESSARO_NONBLOCKING_UNCHECKED(views_.push_back(AudioBufferRef{
        std::span<const float>(static_cast<const float*>(entry.mData), entry.mDataByteSize / sizeof(float)),
        channels}));
  }
  if (readable) {
    normalize_audio_buffers_into_scratch(views_, 2, scratch_);
  } else {
    scratch_.clear();
  }
  if (!scratch_.empty()) pipeline_.process_callback(scratch_);
  // Only a count: the platform holds the block until this call returns.
  TESSARO_NONBLOCKING_UNCHECKED(list_.release());
  busy_.store(0, std::memory_order_release);
}

Result<platform::Stream, std::string> make_audio_stream(const platform::ContentFilter& filter,
                                                        engine::RealTimePipeline pipeline) {
  platform::StreamConfiguration configuration;
  configuration.captures_audio = true;
  configuration.excludes_current_process_audio = true;
  configuration.sample_rate = 48000;
  configuration.channel_count = 2;
  platform::Stream stream(filter, configuration);
  // A refused output is released by the platform, and the pipeline with it.
  if (!stream.add_stream_output(std::make_unique<AudioOutputHandler>(std::move(pipeline)),
                                platform::OutputType::Audio)) {
    return Err{std::string("failed to register ScreenCaptureKit audio output handler")};
  }
  return stream;
}

}  // namespace core_engine::sources::screen_capture
