// Authorisation calls and the main display, answered by the virtual host.
#include "tessaro_platform/permissions.hpp"

#include "host_state.hpp"
#include "virtual_platform.hpp"

namespace tessaro_platform::detail {

using namespace avfoundation;

namespace {
// Stands for the platform's audio media type object.
const char audio_media_type[] = "soun";
}  // namespace

using Lock = std::unique_lock<std::mutex>;

AVMediaType VirtualPlatform::media_type_audio() {
  HostState& state = host();
  Lock lock(state.mutex);
  return state.audio_media_type_available ? audio_media_type : nullptr;
}

long VirtualPlatform::authorization_status_for_media_type(AVMediaType media_type) {
  HostState& state = host();
  Lock lock(state.mutex);
  if (media_type != audio_media_type) return AVAuthorizationStatusNotDetermined;
  return state.microphone_status;
}

void VirtualPlatform::request_access_for_media_type(AVMediaType media_type,
                                                    void (*completion)(bool granted, void* context), void* context) {
  bool granted = false;
  {
    HostState& state = host();
    Lock lock(state.mutex);
    if (media_type == audio_media_type) {
      // The platform asks only while nothing has been decided.
      if (state.microphone_status == AVAuthorizationStatusNotDetermined) {
        ++state.microphone_requests;
        if (state.microphone_prompt == virtual_host::PromptAnswer::Allow) {
          state.microphone_status = AVAuthorizationStatusAuthorized;
        } else if (state.microphone_prompt == virtual_host::PromptAnswer::Deny) {
          state.microphone_status = AVAuthorizationStatusDenied;
        }
      }
      granted = state.microphone_status == AVAuthorizationStatusAuthorized;
    }
  }
  // The user's answer here comes at once, so the completion runs on the
  // requesting thread, after the lock is dropped.
  if (completion != nullptr) completion(granted, context);
}

bool VirtualPlatform::CGPreflightScreenCaptureAccess() {
  HostState& state = host();
  Lock lock(state.mutex);
  return state.screen_capture_allowed;
}

bool VirtualPlatform::CGRequestScreenCaptureAccess() {
  HostState& state = host();
  Lock lock(state.mutex);
  const bool allowed = state.screen_capture_allowed;
  if (!allowed) {
    ++state.screen_capture_requests;
    // The answer takes effect for later calls; this one reports the state
    // the prompt found.
    if (state.screen_capture_prompt == virtual_host::PromptAnswer::Allow) {
      state.screen_capture_allowed = true;
    }
  }
  return allowed;
}

CGDirectDisplayID VirtualPlatform::CGMainDisplayID() {
  HostState& state = host();
  Lock lock(state.mutex);
  return state.displays.empty() ? 0 : state.displays.front().id;
}

}  // namespace tessaro_platform::detail

namespace tessaro_platform {

Host& virtual_platform_host() {
  // Never destroyed: detached lifecycle threads may still call in at exit.
  static Host* const instance = new detail::VirtualPlatform();
  return *instance;
}

}  // namespace tessaro_platform
