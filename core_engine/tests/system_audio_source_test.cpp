// The system audio source against the virtual host.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "native_test_support.hpp"
#include "sources/system_audio.hpp"

namespace {

using core_engine::sources::system_audio::DisplayInfo;
using core_engine::sources::system_audio::SystemAudioConfig;
using core_engine::sources::system_audio::SystemAudioError;
using core_engine::sources::system_audio::SystemAudioSource;
using native_test::host;
using native_test::RoutedStream;
namespace vh = native_test::vh;

// Every test starts with screen capture allowed. `stream` is the RoutedStream whose pipeline each
// source made by create() takes.
class SystemAudioTest : public native_test::HostTest {
 protected:
  void SetUp() override {
    HostTest::SetUp();
    host().set_screen_capture_allowed(true);
  }
  // Display 4 is added before display 2, so the first listed display is not the lowest id. The
  // default-selection test depends on this order.
  void two_displays() {
    host().add_display(vh::VirtualDisplay{4, 2560, 1440});
    host().add_display(vh::VirtualDisplay{2, 1920, 1080});
  }
  // Without an id the source picks its default display. The result holds either the source or a
  // SystemAudioError.
  core_engine::Result<SystemAudioSource, SystemAudioError> create(std::optional<std::uint32_t> display = std::nullopt) {
    return SystemAudioSource::create(stream.take_pipeline(), SystemAudioConfig{display});
  }
  // Returns the record of the stream created most recently; both value() calls assume such a
  // stream exists.
  vh::StreamRecord last_stream() { return host().stream(host().last_stream().value()).value(); }

