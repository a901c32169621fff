// normalize_audio_buffers_into_scratch over random buffer lists: any count,
// any lengths (mismatched, zero, partial frames), any channel counts. The
// result must match the documented layout sample for sample, and a scratch
// that is already large enough must not be reallocated (the delivery runs on
// a real-time queue).
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <vector>

#include "check.hpp"
#include "sources/screen_capture.hpp"

namespace {

using core_engine::sources::screen_capture::AudioBufferRef;
using core_engine::sources::screen_capture::normalize_audio_buffers_into_scratch;

// Buffer b, sample i holds a value no other sample holds, so any sample taken
// from the wrong place shows.
float tag(std::size_t buffer, std::size_t index) { return static_cast<float>(buffer * 65536 + index); }

std::uint32_t pick_channels(FuzzedDataProvider& in) {
  switch (in.ConsumeIntegralInRange(0, 7)) {
    case 0:
      return in.ConsumeIntegral<std::uint32_t>();
    case 1:
      return in.ConsumeIntegralInRange<std::uint32_t>(0, 8);
    default:
      return in.ConsumeIntegralInRange<std::uint32_t>(1, 2);
  }
}

std::size_t pick_length(FuzzedDataProvider& in) {
  switch (in.ConsumeIntegralInRange(0, 3)) {
    case 0:
      return in.ConsumeIntegralInRange<std::size_t>(0, 8);
    case 1:
      return in.ConsumeIntegralInRange<std::size_t>(0, 65535);
    default:
      return in.ConsumeIntegralInRange<std::size_t>(0, 2048);
  }
}

// The layout as documented: one buffer is interleaved frames (channel k is
// input channel min(k, C - 1)); several are planes walked in order until the
// frame is full, the last value repeated when they run out, over the frames
// every buffer holds. Zero channels count as one.
std::vector<float> expected_layout(const std::vector<std::vector<float>>& samples,
                                   const std::vector<std::uint32_t>& channels, std::size_t targets) {
  std::vector<float> out;
  if (samples.empty() || targets == 0) return out;
  const auto width = [&](std::size_t b) { return std::size_t{std::max<std::uint32_t>(channels[b], 1)}; };
  std::size_t frames = std::numeric_limits<std::size_t>::max();
  for (std::size_t b = 0; b < samples.size(); ++b) frames = std::min(frames, samples[b].size() / width(b));
  for (std::size_t f = 0; f < frames; ++f) {
    const std::size_t end = out.size() + targets;
    if (samples.size() == 1) {
      for (std::size_t k = 0; k < targets; ++k) out.push_back(samples[0][f * width(0) + std::min(k, width(0) - 1)]);
    } else {
      for (std::size_t b = 0; b < samples.size() && out.size() < end; ++b) {
        for (std::size_t k = 0; k < width(b) && out.size() < end; ++k) out.push_back(samples[b][f * width(b) + k]);
      }
      while (out.size() < end) out.push_back(out.back());
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  const std::size_t targets = in.ConsumeIntegralInRange(0, 7) == 0 ? in.ConsumeIntegralInRange<std::size_t>(0, 9) : 2;
  const std::size_t count = in.ConsumeIntegralInRange(0, 15) == 0 ? in.ConsumeIntegralInRange<std::size_t>(0, 40)
                                                                  : in.ConsumeIntegralInRange<std::size_t>(0, 4);
  std::vector<std::vector<float>> samples(count);
  std::vector<std::uint32_t> channels(count);
  std::vector<AudioBufferRef> views;
  for (std::size_t b = 0; b < count; ++b) {
    channels[b] = pick_channels(in);
    samples[b].resize(pick_length(in));
    for (std::size_t i = 0; i < samples[b].size(); ++i) samples[b][i] = tag(b, i);
    views.push_back(AudioBufferRef{samples[b], channels[b]});
  }
  // Whatever the scratch held from an earlier delivery.
  std::vector<float> scratch(in.ConsumeIntegralInRange<std::size_t>(0, 4096), -1.0F);
  if (in.ConsumeBool()) scratch.reserve(in.ConsumeIntegralInRange<std::size_t>(0, 150000));
  const float* storage = scratch.data();
  const std::size_t capacity = scratch.capacity();

  normalize_audio_buffers_into_scratch(views, targets, scratch);

  const std::vector<float> expected = expected_layout(samples, channels, targets);
  FUZZ_CHECK(scratch.size() == expected.size(), "%zu samples, expected %zu (%zu buffers, %zu targets)",
             scratch.size(), expected.size(), count, targets);
  FUZZ_CHECK(std::equal(scratch.begin(), scratch.end(), expected.begin()), "samples differ from the documented layout");
  if (expected.size() <= capacity) {
    FUZZ_CHECK(scratch.data() == storage, "scratch reallocated although it had room for %zu samples", capacity);
  }
  return 0;
}
