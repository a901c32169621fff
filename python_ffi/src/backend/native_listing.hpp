// What the module functions list and report about the platform: capture
// devices, displays, applications and the two capture permissions.
#pragma once

#include <string>
#include <vector>

#include "result.hpp"
#include "sources/app_audio.hpp"
#include "sources/microphone.hpp"
#include "sources/system_audio.hpp"

namespace python_ffi::backend {

using core_engine::sources::app_audio::ApplicationInfo;
using core_engine::sources::microphone::MicInfo;
using core_engine::sources::system_audio::DisplayInfo;

// Never fails: an unreadable device list, or none at all, is an empty one.
std::vector<MicInfo> list_microphones();
// Errors are the sources' display texts.
core_engine::Result<std::vector<DisplayInfo>, std::string> list_displays();
core_engine::Result<std::vector<ApplicationInfo>, std::string> list_applications();

// "authorized", "denied", "restricted", "not_determined" or "unknown".
std::string microphone_access(bool prompt);
bool screen_capture_access(bool prompt);

}  // namespace python_ffi::backend
