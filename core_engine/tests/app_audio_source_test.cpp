// The application audio source against the virtual host.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "native_test_support.hpp"
#include "sources/app_audio.hpp"

namespace {

using core_engine::sources::app_audio::AppAudioConfig;
using core_engine::sources::app_audio::AppAudioError;
using core_engine::sources::app_audio::AppAudioSource;
using core_engine::sources::app_audio::ApplicationInfo;
using native_test::host;
using native_test::RoutedStream;
namespace vh = native_test::vh;

// Every test begins with screen capture allowed on the virtual host, after the base fixture's
// set-up.
class AppAudioTest : public native_test::HostTest {
 protected:
  void SetUp() override {
    HostTest::SetUp();
    host().set_screen_capture_allowed(true);
  }
  // Adds two displays, 3 before 8, and three applications; Helper has a negative process id, and
  // the ramps let each application's samples be told apart.
  static void machine() {
    host().add_display(vh::VirtualDisplay{3, 1280, 800});
    host().add_display(vh::VirtualDisplay{8, 3840, 2160});
    host().add_application(vh::Application{12, "Player", "org.example.player", vh::Signal::ramp(0.0F, 1.0F)});
    host().add_application(vh::Application{-5, "Helper", "org.example.helper", vh::Signal::ramp(100000.0F, 0.0F)});
    host().add_application(vh::Application{40, "Chat", "org.example.chat", vh::Signal::ramp(1000.0F, 0.0F)});
  }
  // The record of the newest stream; both value() calls expect one to exist.
  vh::StreamRecord last_stream() { return host().stream(host().last_stream().value()).value(); }
};

TEST_F(AppAudioTest, CreationFailures) {
  struct Case {
    const char* name;
    bool with_machine;
    AppAudioConfig config;
    AppAudioError::Kind kind;
    std::string message;
  };
  // The cases pin the order of checks: the display is resolved before the pids are looked at,
  // missing pids are listed in request order, and an empty list is reported only once a display
  // exists.
  const std::vector<Case> cases{
      {"missing pid",
       true,
       {{4242}, std::nullopt},
       AppAudioError::Kind::ApplicationsNotFound,
       "application pid(s) not found: 4242"},
      {"missing pids in request order",
       true,
       {{12, 4242, 77}, std::nullopt},
       AppAudioError::Kind::ApplicationsNotFound,
       "application pid(s) not found: 4242, 77"},
      {"display before pids", true, {{12}, 9}, AppAudioError::Kind::DisplayNotFound, "display with id 9 was not found"},
      {"no displays, before pids",
       false,
       {{}, std::nullopt},
       AppAudioError::Kind::NoDisplays,
       "no displays are available for application audio capture"},
      {"no displays, unknown id",
       false,
       {{12}, 9},
       AppAudioError::Kind::DisplayNotFound,
       "display with id 9 was not found"},
      {"empty pids",
       true,
       {{}, std::nullopt},
       AppAudioError::Kind::EmptyPids,
       "at least one application pid must be provided"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a reset host, so permission is granted again before the optional
    // machine is added.
    host().reset();
    host().set_screen_capture_allowed(true);
    if (c.with_machine) machine();
    RoutedStream routed;
    auto source = AppAudioSource::create(routed.take_pipeline(), c.config);
    ASSERT_FALSE(source.ok());
    EXPECT_EQ(source.error().kind, c.kind);
    EXPECT_EQ(source.error().message(), c.message);
    // Every failed creation must have released the pipeline and left no stream on the host.
    EXPECT_TRUE(routed.pipeline_released());
    EXPECT_TRUE(host().streams().empty());
  }
}

// With a display but no applications, an empty list still gives EmptyPids while pid 12 gives the
// no-applications error, so emptiness is checked first.
TEST_F(AppAudioTest, EmptyPidsComeBeforeNoApplications) {
  host().add_display(vh::VirtualDisplay{1});
  RoutedStream first;
  EXPECT_EQ(AppAudioSource::create(first.take_pipeline(), {{}, std::nullopt}).error().kind,
            AppAudioError::Kind::EmptyPids);
  RoutedStream second;
  EXPECT_EQ(AppAudioSource::create(second.take_pipeline(), {{12}, std::nullopt}).error().message(),
            "no applications are available for audio capture");
}

TEST_F(AppAudioTest, FiltersTheChosenDisplayToTheRequestedApplications) {
  machine();
  RoutedStream routed;
  // Display 8 is named, so the stream uses it rather than the first display, 3.
  auto source = AppAudioSource::create(routed.take_pipeline(), {{40, 0, 40}, 8});
  ASSERT_TRUE(source.ok()) << source.error().message();
  EXPECT_EQ(source.value().display_id(), 8U);
  EXPECT_EQ(source.value().pids(), (std::vector<std::uint32_t>{40, 0, 40}));
  const vh::StreamRecord record = last_stream();
  EXPECT_EQ(record.filter, vh::StreamRecord::FilterKind::DisplayIncludingApplications);
  EXPECT_EQ(record.display_id, 8U);
  // Request order, repeats kept; pid 0 named the application with a negative
  // process id.
  EXPECT_EQ(record.application_pids, (std::vector<std::int32_t>{40, -5, 40}));
  // The stream leaves out this process's own audio and runs at 48 kHz stereo.
  EXPECT_EQ(record.configuration.excludes_current_process_audio, true);
  EXPECT_EQ(record.configuration.sample_rate, 48000U);
  EXPECT_EQ(record.configuration.channel_count, 2U);
}

TEST_F(AppAudioTest, CapturesOnlyTheSelectedApplications) {
  machine();
  // Planar two-channel buffers of 50 frames; two of them give the 100 frames checked below.
  host().set_sample_buffer_layout(vh::SampleBufferLayout::planar(2, 50));
  RoutedStream routed;
  auto source = AppAudioSource::create(routed.take_pipeline(), {{12, 40}, std::nullopt});
  ASSERT_TRUE(source.ok());
  EXPECT_EQ(source.value().display_id(), 3U);
  ASSERT_TRUE(source.value().start().ok());
  ASSERT_TRUE(host().deliver_stream_buffers(host().last_stream().value(), 2));
  ASSERT_TRUE(source.value().stop().ok());
  std::vector<float> expected;
  // Each expected stereo frame is 1000 + f on both channels, Player's and Chat's signals summed;
  // Helper's large values would stand out if they leaked in.
  for (int f = 0; f < 100; ++f) expected.insert(expected.end(), {1000.0F + float(f), 1000.0F + float(f)});
  EXPECT_EQ(routed.drain(), expected);
}

TEST_F(AppAudioTest, StartFailureCarriesThePlatformText) {
  machine();
  // Only the start action fails; the expected message wraps the platform's start-failure text,
  // with its reason, in the driver prefix.
  host().set_stream_faults(vh::StreamFaults{vh::Action::fail("denied"), {}, false});
  RoutedStream routed;
  auto source = AppAudioSource::create(routed.take_pipeline(), {{12}, std::nullopt});
  ASSERT_TRUE(source.ok());
  EXPECT_EQ(source.value().start().error().message(), "driver error: Failed to start capture: denied");
}

TEST_F(AppAudioTest, ListsApplicationsWithTheFirstAsDefault) {
  machine();
  // Helper appears with pid 0 for its negative process id, and only the first application is the
  // default.
  EXPECT_EQ(AppAudioSource::list_applications().value(),
            (std::vector<ApplicationInfo>{{12, "Player", "org.example.player", true},
                                          {0, "Helper", "org.example.helper", false},
                                          {40, "Chat", "org.example.chat", false}}));
  // A failing content fetch makes listing a Driver error with the fetch's own text.
  host().set_content_fetch(vh::ContentFetch::fail("no service"));
  EXPECT_EQ(AppAudioSource::list_applications().error().message(), "driver error: no service");
}

}  // namespace
