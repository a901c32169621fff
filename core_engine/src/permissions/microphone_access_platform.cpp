// The microphone permission through the platform layer's AVFoundation. A
// build without one compiles permissions/unsupported_platform.cpp instead.
#include "permissions/microphone_access.hpp"
#include "tessaro_platform/permissions.hpp"

namespace core_engine::permissions {

namespace {
void ignore_answer(bool /*granted*/, void* /*context*/) {}
}  // namespace

std::string_view microphone_access(bool prompt) {
  namespace av = tessaro_platform::avfoundation;
  const av::AVMediaType audio = av::media_type_audio();
  if (audio == nullptr) return "unknown";
  switch (av::authorization_status_for_media_type(audio)) {
    case av::AVAuthorizationStatusNotDetermined:
      // The answer arrives later; the caller asks again to see it.
      if (prompt) av::request_access_for_media_type(audio, &ignore_answer, nullptr);
      return "not_determined";
    case av::AVAuthorizationStatusRestricted:
      return "restricted";
    case av::AVAuthorizationStatusDenied:
      return "denied";
    case av::AVAuthorizationStatusAuthorized:
      return "authorized";
    default:
      return "unknown";
  }
}

}  // namespace core_engine::permissions
