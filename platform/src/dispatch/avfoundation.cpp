// The microphone authorisation calls, forwarded to the host.
#include "tessaro_platform/host.hpp"
#include "tessaro_platform/permissions.hpp"

namespace tessaro_platform::avfoundation {

// Each call looks up current_host() anew, so after select_host switches hosts these calls are
// answered by the new host.
AVMediaType media_type_audio() { return current_host().media_type_audio(); }

long authorization_status_for_media_type(AVMediaType media_type) {
  return current_host().authorization_status_for_media_type(media_type);
}

// The completion and context reach the host unchanged; when and on which thread completion runs is
// up to the host that answers.
void request_access_for_media_type(AVMediaType media_type, void (*completion)(bool granted, void* context),
                                   void* context) {
  current_host().request_access_for_media_type(media_type, completion, context);
}

}  // namespace tessaro_platform::avfoundation
