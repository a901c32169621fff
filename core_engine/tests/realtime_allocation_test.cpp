// The real-time paths allocate nothing once no command arrives: counted with
// a replaced malloc and operator new over many callbacks.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <vector>

#include "allocation_counter.hpp"
#include "converter.hpp"
#include "metrics.hpp"
#include "realtime_scenario.hpp"
#include "resampler.hpp"

namespace {

using allocation_counter::CountingScope;
using core_engine::format::AudioFormat;
using core_engine::format::SampleFormat;

// Callbacks counted in each steady-state loop.
constexpr int CALLBACKS = 10'000;

TEST(AllocationCounter, SeesAnAllocation) {
  allocation_counter::reset();
  {
    CountingScope scope;
    auto leak_check = std::make_unique<std::vector<float>>(16);
    EXPECT_EQ(leak_check->size(), 16U);
  }
  // make_unique allocates the vector object and the vector allocates its 16 floats, which makes
  // two allocations.
  EXPECT_EQ(allocation_counter::count(), 2U);
}

TEST(RealTimeAllocations, ProcessCallbackWithProcessorsAndRoutes) {
  test_support::RealtimeScenario scenario;
  // The first callback applies the queued commands and may allocate, so it runs before the counter
  // is reset.
  scenario.apply_commands();

  allocation_counter::reset();
  {
    CountingScope scope;
    for (int i = 0; i < CALLBACKS; ++i) {
      scenario.pipeline.process_callback(scenario.buffer);
      // Reading the drained route keeps its ring from filling, so that route's writes stay on the
      // path that wakes the reader.
      scenario.drained.read(scenario.sink);
    }
  }
  EXPECT_EQ(allocation_counter::count(), 0U);
  // The ticket prepared in the scenario's constructor was signalled by the writes, so a
  // zero-length wait returns at once.
  EXPECT_TRUE(scenario.reader_wake.wait(scenario.ticket, std::chrono::seconds(0)));
  const auto stats = scenario.controller.get_stats().at("s");
  // The + 1 is the callback that apply_commands ran.
  EXPECT_EQ(stats.latency.count, std::uint64_t{CALLBACKS} + 1);
  // The "overflowing" route is never read, so its ring fills and the drop path is exercised too.
  EXPECT_GT(stats.dropped_frames, 0U);  // the second ring filled up and dropped
}

TEST(RealTimeAllocations, HistogramRecord) {
  core_engine::metrics::LatencyHistogram histogram;
  allocation_counter::reset();
  {
    CountingScope scope;
    // Records 100 000 distinct values.
    for (std::uint32_t i = 0; i < 100'000; ++i) histogram.record(i);
  }
  EXPECT_EQ(allocation_counter::count(), 0U);
}

TEST(RealTimeAllocations, ConverterInSteadyState) {
  struct Case {
    std::uint32_t in_rate;
    std::uint16_t in_channels;
    std::uint32_t out_rate;
    std::uint16_t out_channels;
  };
  // Without resampling (the microphone callback's path) and, once its buffers
  // have grown, with it.
  for (const Case c : {Case{48000, 1, 48000, 2}, Case{48000, 2, 48000, 1}, Case{48000, 2, 48000, 2},
                       Case{48000, 2, 16000, 1}, Case{44100, 2, 48000, 2}}) {
    auto converter = core_engine::converter::MasterFormatConverter::create(
                         AudioFormat{c.in_rate, c.in_channels, SampleFormat::F32},
                         AudioFormat{c.out_rate, c.out_channels, SampleFormat::F32})
                         .value();
    // 480 frames for each input channel, all set to 0.5.
    std::vector<float> input(480 * c.in_channels, 0.5F);
    std::vector<float> output;
    // Twenty warm-up conversions let the output vector and any resampling buffers reach their
    // steady sizes before counting starts.
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(converter.convert(input, output).ok());
    allocation_counter::reset();
    {
      CountingScope scope;
      // The result is discarded inside the counted scope, and correctness was already checked
      // during the warm-up.
      for (int i = 0; i < CALLBACKS; ++i) (void)converter.convert(input, output);
    }
    EXPECT_EQ(allocation_counter::count(), 0U) << c.in_rate << "/" << c.in_channels << " -> " << c.out_rate << "/"
                                               << c.out_channels;
  }
}

TEST(RealTimeAllocations, ResamplerProcess) {
  for (const double ratio : {16000.0 / 48000.0, 48000.0 / 44100.0}) {
    auto resampler = core_engine::resampler::SincResampler::create(ratio, 2).value();
    const std::vector<float> input(core_engine::resampler::CHUNK_FRAMES, 0.1F);
    // Each output channel gets the largest count one chunk can produce, so every call has room.
    std::vector<float> left(resampler.output_frames_max());
    std::vector<float> right(resampler.output_frames_max());
    const std::span<const float> in_views[] = {input, input};
    const std::span<float> out_views[] = {left, right};
    allocation_counter::reset();
    bool all_ok = true;
    {
      CountingScope scope;
      for (int i = 0; i < 200; ++i) {
        // Even iterations hand over a full chunk, and odd ones a partial chunk of 300 frames.
        const auto partial = i % 2 == 0 ? std::nullopt : std::optional<std::size_t>{300};
        // The call comes before && so it runs on every iteration even after a failure, and the
        // assertion waits until after the counted scope.
        all_ok = resampler.process(in_views, out_views, partial).ok() && all_ok;
      }
    }
    EXPECT_TRUE(all_ok);
    EXPECT_EQ(allocation_counter::count(), 0U) << ratio;
  }
}

}  // namespace
