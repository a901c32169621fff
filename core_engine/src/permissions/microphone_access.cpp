/*
 * Reports the microphone permission as one of five fixed strings: through the platform layer's
 * AVFoundation calls when TESSARO_HAS_PLATFORM is set, and as "unknown" otherwise. A prompt is
 * started only while the status is undetermined, and its answer is discarded.
 */
#include "permissions/microphone_access.hpp"

#if TESSARO_HAS_PLATFORM
#include "tessaro_platform/permissions.hpp"
#endif

namespace core_engine::permissions {

#if TESSARO_HAS_PLATFORM

namespace {
void ignore_answer(bool /*granted*/, void* /*context*/) {}
}  // namespace

std::string_view microphone_access(bool prompt) {
  namespace av = tessaro_platform::avfoundation;
  const av::AVMediaType audio = av::media_type_audio();
  // With no audio media type there is nothing to query.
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
    // Any status outside the four known ones also maps to "unknown".
    default:
      return "unknown";
  }
}

#else

std::string_view microphone_access(bool /*prompt*/) { return "unknown"; }

#endif

}  // namespace core_engine::permissions
