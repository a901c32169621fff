// Without a platform layer every native source refuses, and releases the
// pipeline it was given.
#include <gtest/gtest.h>

#include "engine/controller.hpp"
#include "permissions/microphone_access.hpp"
#include "permissions/screen_capture_access.hpp"
#include "sources/app_audio.hpp"
#include "sources/microphone.hpp"
#include "sources/system_audio.hpp"

namespace {

using core_engine::engine::AudioEngineController;
using core_engine::engine::EngineError;
namespace mic = core_engine::sources::microphone;
namespace sys = core_engine::sources::system_audio;
namespace app = core_engine::sources::app_audio;

// Once a source has dropped its pipeline, the controller's command queue has no receiver. Any
// route call then fails with CommandQueueDisconnected, and this probe detects exactly that.
bool released(AudioEngineController& controller) {
  auto routed = controller.route("s", "r");
  return !routed.ok() && routed.error().kind == EngineError::Kind::CommandQueueDisconnected;
}

// Each block uses its own controller, so released() reflects only that block's source.
TEST(NativeUnsupported, SourcesRefuseAndReleaseThePipeline) {
  {
    AudioEngineController controller(32, 4096);
    // The pipeline is moved straight into create. If create refuses, nothing else holds the
    // pipeline, so released() can succeed only if the source dropped it.
    auto source = mic::MicrophoneSource::create(controller.create_stream("s", 32, 16).value(), {});
    ASSERT_FALSE(source.ok());
    EXPECT_EQ(source.error().kind, mic::MicrophoneError::Kind::UnsupportedPlatform);
    // The exact message text is part of what is checked, not just the error kind.
    EXPECT_EQ(source.error().message(), "microphone source is only implemented for macOS");
    EXPECT_TRUE(released(controller));
  }
  {
    AudioEngineController controller(32, 4096);
    auto source = sys::SystemAudioSource::create(controller.create_stream("s", 32, 16).value(), {});
    ASSERT_FALSE(source.ok());
    EXPECT_EQ(source.error().message(), "system audio source is only implemented for macOS");
    EXPECT_TRUE(released(controller));
  }
  {
    AudioEngineController controller(32, 4096);
    // The application source takes a non-empty config, while the other two accept defaults.
    auto source = app::AppAudioSource::create(controller.create_stream("s", 32, 16).value(), {{1}, std::nullopt});
    ASSERT_FALSE(source.ok());
    EXPECT_EQ(source.error().message(), "application audio source is only implemented for macOS");
    EXPECT_TRUE(released(controller));
  }
}

// Listing calls fail with each source's own UnsupportedPlatform kind instead of returning an empty
// list.
TEST(NativeUnsupported, ListingsAndPermissions) {
  EXPECT_EQ(mic::MicrophoneSource::list_mics().error().kind, mic::MicrophoneError::Kind::UnsupportedPlatform);
  EXPECT_EQ(sys::SystemAudioSource::list_displays().error().kind, sys::SystemAudioError::Kind::UnsupportedPlatform);
  EXPECT_EQ(app::AppAudioSource::list_applications().error().kind, app::AppAudioError::Kind::UnsupportedPlatform);
  // The permission queries give fixed answers here: "unknown" for the microphone and false for
  // screen capture.
  EXPECT_EQ(core_engine::permissions::microphone_access(true), "unknown");
  EXPECT_FALSE(core_engine::permissions::screen_capture_access(true));
}

}  // namespace
