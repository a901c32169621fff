// The native sources' real-time paths allocate nothing in steady state:
// counted on the virtual host's delivering thread, over every input callback
// or sample-buffer delivery. Built with the platform layer only.
#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

#include "allocation_counter.hpp"
#include "engine/controller.hpp"
#include "gain_node.hpp"
#include "native_test_support.hpp"
#include "sources/microphone.hpp"
#include "sources/system_audio.hpp"
#include "tessaro_platform/virtual_host.hpp"

namespace {

using allocation_counter::CountingScope;

// Counts, on the delivering thread, what each input callback or sample-buffer
// delivery allocates.
class CountingObserver final : public tessaro_platform::virtual_host::DeliveryObserver {
 public:
  // Runs on the delivering thread just before each input callback or sample-buffer delivery. It
  // opens a fresh counting scope and zeroes the counter, so only that one delivery's allocations
  // are tallied.
  void before_delivery() override {
    // The scope is held in an optional so it can be opened here and closed in after_delivery, once
    // per delivery.
    scope_.emplace();
    allocation_counter::reset();
  }
  void after_delivery() override {
    // The count is read before the scope is reset, so the tally stops where the delivery ended.
    allocations_ += allocation_counter::count();
    scope_.reset();
    ++deliveries_;
  }
  std::size_t allocations() const { return allocations_.load(); }
  std::size_t deliveries() const { return deliveries_.load(); }

 private:
  std::optional<CountingScope> scope_;
  // These are atomic because the hooks run on the host's delivering thread while the test reads
  // the totals from its own thread.
  std::atomic<std::size_t> allocations_{0};
  std::atomic<std::size_t> deliveries_{0};
};

using native_test::host;
namespace vh = native_test::vh;

class NativeCallbackAllocations : public native_test::HostTest {
 protected:
  // Warms up, then counts over many deliveries.
  template <typename Deliver>
  void expect_steady_state_free(Deliver deliver) {
    // Fifty warm-up deliveries run with no observer, so allocations made only by the first
    // deliveries are not counted.
    ASSERT_TRUE(deliver(50));
    CountingObserver observer;
    host().set_delivery_observer(&observer);
    const bool delivered = deliver(2000);
    // The observer is removed before the delivery result is asserted. A failed assertion returns
    // early, and the host must not keep pointing at this local observer.
    host().set_delivery_observer(nullptr);
    ASSERT_TRUE(delivered);
    // All 2000 deliveries must have passed through both hooks. Otherwise a zero allocation total
    // would cover less work than intended.
    EXPECT_EQ(observer.deliveries(), 2000U);
    EXPECT_EQ(observer.allocations(), 0U);
  }
};

TEST_F(NativeCallbackAllocations, MicrophoneInputCallback) {
  struct Case {
    double rate;
    std::uint32_t channels;
    bool interleaved;
  };
  // The cases span mono and stereo, interleaved and non-interleaved buffers, and a 44.1 kHz rate.
  for (const Case c : {Case{48000, 1, true}, Case{48000, 2, true}, Case{48000, 1, false}, Case{44100, 1, true}}) {
    SCOPED_TRACE(c.rate);
    // This resets the host for each case, so every iteration starts with its own device.
    native_test::install_sine_microphone(c.rate, c.channels, c.interleaved);
    core_engine::engine::AudioEngineController controller(32, 4096);
    auto pipeline = controller.create_stream("s", 32, 16).value();
    // A gain node at 0.5 puts a processor on the real-time path, so its processing is counted too.
    ASSERT_TRUE(controller.add_processor("s", std::make_unique<core_engine::processor::GainProcessorNode>("g", 0.5F)).ok());
    ASSERT_TRUE(controller.route("s", "r").ok());
    auto source = core_engine::sources::microphone::MicrophoneSource::create(
        std::move(pipeline), core_engine::sources::microphone::MicrophoneConfig{std::nullopt, false});
    ASSERT_TRUE(source.ok()) << source.error().message();
    ASSERT_TRUE(source.value().start().ok());
    // The unit that start() created last is the one that gets driven.
    const vh::UnitId unit = host().last_unit().value();
    expect_steady_state_free([&](std::uint64_t count) { return host().deliver_unit_buffers(unit, count); });
    // Zero failed callbacks shows that the counted deliveries did their work instead of bailing
    // out.
    EXPECT_EQ(host().unit(unit)->failed_callbacks, 0U);
  }
}

TEST_F(NativeCallbackAllocations, SampleBufferHandler) {
  using L = vh::SampleBufferLayout;
  // The layouts cover mono, plus interleaved and planar buffers with 2, 6 and 12 channels.
  for (const L& layout : {L::interleaved(2), L::mono(), L::interleaved(6), L::planar(2), L::planar(12)}) {
    host().reset();
    host().set_pacing(vh::Pacing::OnDemand);
    // The system audio source here needs screen capture allowed, one display and one application
    // playing a 440 Hz sine.
    host().set_screen_capture_allowed(true);
    host().add_display(vh::VirtualDisplay{1});
    host().add_application(vh::Application{5, "Player", "org.example.player", vh::Signal::sine(440.0, 0.5F)});
    host().set_sample_buffer_layout(layout);
    core_engine::engine::AudioEngineController controller(32, 4096);
    auto pipeline = controller.create_stream("s", 32, 16).value();
    ASSERT_TRUE(controller.route("s", "r").ok());
    auto source = core_engine::sources::system_audio::SystemAudioSource::create(std::move(pipeline), {});
    ASSERT_TRUE(source.ok()) << source.error().message();
    ASSERT_TRUE(source.value().start().ok());
    // The stream opened by start() is the one whose buffers are delivered.
    const vh::StreamId stream = host().last_stream().value();
    expect_steady_state_free([&](std::uint64_t count) { return host().deliver_stream_buffers(stream, count); });
  }
}

}  // namespace
