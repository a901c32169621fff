// The screen-recording permission that system and application audio need.
#pragma once

namespace core_engine::permissions {

// True when screen recording is allowed. With `prompt`, starts the system's
// prompt when access has not been decided, and still returns at once.
bool screen_capture_access(bool prompt);

}  // namespace core_engine::permissions
