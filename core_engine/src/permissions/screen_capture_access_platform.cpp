// The screen-recording permission through the platform layer. A build
// without one compiles permissions/unsupported_platform.cpp instead.
#include "permissions/screen_capture_access.hpp"
#include "tessaro_platform/permissions.hpp"

namespace core_engine::permissions {

bool screen_capture_access(bool prompt) {
  return prompt ? CGRequestScreenCaptureAccess() : CGPreflightScreenCaptureAccess();
}

}  // namespace core_engine::permissions
