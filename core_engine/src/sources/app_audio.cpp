/*
 * Turns an AppAudioError into a readable message chosen by its kind. ApplicationsNotFound joins
 * the stored pids with ", ", so pids {12, 40} give "application pid(s) not found: 12, 40". The
 * empty return after the switch covers a kind outside the enumerators.
 */
#include "sources/app_audio.hpp"

namespace core_engine::sources::app_audio {

std::string AppAudioError::message() const {
  switch (kind) {
    case Kind::UnsupportedPlatform:
      return "application audio source is only implemented for macOS";
    case Kind::NoApplications:
      return "no applications are available for audio capture";
    case Kind::EmptyPids:
      return "at least one application pid must be provided";
    case Kind::ApplicationsNotFound: {
      std::string list;
      for (const std::uint32_t pid : pids) {
        if (!list.empty()) list += ", ";
        list += std::to_string(pid);
      }
      return "application pid(s) not found: " + list;
    }
    case Kind::NoDisplays:
      return "no displays are available for application audio capture";
    case Kind::DisplayNotFound:
      return "display with id " + std::to_string(display_id) + " was not found";
    case Kind::Driver:
      return "driver error: " + text;
  }
  return {};
}

}  // namespace core_engine::sources::app_audio
