/*
 * Forwards the platform listing and permission queries of the native source kinds and turns their
 * errors into text for the binding.
 */
#include "backend/native_listing.hpp"

#include <utility>

#include "permissions/microphone_access.hpp"
#include "permissions/screen_capture_access.hpp"

namespace python_ffi::backend {

using core_engine::Err;
using core_engine::sources::app_audio::AppAudioSource;
using core_engine::sources::microphone::MicrophoneSource;
using core_engine::sources::system_audio::SystemAudioSource;

std::vector<MicInfo> list_microphones() {
  auto mics = MicrophoneSource::list_mics();
  // A failed microphone listing is dropped and gives an empty list, whereas display and
  // application listings return their error text.
  if (!mics) return {};
  return std::move(mics).value();
}

core_engine::Result<std::vector<DisplayInfo>, std::string> list_displays() {
  auto displays = SystemAudioSource::list_displays();
  if (!displays) return Err{displays.error().message()};
  return std::move(displays).value();
}

core_engine::Result<std::vector<ApplicationInfo>, std::string> list_applications() {
  auto applications = AppAudioSource::list_applications();
  if (!applications) return Err{applications.error().message()};
  return std::move(applications).value();
}

// Copies the permission status into an owned string.
std::string microphone_access(bool prompt) { return std::string(core_engine::permissions::microphone_access(prompt)); }

bool screen_capture_access(bool prompt) { return core_engine::permissions::screen_capture_access(prompt); }

}  // namespace python_ffi::backend
