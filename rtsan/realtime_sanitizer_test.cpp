// The audio-thread functions under RealtimeSanitizer (-fsanitize=realtime):
// while a TESSARO_NONBLOCKING function runs, any allocation, lock or blocking
// call aborts the process, so each of these tests fails on the first one.
// The first callbacks may allocate (commands arriving, buffers growing to
// their size), so every case warms up with the sanitizer off, then runs
// thousands of callbacks with it on.
#include <gtest/gtest.h>
#include <sanitizer/rtsan_interface.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "engine/controller.hpp"
#include "engine/event_count.hpp"
#include "gain_node.hpp"
#include "metrics.hpp"
#include "native_test_support.hpp"
#include "realtime_scenario.hpp"
#include "realtime.hpp"
#include "sources/microphone.hpp"
#include "sources/system_audio.hpp"

namespace {

using core_engine::sources::microphone::MicrophoneConfig;
using core_engine::sources::microphone::MicrophoneSource;
using core_engine::sources::system_audio::SystemAudioSource;
using native_test::host;
using native_test::RoutedStream;
using core_engine::processor::GainProcessorNode;
namespace vh = native_test::vh;

constexpr int CALLBACKS = 10'000;
constexpr std::uint64_t WARM_UP_DELIVERIES = 50;
constexpr std::uint64_t STEADY_DELIVERIES = 3'000;
// On-demand delivery under a loaded machine: generous.
constexpr std::chrono::seconds DELIVERY_TIMEOUT{300};

// Marked functions that break the rule, to show the sanitizer is watching.
float* volatile escaped = nullptr;
[[gnu::noinline]] void allocate_while_marked() TESSARO_NONBLOCKING { escaped = new float[16]; }
[[gnu::noinline]] void lock_while_marked(std::mutex& mutex) TESSARO_NONBLOCKING {
  const std::lock_guard<std::mutex> lock(mutex);
}

TEST(RealtimeSanitizerDeathTest, ReportsWhatAMarkedFunctionMustNotDo) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  std::mutex mutex;
  EXPECT_DEATH(allocate_while_marked(), "function `malloc` in real-time context");
  EXPECT_DEATH(lock_while_marked(mutex), "function `pthread_mutex_lock` in real-time context");
}

TEST(RealtimeSanitizer, PipelineCallbackWithProcessorsAndRoutes) {
  // The drained ring's announced reader makes every write call for a
  // wake-up, the one system call of the callback, exempted where it is made.
  test_support::RealtimeScenario scenario;
  {
    const __rtsan::ScopedDisabler commands_arrive;
    scenario.apply_commands();
  }

  // Buffer sizes vary as a device's may; the ring wraps and one route fills.
  const std::size_t sizes[] = {960, 480, 128, 957};
  std::uint64_t read = 0;
  for (int i = 0; i < CALLBACKS; ++i) {
    scenario.pipeline.process_callback(std::span<float>(scenario.buffer).first(sizes[i % 4]));
    read += scenario.drained.read(scenario.sink);
  }
  const auto stats = scenario.controller.get_stats().at("s");
  EXPECT_EQ(stats.latency.count, std::uint64_t{CALLBACKS} + 1);
  EXPECT_GT(stats.dropped_frames, 0U);
  EXPECT_EQ(stats.processors.at("double").latency.count, std::uint64_t{CALLBACKS} + 1);
  EXPECT_GT(read, std::uint64_t{CALLBACKS} * 128);
  EXPECT_TRUE(scenario.reader_wake.wait(scenario.ticket, std::chrono::seconds(0)));
}

