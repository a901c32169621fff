// The CoreGraphics entry points of the screen-recording permission and the
// main display, hidden like the Core Audio ones; each forwards to the host.
#include "tessaro_platform/host.hpp"
#include "tessaro_platform/permissions.hpp"

extern "C" {

bool CGPreflightScreenCaptureAccess(void) { return tessaro_platform::current_host().CGPreflightScreenCaptureAccess(); }

bool CGRequestScreenCaptureAccess(void) { return tessaro_platform::current_host().CGRequestScreenCaptureAccess(); }

CGDirectDisplayID CGMainDisplayID(void) { return tessaro_platform::current_host().CGMainDisplayID(); }

}  // extern "C"
