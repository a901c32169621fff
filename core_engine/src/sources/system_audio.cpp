/*
 * Turns each SystemAudioError kind into its text, adding the display id for DisplayNotFound and
 * the platform text for Driver.
 */
#include "sources/system_audio.hpp"

namespace core_engine::sources::system_audio {

std::string SystemAudioError::message() const {
  switch (kind) {
    case Kind::UnsupportedPlatform:
      return "system audio source is only implemented for macOS";
    case Kind::NoDisplays:
      return "no displays are available for system audio capture";
    case Kind::DisplayNotFound:
      return "display with id " + std::to_string(display_id) + " was not found";
    case Kind::Driver:
      return "driver error: " + text;
  }
  // Reached only for a kind outside the four enumerators, and gives an empty string.
  return {};
}

}  // namespace core_engine::sources::system_audio
