// The permission queries against the virtual host.
#include <gtest/gtest.h>

#include <string>

#include "native_test_support.hpp"
#include "permissions/microphone_access.hpp"
#include "permissions/screen_capture_access.hpp"

namespace {

using core_engine::permissions::microphone_access;
using core_engine::permissions::screen_capture_access;
using native_test::host;
namespace vh = native_test::vh;

// Each test reaches the virtual host through host(), whose statuses, prompt answers and request
// counts the checks below set and read.
class PermissionsTest : public native_test::HostTest {};

TEST_F(PermissionsTest, MicrophoneStatusMapping) {
  // Statuses 0 to 3 map to their names, while 4 and -1 both fall outside and read "unknown".
  for (const auto& [status, text] :
       {std::pair{0L, "not_determined"}, std::pair{1L, "restricted"}, std::pair{2L, "denied"},
        std::pair{3L, "authorized"}, std::pair{4L, "unknown"}, std::pair{-1L, "unknown"}}) {
    host().set_microphone_status(status);
    EXPECT_EQ(microphone_access(false), text) << status;
  }
  // Asking with false never prompts, so across all six statuses the request count stays zero.
  EXPECT_EQ(host().microphone_requests(), 0U);
}

TEST_F(PermissionsTest, MicrophonePromptOnlyWhileUndecided) {
  host().set_microphone_prompt_answer(vh::PromptAnswer::Allow);
  EXPECT_EQ(microphone_access(false), "not_determined");
  EXPECT_EQ(host().microphone_requests(), 0U);
  // The prompt starts; the answer shows on the next call.
  EXPECT_EQ(microphone_access(true), "not_determined");
  EXPECT_EQ(host().microphone_requests(), 1U);
  // The Allow answer has landed, so a plain query now reads authorized, and asking again does not
  // prompt because the status is decided: the count stays at 1.
  EXPECT_EQ(microphone_access(false), "authorized");
  EXPECT_EQ(microphone_access(true), "authorized");
  EXPECT_EQ(host().microphone_requests(), 1U);

  host().reset();
  host().set_microphone_status(tessaro_platform::avfoundation::AVAuthorizationStatusDenied);
  // A decided status is reported as it is, even when a prompt is asked for.
  EXPECT_EQ(microphone_access(true), "denied");
  EXPECT_EQ(host().microphone_requests(), 0U);

  host().reset();
  host().set_microphone_prompt_answer(vh::PromptAnswer::Deny);
  // With a Deny answer the asking call still reports the state it found, and the next call shows
  // the denial.
  EXPECT_EQ(microphone_access(true), "not_determined");
  EXPECT_EQ(microphone_access(false), "denied");
}

TEST_F(PermissionsTest, MicrophoneWithoutTheMediaTypeIsUnknown) {
  // Without the audio media type, even an asking call reads "unknown" and starts no request.
  host().set_audio_media_type_available(false);
  EXPECT_EQ(microphone_access(true), "unknown");
  EXPECT_EQ(host().microphone_requests(), 0U);
}

TEST_F(PermissionsTest, ScreenCapturePreflightNeverPrompts) {
  host().set_screen_capture_prompt_answer(vh::PromptAnswer::Allow);
  EXPECT_FALSE(screen_capture_access(false));
  EXPECT_EQ(host().screen_capture_requests(), 0U);
  // The request reports the state it found; the answer counts afterwards.
  EXPECT_FALSE(screen_capture_access(true));
  EXPECT_EQ(host().screen_capture_requests(), 1U);
  EXPECT_TRUE(screen_capture_access(false));
  // Once access is granted, asking again starts no second request.
  EXPECT_TRUE(screen_capture_access(true));
  EXPECT_EQ(host().screen_capture_requests(), 1U);
}

}  // namespace
