// The permission queries of a build without the platform layer: nothing to
// ask, so the microphone's state is unknown and screen recording is refused.
#include "permissions/microphone_access.hpp"
#include "permissions/screen_capture_access.hpp"

namespace core_engine::permissions {

std::string_view microphone_access(bool /*prompt*/) { return "unknown"; }

bool screen_capture_access(bool /*prompt*/) { return false; }

}  // namespace core_engine::permissions
