/*
 * Formats a MicrophoneError for display; a Converter error that holds no converter error gives
 * only the prefix.
 */
#include "sources/microphone.hpp"

namespace core_engine::sources::microphone {

std::string MicrophoneError::message() const {
  switch (kind) {
    case Kind::UnsupportedPlatform:
      return "microphone source is only implemented for macOS";
    case Kind::InvalidConfig:
      return "invalid microphone config: " + text;
    case Kind::Converter:
      return "converter error: " + (converter ? converter->message() : std::string());
    case Kind::Driver:
      return "driver error: " + text;
  }
  return {};
}

}  // namespace core_engine::sources::microphone
