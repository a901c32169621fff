/*
 * Reports whether screen recording is allowed, through CoreGraphics calls when the platform layer
 * is built in, and otherwise always false.
 */
#include "permissions/screen_capture_access.hpp"

#if TESSARO_HAS_PLATFORM
#include "tessaro_platform/permissions.hpp"
#endif

namespace core_engine::permissions {

#if TESSARO_HAS_PLATFORM

bool screen_capture_access(bool prompt) {
  return prompt ? CGRequestScreenCaptureAccess() : CGPreflightScreenCaptureAccess();
}

#else

bool screen_capture_access(bool /*prompt*/) { return false; }

#endif

}  // namespace core_engine::permissions
