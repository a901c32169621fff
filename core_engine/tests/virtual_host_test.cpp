// Behaviour of the virtual host itself that the sources' tests rely on.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>
#include <vector>

#include "native_test_support.hpp"
#include "sources/microphone.hpp"
#include "sources/system_audio.hpp"

namespace {

using core_engine::sources::microphone::MicrophoneConfig;
using core_engine::sources::microphone::MicrophoneSource;
using core_engine::sources::system_audio::SystemAudioConfig;
using core_engine::sources::system_audio::SystemAudioSource;
using native_test::host;
using native_test::RoutedStream;
namespace vh = native_test::vh;

class VirtualHostTest : public native_test::HostTest {};

TEST_F(VirtualHostTest, StartsEmpty) {
  host().reset();
  EXPECT_TRUE(MicrophoneSource::list_mics().value().empty());
  EXPECT_FALSE(tessaro_platform::avfoundation::authorization_status_for_media_type(
                   tessaro_platform::avfoundation::media_type_audio()) ==
               tessaro_platform::avfoundation::AVAuthorizationStatusAuthorized);
  EXPECT_FALSE(CGPreflightScreenCaptureAccess());
  EXPECT_EQ(CGMainDisplayID(), 0U);
  RoutedStream routed;
  EXPECT_FALSE(MicrophoneSource::create(routed.take_pipeline(), MicrophoneConfig{}).ok());
}

TEST_F(VirtualHostTest, OnDemandDeliversExactlyWhatIsAsked) {
  host().set_screen_capture_allowed(true);
  host().add_display(vh::VirtualDisplay{1});
  RoutedStream routed;
  auto source = SystemAudioSource::create(routed.take_pipeline(), SystemAudioConfig{});
  ASSERT_TRUE(source.ok());
  ASSERT_TRUE(source.value().start().ok());
  const vh::StreamId id = host().last_stream().value();
  EXPECT_EQ(host().request_stream_buffers(id, 3), 3U);
  ASSERT_TRUE(host().wait_stream_buffers(id, 3, std::chrono::seconds(10)));
  EXPECT_EQ(host().stream(id)->buffers_delivered, 3U);
  EXPECT_EQ(routed.drain().size(), 3U * 960U);
  EXPECT_FALSE(host().wait_stream_buffers(id, 4, std::chrono::milliseconds(30)));
}

// Runs the default microphone in real-time pacing until it has delivered
// `buffers` buffers of `buffer_frames` frames, then stops it; returns its unit.
vh::UnitId run_real_time_microphone(std::uint32_t buffer_frames, std::uint64_t buffers) {
  host().set_pacing(vh::Pacing::RealTime);
  vh::InputDevice device;
  device.id = 1;
  device.buffer_frames = buffer_frames;
  host().set_input_device(device);
  host().set_default_input_device(1);
  RoutedStream routed;
  auto source = MicrophoneSource::create(routed.take_pipeline(), MicrophoneConfig{std::nullopt, false});
  EXPECT_TRUE(source.ok());
  if (!source.ok() || !source.value().start().ok()) return 0;
  const vh::UnitId unit = host().last_unit().value();
  EXPECT_TRUE(host().wait_unit_buffers(unit, buffers, std::chrono::seconds(10)));
  EXPECT_TRUE(source.value().stop().ok());
  return unit;
}

TEST_F(VirtualHostTest, RealTimePacingKeepsDelivering) {
  EXPECT_NE(run_real_time_microphone(48, 5), 0U);  // 1 ms buffers
}

// Holds the third delivery for 60 ms, as a delivery thread kept off the
// processor would be.
class StallingObserver : public vh::DeliveryObserver {
 public:
  void before_delivery() override {
    if (++deliveries_ == 3) std::this_thread::sleep_for(std::chrono::milliseconds(60));
  }
  void after_delivery() override {}

 private:
  int deliveries_ = 0;
};

// A late device thread skips the periods it missed instead of delivering them
// back to back, which would flood the route rings the way no device does.
TEST_F(VirtualHostTest, RealTimePacingSkipsPeriodsMissedByALateThread) {
  host().set_delivery_log(true);
  StallingObserver observer;
  host().set_delivery_observer(&observer);
  const vh::UnitId unit = run_real_time_microphone(480, 8);  // 10 ms buffers
  host().set_delivery_observer(nullptr);
  const auto times = host().unit_delivery_times(unit);
  ASSERT_GE(times.size(), 8U);
  // The stalled delivery ended 60 ms after it started; made-up periods would
  // start five more deliveries within microseconds of that.
  const auto stall_ended = times[2] + std::chrono::milliseconds(60);
  const auto burst = std::count_if(times.begin() + 3, times.end(), [&](auto started) {
    return started < stall_ended + std::chrono::milliseconds(5);
  });
  EXPECT_LE(burst, 2);
}

TEST_F(VirtualHostTest, ResetCutsOffLiveSourcesWithoutBreakingThem) {
  vh::InputDevice device;
  device.id = 1;
  host().set_input_device(device);
  host().set_default_input_device(1);
  host().set_screen_capture_allowed(true);
  host().add_display(vh::VirtualDisplay{1});
  host().set_pacing(vh::Pacing::AsFastAsPossible);
  RoutedStream mic_stream;
  RoutedStream system_stream;
  auto mic = MicrophoneSource::create(mic_stream.take_pipeline(), MicrophoneConfig{std::nullopt, false});
  auto system = SystemAudioSource::create(system_stream.take_pipeline(), SystemAudioConfig{});
  ASSERT_TRUE(mic.ok());
  ASSERT_TRUE(system.ok());
  ASSERT_TRUE(mic.value().start().ok());
  ASSERT_TRUE(system.value().start().ok());
  host().reset();
  EXPECT_TRUE(host().units().empty());
  EXPECT_TRUE(host().streams().empty());
  // Cut off: the platform refuses to start them again, and stopping and
  // releasing them still works.
  EXPECT_TRUE(mic.value().stop().ok());
  EXPECT_FALSE(mic.value().start().ok());
  EXPECT_TRUE(system.value().stop().ok());
  EXPECT_FALSE(system.value().start().ok());
}

}  // namespace
