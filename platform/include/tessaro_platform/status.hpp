// The platform's own words for a status it returned, where it has more to
// say than the status's name (a macOS build asks NSError for the OSStatus
// domain; here the current host answers, e.g. why no server could be
// reached).
#pragma once

#include <optional>
#include <string>

#include "tessaro_platform/core_audio.h"
#include "tessaro_platform/export.h"

namespace tessaro_platform {

TESSARO_PLATFORM_API std::optional<std::string> status_description(OSStatus status);

}  // namespace tessaro_platform
