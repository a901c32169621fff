#include "backend/native_listing.hpp"

namespace python_ffi::backend {

using core_engine::Err;

// This build has no platform layer: nothing to list, nothing granted.
std::vector<MicInfo> list_microphones() { return {}; }

core_engine::Result<std::vector<DisplayInfo>, std::string> list_displays() {
  return Err{std::string("system audio source is only implemented for macOS")};
}

core_engine::Result<std::vector<ApplicationInfo>, std::string> list_applications() {
  return Err{std::string("application audio source is only implemented for macOS")};
}

std::string microphone_access(bool /*prompt*/) { return "unknown"; }

bool screen_capture_access(bool /*prompt*/) { return false; }

}  // namespace python_ffi::backend
