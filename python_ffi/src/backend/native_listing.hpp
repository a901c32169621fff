// What the module functions list and report about the platform: capture
// devices, displays, applications and the two capture permissions.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "result.hpp"

namespace python_ffi::backend {

struct MicInfo {
  std::uint32_t id;
  std::string name;
  bool is_default;
};

struct DisplayInfo {
  std::uint32_t id;
  std::string name;
  std::uint32_t width;
  std::uint32_t height;
  bool is_default;
};

struct ApplicationInfo {
  std::uint32_t pid;
  std::string name;
  std::string bundle_id;
  bool is_default;
};

// Never fails: an unreadable device list is an empty one.
std::vector<MicInfo> list_microphones();
// Errors are the sources' display texts.
core_engine::Result<std::vector<DisplayInfo>, std::string> list_displays();
core_engine::Result<std::vector<ApplicationInfo>, std::string> list_applications();

// "authorized", "denied", "restricted", "not_determined" or "unknown".
std::string microphone_access(bool prompt);
bool screen_capture_access(bool prompt);

}  // namespace python_ffi::backend
