// The authorisation calls of the capture permissions: microphone status and
// request, and the screen-recording preflight and request. A macOS build
// implements them over the frameworks; here the current host answers. The
// CoreGraphics names are linked hidden into each module that calls them.
#pragma once

#include <cstdint>

#include "tessaro_platform/export.h"

namespace tessaro_platform::avfoundation {

// The audio media type object; null when the platform does not provide it.
using AVMediaType = const void*;

enum AVAuthorizationStatus : long {
  AVAuthorizationStatusNotDetermined = 0,
  AVAuthorizationStatusRestricted = 1,
  AVAuthorizationStatusDenied = 2,
  AVAuthorizationStatusAuthorized = 3,
};

TESSARO_PLATFORM_API AVMediaType media_type_audio();
// Any value may come back, not only the named ones.
TESSARO_PLATFORM_API long authorization_status_for_media_type(AVMediaType media_type);
// Starts the system prompt and returns at once; the completion runs later, on
// a thread of the platform's choosing, with the user's answer.
TESSARO_PLATFORM_API void request_access_for_media_type(AVMediaType media_type,
                                                        void (*completion)(bool granted, void* context), void* context);

}  // namespace tessaro_platform::avfoundation

extern "C" {
typedef std::uint32_t CGDirectDisplayID;

bool CGPreflightScreenCaptureAccess(void);
// Starts the system prompt when access has not been decided; returns the
// current state without waiting for the answer.
bool CGRequestScreenCaptureAccess(void);
CGDirectDisplayID CGMainDisplayID(void);
}