  RoutedStream stream;
};

TEST_F(SystemAudioTest, CapturesTheFirstDisplayByDefault) {
  two_displays();
  auto source = create();
  ASSERT_TRUE(source.ok()) << source.error().message();
  // Display 4 is chosen because it was added first, although 2 is the lower id.
  EXPECT_EQ(source.value().display_id(), 4U);
  EXPECT_EQ(source.value().delivered_format(), core_engine::format::MASTER_FORMAT);
  const vh::StreamRecord record = last_stream();
  EXPECT_EQ(record.filter, vh::StreamRecord::FilterKind::Display);
  EXPECT_EQ(record.display_id, 4U);
  // The stream asks for audio while leaving out this process's own audio, at 48 kHz stereo.
  EXPECT_EQ(record.configuration.captures_audio, true);
  EXPECT_EQ(record.configuration.excludes_current_process_audio, true);
  EXPECT_EQ(record.configuration.sample_rate, 48000U);
  EXPECT_EQ(record.configuration.channel_count, 2U);
  EXPECT_TRUE(record.output_registered);
  EXPECT_EQ(record.output_type, tessaro_platform::screen_capture::OutputType::Audio);
  // Creating the source only creates the stream; capturing begins with start().
  EXPECT_EQ(record.state, vh::StreamRecord::State::Created);
  // The first display is also the one the listing marks as default.
  EXPECT_EQ(SystemAudioSource::list_displays().value(),
            (std::vector<DisplayInfo>{{4, "Display 4", 2560, 1440, true}, {2, "Display 2", 1920, 1080, false}}));
}

TEST_F(SystemAudioTest, SelectsTheDisplayById) {
  two_displays();
  auto source = create(2);
  ASSERT_TRUE(source.ok());
  EXPECT_EQ(source.value().display_id(), 2U);
  EXPECT_EQ(last_stream().display_id, 2U);
}

TEST_F(SystemAudioTest, CreationFailures) {
  struct Case {
    const char* name;
    std::function<void()> setup;
    std::optional<std::uint32_t> display;
    SystemAudioError::Kind kind;
    std::string message;
  };
  const std::vector<Case> cases{
      {"no displays", [] {}, std::nullopt, SystemAudioError::Kind::NoDisplays,
       "no displays are available for system audio capture"},
      {"unknown display", [this] { two_displays(); }, 7, SystemAudioError::Kind::DisplayNotFound,
       "display with id 7 was not found"},
      {"unknown display, none at all", [] {}, 7, SystemAudioError::Kind::DisplayNotFound,
       "display with id 7 was not found"},
      {"fetch fails", [] { host().set_content_fetch(vh::ContentFetch::fail("boom")); }, std::nullopt,
       SystemAudioError::Kind::Driver, "driver error: boom"},
      {"no permission", [] { host().set_screen_capture_allowed(false); }, std::nullopt, SystemAudioError::Kind::Driver,
       "driver error: " + std::string(vh::SCREEN_RECORDING_DENIED)},
      {"output refused",
       [this] {
         two_displays();
         // By the case's name and expected message, this third field makes the host refuse
         // registration of the audio output.
         host().set_stream_faults(vh::StreamFaults{{}, {}, true});
       },
       std::nullopt, SystemAudioError::Kind::Driver,
       "driver error: failed to register ScreenCaptureKit audio output handler"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case resets the host and allows capture again before its own setup, so no fault carries
    // over from the case before.
    host().reset();
    host().set_screen_capture_allowed(true);
    c.setup();
    RoutedStream routed;
    auto source = SystemAudioSource::create(routed.take_pipeline(), SystemAudioConfig{c.display});
    ASSERT_FALSE(source.ok());
    EXPECT_EQ(source.error().kind, c.kind);
    EXPECT_EQ(source.error().message(), c.message);
    // Even on failure, the pipeline handed in is released, and so is every stream the host
    // recorded.
    EXPECT_TRUE(routed.pipeline_released());
    for (const vh::StreamRecord& record : host().streams()) EXPECT_TRUE(record.released);
  }
}

TEST_F(SystemAudioTest, CapturesTheMixOfAllApplicationsButItsOwn) {
  host().add_display(vh::VirtualDisplay{1});
  host().add_application(vh::Application{10, "A", "a", vh::Signal::ramp(0.0F, 1.0F)});
  host().add_application(vh::Application{11, "B", "b", vh::Signal::ramp(1000.0F, 0.0F)});
  // The trailing true marks this application as the capturing process itself. Its large ramp would
  // show in the mix if it were not excluded.
  host().add_application(vh::Application{12, "Self", "self", vh::Signal::ramp(50000.0F, 0.0F), true});
  // With buffers of 100 interleaved stereo frames, the two buffers delivered below yield 200
  // frames.
  host().set_sample_buffer_layout(vh::SampleBufferLayout::interleaved(2, 100));
  auto source = create();
  ASSERT_TRUE(source.ok());
  const vh::StreamId id = host().last_stream().value();
  // Created, not capturing.
  EXPECT_FALSE(host().wait_stream_buffers(id, 1, std::chrono::milliseconds(20)));
  ASSERT_TRUE(source.value().start().ok());
  EXPECT_EQ(last_stream().state, vh::StreamRecord::State::Capturing);
  ASSERT_TRUE(host().deliver_stream_buffers(id, 2));
  ASSERT_TRUE(source.value().stop().ok());
  std::vector<float> mix;
  // A ramps 0, 1, 2, …, B holds 1000, and Self is left out, so frame f is 1000 + f on both
  // channels; frame 5, for example, is 1005.
  for (int f = 0; f < 200; ++f) mix.insert(mix.end(), {1000.0F + float(f), 1000.0F + float(f)});
  EXPECT_EQ(stream.drain(), mix);
  EXPECT_EQ(last_stream().state, vh::StreamRecord::State::Stopped);
}

TEST_F(SystemAudioTest, StartAndStopFailuresCarryThePlatformText) {
  host().add_display(vh::VirtualDisplay{1});
  auto source = create();
  ASSERT_TRUE(source.ok());
  const vh::StreamId id = host().last_stream().value();
  // The start fault's text comes back wrapped in "Failed to start capture: ". Afterwards a start
  // with only a stop fault succeeds, so a failed start leaves the source able to start again.
  host().set_stream_faults(id, vh::StreamFaults{vh::Action::fail("no capture service"), {}, false});
  auto started = source.value().start();
  ASSERT_FALSE(started.ok());
  EXPECT_EQ(started.error().message(), "driver error: Failed to start capture: no capture service");
  host().set_stream_faults(id, vh::StreamFaults{{}, vh::Action::fail("stuck"), false});
  ASSERT_TRUE(source.value().start().ok());
  auto stopped = source.value().stop();
  ASSERT_FALSE(stopped.ok());
  EXPECT_EQ(stopped.error().message(), "driver error: Failed to stop capture: stuck");
}

TEST_F(SystemAudioTest, StreamStoppedByThePlatformReportsOnStandardError) {
  host().add_display(vh::VirtualDisplay{1});
  host().add_application(vh::Application{10, "A", "a", vh::Signal::ramp(0.0F, 1.0F)});
  auto source = create();
  ASSERT_TRUE(source.ok());
  const vh::StreamId id = host().last_stream().value();
  ASSERT_TRUE(source.value().start().ok());
  ASSERT_TRUE(host().deliver_stream_buffers(id, 1));
  testing::internal::CaptureStderr();
  host().fail_stream(id, "The display was disconnected", -3815);
  // A stream ended by the platform is reported on standard error with its description and code.
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "SCStream error: The display was disconnected (code: -3815)\n");
  // These are the 960 floats of the single buffer delivered before the failure.
  EXPECT_EQ(stream.drain().size(), 960U);
  // No more samples, and the source itself carries on as before.
  host().request_stream_buffers(id, 1);
  // Once failed, the stream delivers nothing more: a requested buffer does not arrive within 50
  // ms.
  EXPECT_FALSE(host().wait_stream_buffers(id, 2, std::chrono::milliseconds(50)));
  EXPECT_TRUE(stream.drain().empty());
  EXPECT_TRUE(source.value().stop().ok());
}

// Stop is set to hang and pacing is unthrottled so ten buffers arrive quickly. The source then
// leaves scope while still capturing.
TEST_F(SystemAudioTest, ReleasingWhileCapturingMakesNoStopCall) {
  host().add_display(vh::VirtualDisplay{1});
  {
    auto source = create();
    ASSERT_TRUE(source.ok());
    host().set_stream_faults(host().last_stream().value(), vh::StreamFaults{{}, vh::Action::hang(), false});
    host().set_pacing(vh::Pacing::AsFastAsPossible);
    ASSERT_TRUE(source.value().start().ok());
    ASSERT_TRUE(host().wait_stream_buffers(host().last_stream().value(), 10, std::chrono::seconds(10)));
  }
  // A stop would have hung.
  EXPECT_EQ(host().hanging_operations(), 0U);
  EXPECT_TRUE(last_stream().released);
  EXPECT_TRUE(stream.pipeline_released());
}

TEST_F(SystemAudioTest, StopThatHangsFinishesWhenReleased) {
  host().add_display(vh::VirtualDisplay{1});
  auto source = create();
  ASSERT_TRUE(source.ok());
  ASSERT_TRUE(source.value().start().ok());
  // The hang fault is set after start, so only stop hangs. Stop runs on its own thread because it
  // blocks until release_hangs.
  host().set_stream_faults(host().last_stream().value(), vh::StreamFaults{{}, vh::Action::hang(), false});
  std::thread stopper([&] { EXPECT_TRUE(source.value().stop().ok()); });
  // Waiting until the stop is actually hanging keeps the release from coming before the stop call.
  ASSERT_TRUE(host().wait_hanging_operations(1, std::chrono::seconds(10)));
  host().release_hangs();
  stopper.join();
  EXPECT_EQ(last_stream().state, vh::StreamRecord::State::Stopped);
}

TEST_F(SystemAudioTest, ListingFailsWithTheFetchText) {
  auto listed = SystemAudioSource::list_displays();
  ASSERT_TRUE(listed.ok());
  // With no displays the listing still succeeds, with an empty result; only a failed fetch is an
  // error.
  EXPECT_TRUE(listed.value().empty());
  host().set_content_fetch(vh::ContentFetch::answer_with_nothing());
  // A fetch that answers with neither content nor an error is reported as "Unknown error".
  EXPECT_EQ(SystemAudioSource::list_displays().error().message(), "driver error: Unknown error");
}

}  // namespace