TEST(RealtimeSanitizer, HistogramRecordAcrossTheWindow) {
  const core_engine::metrics::Instant start = core_engine::metrics::Clock::now();
  core_engine::metrics::LatencyHistogram histogram(start);
  for (std::uint32_t i = 0; i < 1'000; ++i) histogram.record(i);  // read the clock
  // Three minutes of samples every 2 ms: every one-second slot is reused.
  for (std::uint32_t i = 0; i < 90'000; ++i) {
    histogram.record(i % 5000, start + std::chrono::milliseconds(2 * i));
  }
  EXPECT_EQ(histogram.snapshot(start + std::chrono::seconds(179)).count, 30'000U);
}

// Turns the sanitizer off on the delivering thread around each delivery:
// installed while the first buffers arrive.
class SanitizerOffDuringDelivery final : public vh::DeliveryObserver {
 public:
  void before_delivery() override { __rtsan_disable(); }
  void after_delivery() override { __rtsan_enable(); }
};

class RealtimeSanitizerNative : public native_test::HostTest {
 protected:
  // deliver(count) asks for `count` more buffers and waits for them.
  template <typename Deliver>
  static void warm_up_then_run(Deliver deliver) {
    SanitizerOffDuringDelivery warm_up;
    host().set_delivery_observer(&warm_up);
    const bool warmed = deliver(WARM_UP_DELIVERIES);
    host().set_delivery_observer(nullptr);
    ASSERT_TRUE(warmed);
    ASSERT_TRUE(deliver(STEADY_DELIVERIES));
  }
};

TEST_F(RealtimeSanitizerNative, MicrophoneInputCallback) {
  struct Case {
    double rate;
    std::uint32_t channels;
    bool interleaved;
  };
  // Both callback variants, with and without resampling.
  for (const Case c : {Case{48000, 1, true}, Case{48000, 2, true}, Case{48000, 1, false}, Case{44100, 2, true},
                       Case{44100, 1, false}}) {
    SCOPED_TRACE(testing::Message() << c.rate << " Hz, " << c.channels << " channels, "
                                    << (c.interleaved ? "interleaved" : "non-interleaved"));
    native_test::install_sine_microphone(c.rate, c.channels, c.interleaved);
    RoutedStream stream;
    ASSERT_TRUE(stream.controller().add_processor("s", std::make_unique<GainProcessorNode>("g", 0.5F)).ok());
    auto source = MicrophoneSource::create(stream.take_pipeline(), MicrophoneConfig{std::nullopt, false});
    ASSERT_TRUE(source.ok()) << source.error().message();
    ASSERT_TRUE(source.value().start().ok());
    const vh::UnitId unit = host().last_unit().value();

    warm_up_then_run([&](std::uint64_t count) { return host().deliver_unit_buffers(unit, count, DELIVERY_TIMEOUT); });
    EXPECT_EQ(host().unit(unit)->failed_callbacks, 0U);
    EXPECT_FALSE(stream.drain().empty());
  }
}

TEST_F(RealtimeSanitizerNative, SampleBufferHandlerAndNormalisation) {
  using L = vh::SampleBufferLayout;
  struct Case {
    const char* name;
    L layout;
    bool carries_audio;
  };
  // One interleaved buffer, planes (more than the list holds inline too),
  // planes of unequal length, and buffers with nothing in them.
  for (const Case& c : {Case{"stereo", L::interleaved(2), true}, Case{"mono", L::mono(), true},
                        Case{"six channels", L::interleaved(6), true}, Case{"two planes", L::planar(2), true},
                        Case{"twelve planes", L::planar(12), true}, Case{"unequal planes", L::planar_unequal(16), true},
                        Case{"empty planes", L::zero_length(2), false}}) {
    SCOPED_TRACE(c.name);
    host().reset();
    host().set_pacing(vh::Pacing::OnDemand);
    host().set_screen_capture_allowed(true);
    host().add_display(vh::VirtualDisplay{1});
    host().add_application(vh::Application{5, "Player", "org.example.player", vh::Signal::sine(440.0, 0.5F)});
    host().set_sample_buffer_layout(c.layout);
    RoutedStream stream;
    ASSERT_TRUE(stream.controller().add_processor("s", std::make_unique<GainProcessorNode>("g", 0.5F)).ok());
    auto source = SystemAudioSource::create(stream.take_pipeline(), {});
    ASSERT_TRUE(source.ok()) << source.error().message();
    ASSERT_TRUE(source.value().start().ok());
    const vh::StreamId id = host().last_stream().value();

    warm_up_then_run([&](std::uint64_t count) { return host().deliver_stream_buffers(id, count, DELIVERY_TIMEOUT); });
    EXPECT_EQ(stream.drain().empty(), !c.carries_audio);
  }
}

}  // namespace
