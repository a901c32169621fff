// The microphone permission: its current state, and optionally the system's
// prompt. Never waits for the user: a prompt is started and the state of the
// moment returned.
#pragma once

#include <string_view>

namespace core_engine::permissions {

// "authorized", "denied", "restricted", "not_determined" or "unknown".
// With `prompt`, asks the user only while nothing has been decided.
std::string_view microphone_access(bool prompt);

}  // namespace core_engine::permissions
