// The native sources of a build without the platform layer: creating one
// releases the pipeline and fails with UnsupportedPlatform, and so does every
// other call and listing.
#include <memory>
#include <utility>
#include <vector>

#include "sources/app_audio.hpp"
#include "sources/microphone.hpp"
#include "sources/system_audio.hpp"

namespace core_engine::sources {

namespace {

// The pipeline goes before the error returns, as on any failed creation.
template <typename Error>
Err<Error> refuse_creation(engine::RealTimePipeline pipeline) {
  { const engine::RealTimePipeline released = std::move(pipeline); }
  return Err{Error::unsupported_platform()};
}

}  // namespace

// Each source's capture holds nothing here, yet is defined: moving and
// destroying a source need it complete.

namespace microphone {

struct MicrophoneSource::Unit {};

MicrophoneSource::MicrophoneSource(MicrophoneSource&&) noexcept = default;
MicrophoneSource& MicrophoneSource::operator=(MicrophoneSource&&) noexcept = default;
MicrophoneSource::~MicrophoneSource() = default;

Result<MicrophoneSource, MicrophoneError> MicrophoneSource::create(engine::RealTimePipeline pipeline,
                                                                   MicrophoneConfig /*config*/) {
  return refuse_creation<MicrophoneError>(std::move(pipeline));
}

Result<void, MicrophoneError> MicrophoneSource::start() { return Err{MicrophoneError::unsupported_platform()}; }
Result<void, MicrophoneError> MicrophoneSource::stop() { return Err{MicrophoneError::unsupported_platform()}; }

Result<std::vector<MicInfo>, MicrophoneError> MicrophoneSource::list_mics() {
  return Err{MicrophoneError::unsupported_platform()};
}

}  // namespace microphone

namespace system_audio {

struct SystemAudioSource::Capture {};

SystemAudioSource::SystemAudioSource(SystemAudioSource&&) noexcept = default;
SystemAudioSource& SystemAudioSource::operator=(SystemAudioSource&&) noexcept = default;
SystemAudioSource::~SystemAudioSource() = default;

Result<SystemAudioSource, SystemAudioError> SystemAudioSource::create(engine::RealTimePipeline pipeline,
                                                                      SystemAudioConfig /*config*/) {
  return refuse_creation<SystemAudioError>(std::move(pipeline));
}

Result<void, SystemAudioError> SystemAudioSource::start() { return Err{SystemAudioError::unsupported_platform()}; }
Result<void, SystemAudioError> SystemAudioSource::stop() { return Err{SystemAudioError::unsupported_platform()}; }

Result<std::vector<DisplayInfo>, SystemAudioError> SystemAudioSource::list_displays() {
  return Err{SystemAudioError::unsupported_platform()};
}

}  // namespace system_audio

namespace app_audio {

struct AppAudioSource::Capture {};

AppAudioSource::AppAudioSource(AppAudioSource&&) noexcept = default;
AppAudioSource& AppAudioSource::operator=(AppAudioSource&&) noexcept = default;
AppAudioSource::~AppAudioSource() = default;

Result<AppAudioSource, AppAudioError> AppAudioSource::create(engine::RealTimePipeline pipeline,
                                                             AppAudioConfig /*config*/) {
  return refuse_creation<AppAudioError>(std::move(pipeline));
}

Result<void, AppAudioError> AppAudioSource::start() { return Err{AppAudioError::unsupported_platform()}; }
Result<void, AppAudioError> AppAudioSource::stop() { return Err{AppAudioError::unsupported_platform()}; }

Result<std::vector<ApplicationInfo>, AppAudioError> AppAudioSource::list_applications() {
  return Err{AppAudioError::unsupported_platform()};
}

}  // namespace app_audio

}  // namespace core_engine::sources
