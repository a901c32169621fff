// Screen-capture handling against the virtual host: the content fetch and its
// failure texts, every sample-buffer layout on its way into a route ring, and
// the busy guard.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "native_test_support.hpp"
#include "sources/screen_capture_platform.hpp"
#include "sources/system_audio.hpp"

namespace {

using core_engine::sources::screen_capture::AudioOutputHandler;
using core_engine::sources::screen_capture::get_shareable_content_with_timeout;
using core_engine::sources::system_audio::SystemAudioConfig;
using core_engine::sources::system_audio::SystemAudioSource;
using native_test::host;
using native_test::RoutedStream;
namespace vh = native_test::vh;
namespace platform = tessaro_platform::screen_capture;

// Each test starts with capture allowed and display 1 at 1920x1080, on top of HostTest's setup.
class ScreenCaptureTest : public native_test::HostTest {
 protected:
  void SetUp() override {
    HostTest::SetUp();
    host().set_screen_capture_allowed(true);
    host().add_display(vh::VirtualDisplay{1, 1920, 1080});
  }
};

TEST_F(ScreenCaptureTest, FetchFailureTexts) {
  struct Case {
    vh::ContentFetch fetch;
    bool allowed;
    std::string expected;
  };
  // In order: the text is trimmed, a fetch answered with nothing gives "Unknown error", a blank
  // text gives the generic message, and a denied permission wins even over a fetch that would
  // succeed.
  for (const Case& c : {Case{vh::ContentFetch::fail("  The operation couldn't be completed.\n"), true,
                             "The operation couldn't be completed."},
                        Case{vh::ContentFetch::answer_with_nothing(), true, "Unknown error"},
                        Case{vh::ContentFetch::fail(" \t "), true, "failed to retrieve shareable content"},
                        Case{vh::ContentFetch::succeed(), false, std::string(vh::SCREEN_RECORDING_DENIED)}}) {
    SCOPED_TRACE(c.expected);
    host().set_content_fetch(c.fetch);
    host().set_screen_capture_allowed(c.allowed);
    auto content = get_shareable_content_with_timeout();
    ASSERT_FALSE(content.ok());
    EXPECT_EQ(content.error(), c.expected);
  }
}

TEST_F(ScreenCaptureTest, LongFailureTextIsCutAtACharacterBoundary) {
  std::string description;
  while (description.size() < 2000) description += "\xC3\xA9";  // two bytes each
  host().set_content_fetch(vh::ContentFetch::fail(description));
  auto content = get_shareable_content_with_timeout();
  ASSERT_FALSE(content.ok());
  // 1022 is even, so the cut keeps whole two-byte units.
  EXPECT_EQ(content.error(), description.substr(0, 1022));
}

TEST_F(ScreenCaptureTest, FetchThatIsNeverAnsweredTimesOut) {
  host().set_content_fetch(vh::ContentFetch::never_answer());
  const auto started = std::chrono::steady_clock::now();
  auto content = get_shareable_content_with_timeout();
  const auto waited = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(content.ok());
  // A fetch that never answers becomes an error result rather than a hang.
  EXPECT_EQ(content.error(), "Timeout waiting for shareable content");
  // The deadline is the behaviour: about 5 s, bounded generously.
  EXPECT_GE(waited, std::chrono::milliseconds(4900));
  EXPECT_LT(waited, std::chrono::seconds(30));
}

TEST_F(ScreenCaptureTest, ContentKeepsThePlatformsOrder) {
  // Display 9 is added after the fixture's display 1, so it must come second.
  host().add_display(vh::VirtualDisplay{9, 800, 600});
  host().add_application(vh::Application{-1, "Daemon", "org.example.daemon", {}, false});
  host().add_application(vh::Application{30, "Player", "org.example.player", {}, false});
  auto content = get_shareable_content_with_timeout();
  ASSERT_TRUE(content.ok()) << content.error();
  ASSERT_EQ(content.value().displays().size(), 2U);
  EXPECT_EQ(content.value().displays()[1].display_id, 9U);
  EXPECT_EQ(content.value().displays()[1].width, 800U);
  ASSERT_EQ(content.value().applications().size(), 2U);
  // Applications keep the order they were added, including one whose process id is -1.
  EXPECT_EQ(content.value().applications()[0].process_id, -1);
  EXPECT_EQ(content.value().applications()[1].bundle_identifier, "org.example.player");
}

// Frame f of the labelled signal keeps channels 0 and 1: f * 10 and f * 10 + 1.
std::vector<float> first_two_channels(std::size_t frames) {
  std::vector<float> out;
  for (std::size_t f = 0; f < frames; ++f) out.insert(out.end(), {float(f * 10), float(f * 10 + 1)});
  return out;
}

TEST_F(ScreenCaptureTest, EveryLayoutReachesTheRouteAsInterleavedStereo) {
  using L = vh::SampleBufferLayout;
  // Copies a layout and changes only its last plane, to inject one fault into an otherwise valid
  // layout.
  const auto with_plane = [](L layout, auto change) {
    change(layout.planes.back());
    return layout;
  };
  std::vector<float> mono;
  // A mono source gives each frame's value to both channels.
  for (std::size_t f = 0; f < 480; ++f) mono.insert(mono.end(), {float(f * 10), float(f * 10)});
  struct Case {
    const char* name;
    L layout;
    std::vector<float> expected;
  };
  // Valid layouts end as the first two channels interleaved; a planar layout with planes 10 frames
  // apart gives 470 frames, and malformed or non-audio layouts deliver nothing.
  const std::vector<Case> cases{
      {"interleaved stereo", L::interleaved(2), first_two_channels(480)},
      {"mono", L::mono(), mono},
      {"six channels", L::interleaved(6), first_two_channels(480)},
      {"planar", L::planar(2), first_two_channels(480)},
      {"planar unequal", L::planar_unequal(10), first_two_channels(470)},
      {"three planes", L::planar(3), first_two_channels(480)},
      {"more planes than the list holds inline", L::planar(12), first_two_channels(480)},
      {"no buffers", L::no_buffers(), {}},
      {"zero-length buffers", L::zero_length(2), {}},
      {"null data", with_plane(L::interleaved(2), [](vh::Plane& p) { p.null_data = true; }), {}},
      {"screen output", L::screen(), {}},
      {"no buffer list", L::without_buffer_list(), {}},
      {"misaligned data", with_plane(L::planar(2), [](vh::Plane& p) { p.misaligned = true; }), {}},
      {"byte size not whole samples", with_plane(L::interleaved(2), [](vh::Plane& p) { p.extra_bytes = 2; }), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The host is reset per case so no layout carries over, and the permission and display are set
    // again afterwards.
    host().reset();
    // OnDemand pacing means buffers arrive only through `deliver_stream_buffers`, here exactly
    // one.
    host().set_pacing(vh::Pacing::OnDemand);
    host().set_screen_capture_allowed(true);
    host().add_display(vh::VirtualDisplay{1, 1920, 1080});
    // The application plays 480 labelled frames of 12 channels, each sample holding f * 10 + c.
    host().add_application(vh::Application{77, "Player", "org.example.player",
                                           vh::Signal::given(native_test::labelled_frames(480, 12), 12, true)});
    host().set_sample_buffer_layout(c.layout);
    RoutedStream routed;
    auto source = SystemAudioSource::create(routed.take_pipeline(), SystemAudioConfig{});
    ASSERT_TRUE(source.ok()) << source.error().message();
    ASSERT_TRUE(source.value().start().ok());
    ASSERT_TRUE(host().deliver_stream_buffers(host().last_stream().value(), 1));
    EXPECT_EQ(routed.drain(), c.expected);
  }
}

// Re-enters the handler from inside the pipeline, as an overlapping delivery
// would.
struct Reentry {
  // Set by ReenteringOutput's constructor; the processor calls back into it.
  AudioOutputHandler* handler = nullptr;
  // The buffer being delivered, recorded before the handler runs so the nested call can deliver
  // the same buffer again.
  const platform::SampleBuffer* current = nullptr;
  // Counts pipeline runs; 3 deliveries must give exactly 3.
  int processed = 0;
};

class ReenteringOutput final : public platform::StreamOutput {
 public:
  ReenteringOutput(std::unique_ptr<AudioOutputHandler> handler, Reentry& reentry)
      : handler_(std::move(handler)), reentry_(reentry) {
    // The handler is owned by `handler_`, so this pointer stays valid as long as the output object
    // lives.
    reentry_.handler = handler_.get();
  }
  void did_output_sample_buffer(const platform::SampleBuffer& buffer, platform::OutputType type) override {
    // Recorded before the handler runs, because the processor reads it from inside the handler's
    // pipeline.
    reentry_.current = &buffer;
    handler_->did_output_sample_buffer(buffer, type);
  }

 private:
  std::unique_ptr<AudioOutputHandler> handler_;
  Reentry& reentry_;
};

TEST_F(ScreenCaptureTest, BusyGuardDropsAnOverlappingDelivery) {
  host().add_application(vh::Application{5, "Player", "org.example.player", vh::Signal::ramp(0.0F, 1.0F)});
  RoutedStream routed;
  Reentry reentry;
  // The processor counts its run and then calls the handler again with the current buffer, while
  // the outer delivery is still inside the pipeline.
  ASSERT_TRUE(routed.controller()
                  .add_processor("s", std::make_unique<test_support::LambdaProcessor>(
                                          "reenter",
                                          [&reentry](std::span<float>) {
                                            ++reentry.processed;
                                            reentry.handler->did_output_sample_buffer(*reentry.current,
                                                                                      platform::OutputType::Audio);
                                          }))
                  .ok());
  auto content = get_shareable_content_with_timeout();
  ASSERT_TRUE(content.ok());
  const auto filter = platform::ContentFilter::display(content.value().displays()[0]);
  platform::Stream stream(filter, platform::StreamConfiguration{true, true, 48000, 2});
  ASSERT_TRUE(stream.add_stream_output(
      std::make_unique<ReenteringOutput>(std::make_unique<AudioOutputHandler>(routed.take_pipeline()), reentry),
      platform::OutputType::Audio));
  ASSERT_FALSE(stream.start_capture().has_value());
  ASSERT_TRUE(host().deliver_stream_buffers(host().last_stream().value(), 3));
  ASSERT_FALSE(stream.stop_capture().has_value());
  // Each delivery ran the pipeline once; the nested ones were dropped.
  EXPECT_EQ(reentry.processed, 3);
  std::vector<float> ramp(3 * 480);
  for (std::size_t i = 0; i < ramp.size(); ++i) ramp[i] = static_cast<float>(i);
  // The route holds only the three outer deliveries' ramp, 1440 values, each duplicated; nothing
  // came from the nested calls.
  EXPECT_EQ(routed.drain(), native_test::duplicated(ramp));
}

}  // namespace
