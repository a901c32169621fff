/*
 * Acts as the platform's audio and capture host on top of the sound server. The server's
 * non-monitor sources act as input devices, its sinks as displays and its clients as applications.
 * Audio units are InputUnit objects passed around as opaque AudioUnit pointers, and component
 * handles point at one of two static records that say which kind of unit to build. Device, content
 * and permission questions all go through snapshot. It reuses one control connection, reopening it
 * when it is no longer ready, and fetches a fresh Snapshot on every call. Server failures come
 * back as NO_SERVER, and their words are kept under a mutex for describe_status.
 */
#include "sound_server_host.hpp"

#include <cstring>
#include <utility>

#include "capture_stream.hpp"
#include "input_unit.hpp"

namespace tessaro_platform::sound_server {

namespace {

// The two kinds of unit: voice processing (the server's default source) and
// the hardware unit (a chosen source).
struct UnitComponent {
  // True for the voice-processing component and false for the hardware one; it is passed to each
  // InputUnit built from the component.
  bool voice_processing;
};
UnitComponent voice_processing_component{true};
UnitComponent hardware_component{false};

// Valid only for handles made by AudioComponentInstanceNew, which are InputUnit pointers cast to
// the handle type.
InputUnit* unit_of(AudioUnit unit) { return reinterpret_cast<InputUnit*>(unit); }

constexpr OSStatus NO_SERVER = kAudioHardwareNotRunningError;

// Stands for the platform's audio media type object.
const char audio_media_type[] = "soun";

}  // namespace

// Records words only for NO_SERVER with non-empty words. Other statuses pass through and leave the
// earlier words in place, so describe_status always reports the latest server failure.
OSStatus SoundServerHost::keep_words(OSStatus status, std::string failure) {
  if (status != NO_SERVER || failure.empty()) return status;
  const std::lock_guard<std::mutex> lock(failure_mutex_);
  last_failure_ = std::move(failure);
  return status;
}

// Gives words only for NO_SERVER, and only after some call has recorded them; otherwise it gives
// nothing.
std::optional<std::string> SoundServerHost::describe_status(OSStatus status) {
  if (status != NO_SERVER) return std::nullopt;
  const std::lock_guard<std::mutex> lock(failure_mutex_);
  if (last_failure_.empty()) return std::nullopt;
  return last_failure_;
}

std::optional<Snapshot> SoundServerHost::snapshot(std::string& error) {
  std::shared_ptr<Connection> connection;
  {
    // control_mutex_ serialises callers, so at most one control connection is opened at a time.
    // Readiness is read with the loop locked.
    const std::lock_guard<std::mutex> lock(control_mutex_);
    if (control_) {
      bool ready = false;
      {
        LoopLock loop(*control_);
        ready = control_->ready();
      }
      // A connection that is no longer ready is dropped and reopened below. If opening fails,
      // control_ stays empty, and the next call tries again.
      if (!ready) control_.reset();
    }
    if (!control_) control_ = Connection::open("tessaro", error);
    // The local copy keeps the connection alive through the fetch, even if another caller replaces
    // control_. The fetch runs outside control_mutex_.
    connection = control_;
  }
  if (!connection) return std::nullopt;
  return fetch_snapshot(*connection, error);
}

bool SoundServerHost::reachable() {
  std::string error;
  // Being reachable means a full snapshot succeeded, not merely that a connection opened.
  return snapshot(error).has_value();
}

// ---- Units

AudioComponent SoundServerHost::AudioComponentFindNext(AudioComponent inComponent,
                                                       const AudioComponentDescription* inDesc) {
  // Each description matches at most one component. A non-null inComponent asks for the next
  // match, and there is none.
  if (inComponent != nullptr || inDesc == nullptr) return nullptr;
  // Only output units from that manufacturer are offered; the subtype then chooses voice
  // processing or hardware.
  if (inDesc->componentType != kAudioUnitType_Output || inDesc->componentManufacturer != kAudioUnitManufacturer_Apple) {
    return nullptr;
  }
  if (inDesc->componentSubType == kAudioUnitSubType_VoiceProcessingIO) {
    return reinterpret_cast<AudioComponent>(&voice_processing_component);
  }
  if (inDesc->componentSubType == kAudioUnitSubType_HALOutput) {
    return reinterpret_cast<AudioComponent>(&hardware_component);
  }
  return nullptr;
}

OSStatus SoundServerHost::AudioComponentInstanceNew(AudioComponent inComponent, AudioComponentInstance* outInstance) {
  if (inComponent == nullptr || outInstance == nullptr) return kAudio_ParamError;
  const auto* component = reinterpret_cast<const UnitComponent*>(inComponent);
  *outInstance = reinterpret_cast<AudioComponentInstance>(new InputUnit(component->voice_processing));
  return noErr;
}

OSStatus SoundServerHost::AudioComponentInstanceDispose(AudioComponentInstance inInstance) {
  if (inInstance == nullptr) return kAudio_ParamError;
  delete unit_of(inInstance);
  return noErr;
}

OSStatus SoundServerHost::AudioUnitInitialize(AudioUnit inUnit) {
  if (inUnit == nullptr) return kAudio_ParamError;
  std::string failure;
  const OSStatus status = unit_of(inUnit)->initialize(failure);
  return keep_words(status, std::move(failure));
}

OSStatus SoundServerHost::AudioUnitUninitialize(AudioUnit inUnit) {
  if (inUnit == nullptr) return kAudio_ParamError;
  return unit_of(inUnit)->uninitialize();
}

OSStatus SoundServerHost::AudioUnitSetProperty(AudioUnit inUnit, AudioUnitPropertyID inID, AudioUnitScope inScope,
                                               AudioUnitElement inElement, const void* inData, UInt32 inDataSize) {
  if (inUnit == nullptr) return kAudio_ParamError;
  if (inData == nullptr) return kAudio_ParamError;
  InputUnit& unit = *unit_of(inUnit);
  switch (inID) {
    // The value is never read. Enabling or disabling input on element 1 or output on element 0
    // both succeed and change nothing.
    case kAudioOutputUnitProperty_EnableIO:
      if (inDataSize != sizeof(UInt32)) return kAudioUnitErr_InvalidPropertyValue;
      return (inScope == kAudioUnitScope_Input && inElement == 1) ||
                     (inScope == kAudioUnitScope_Output && inElement == 0)
                 ? noErr
                 : kAudioUnitErr_InvalidElement;
    case kAudioUnitProperty_StreamFormat:
      // Taken, not adopted: the unit delivers the source's own rate and
      // channels as float32, and the caller converts.
      if (inScope != kAudioUnitScope_Output || inElement != 1) return kAudioUnitErr_InvalidElement;
      return inDataSize == sizeof(AudioStreamBasicDescription) ? noErr : kAudioUnitErr_InvalidPropertyValue;
    case kAudioOutputUnitProperty_CurrentDevice: {
      if (inScope != kAudioUnitScope_Global || inElement != 0) return kAudioUnitErr_InvalidElement;
      if (inDataSize != sizeof(AudioObjectID)) return kAudioUnitErr_InvalidPropertyValue;
      AudioObjectID device = 0;
      // Copied bytewise, so inData need not be aligned for AudioObjectID.
      std::memcpy(&device, inData, sizeof device);
      std::string failure;
      const OSStatus status = unit.set_current_device(device, failure);
      return keep_words(status, std::move(failure));
    }
    case kAudioOutputUnitProperty_SetInputCallback: {
      if (inScope != kAudioUnitScope_Global || inElement != 0) return kAudioUnitErr_InvalidElement;
      if (inDataSize != sizeof(AURenderCallbackStruct)) return kAudioUnitErr_InvalidPropertyValue;
      AURenderCallbackStruct callback;
      std::memcpy(&callback, inData, sizeof callback);
      return unit.set_input_callback(callback);
    }
    case kAUVoiceIOProperty_BypassVoiceProcessing:
    case kAUVoiceIOProperty_VoiceProcessingEnableAGC:
    case kAUVoiceIOProperty_MuteOutput:
    case kAUVoiceIOProperty_OtherAudioDuckingConfiguration:
      // The server's own processing, if any, is the user's choice of
      // default source; these settings have nothing to act on.
      return inScope == kAudioUnitScope_Global && inElement == 0 ? noErr : kAudioUnitErr_InvalidElement;
    default:
      return kAudioUnitErr_InvalidProperty;
  }
}

OSStatus SoundServerHost::AudioUnitGetProperty(AudioUnit inUnit, AudioUnitPropertyID inID, AudioUnitScope inScope,
                                               AudioUnitElement inElement, void* outData, UInt32* ioDataSize) {
  if (inUnit == nullptr || outData == nullptr || ioDataSize == nullptr) return kAudio_ParamError;
  const InputUnit& unit = *unit_of(inUnit);
  switch (inID) {
    case kAudioUnitProperty_StreamFormat: {
      if (inScope != kAudioUnitScope_Output || inElement != 1) return kAudioUnitErr_InvalidElement;
      // The buffer must hold a whole description. A larger size is accepted and set to what was
      // written.
      if (*ioDataSize < sizeof(AudioStreamBasicDescription)) return kAudioUnitErr_InvalidPropertyValue;
      AudioStreamBasicDescription format{};
      if (const OSStatus status = unit.stream_format(format); status != noErr) return status;
      std::memcpy(outData, &format, sizeof format);
      *ioDataSize = sizeof format;
      return noErr;
    }
    case kAudioDevicePropertyBufferFrameSize: {
      // Unlike the format, scope and element are not checked; the frame count comes from the unit.
      if (*ioDataSize < sizeof(UInt32)) return kAudioUnitErr_InvalidPropertyValue;
      UInt32 frames = 0;
      if (const OSStatus status = unit.buffer_frames(frames); status != noErr) return status;
      std::memcpy(outData, &frames, sizeof frames);
      *ioDataSize = sizeof frames;
      return noErr;
    }
    default:
      return kAudioUnitErr_InvalidProperty;
  }
}

OSStatus SoundServerHost::AudioUnitRender(AudioUnit inUnit, AudioUnitRenderActionFlags* /*ioActionFlags*/,
                                          const AudioTimeStamp* /*inTimeStamp*/, UInt32 inOutputBusNumber,
                                          UInt32 inNumberFrames, AudioBufferList* ioData) {
  // Only bus 1, the input bus, renders. The flags and timestamp are ignored.
  if (inUnit == nullptr || ioData == nullptr || inOutputBusNumber != 1) return kAudio_ParamError;
  return unit_of(inUnit)->render(inNumberFrames, ioData);
}

OSStatus SoundServerHost::AudioOutputUnitStart(AudioUnit ci) {
  if (ci == nullptr) return kAudio_ParamError;
  std::string failure;
  const OSStatus status = unit_of(ci)->start(failure);
  return keep_words(status, std::move(failure));
}

OSStatus SoundServerHost::AudioOutputUnitStop(AudioUnit ci) {
  if (ci == nullptr) return kAudio_ParamError;
  return unit_of(ci)->stop();
}

// ---- Audio objects: the server's sources that are not monitors

OSStatus SoundServerHost::AudioObjectGetPropertyDataSize(AudioObjectID inObjectID,
                                                         const AudioObjectPropertyAddress* inAddress,
                                                         UInt32 /*inQualifierDataSize*/,
                                                         const void* /*inQualifierData*/, UInt32* outDataSize) {
  if (inAddress == nullptr || outDataSize == nullptr) return kAudio_ParamError;
  // For any object other than the system object, only the name property is answered. Its size is
  // returned without checking that the object exists; GetPropertyData checks that.
  if (inObjectID != kAudioObjectSystemObject) {
    if (inAddress->mSelector != kAudioDevicePropertyDeviceNameCFString) return kAudioHardwareUnknownPropertyError;
    *outDataSize = sizeof(CFStringRef);
    return noErr;
  }
  // The default-input size needs no server. The device-list size takes a fresh snapshot and counts
  // its non-monitor sources.
  if (inAddress->mSelector == kAudioHardwarePropertyDefaultInputDevice) {
    *outDataSize = sizeof(AudioObjectID);
    return noErr;
  }
  if (inAddress->mSelector != kAudioHardwarePropertyDevices) return kAudioHardwareUnknownPropertyError;
  std::string error;
  const std::optional<Snapshot> server = snapshot(error);
  if (!server) return keep_words(NO_SERVER, std::move(error));
  UInt32 count = 0;
  for (const SourceEntry& source : server->sources) count += source.monitor ? 0 : 1;
  *outDataSize = count * static_cast<UInt32>(sizeof(AudioObjectID));
  return noErr;
}

OSStatus SoundServerHost::AudioObjectGetPropertyData(AudioObjectID inObjectID,
                                                     const AudioObjectPropertyAddress* inAddress,
                                                     UInt32 /*inQualifierDataSize*/, const void* /*inQualifierData*/,
                                                     UInt32* ioDataSize, void* outData) {
  if (inAddress == nullptr || ioDataSize == nullptr || outData == nullptr) return kAudio_ParamError;
  std::string error;
  // Every data request, even one for a name, takes a fresh snapshot first. With no server, each
  // fails as NO_SERVER.
  const std::optional<Snapshot> server = snapshot(error);
  if (!server) return keep_words(NO_SERVER, std::move(error));
  if (inObjectID == kAudioObjectSystemObject) {
    if (inAddress->mSelector == kAudioHardwarePropertyDefaultInputDevice) {
      if (*ioDataSize < sizeof(AudioObjectID)) return kAudioHardwareBadPropertySizeError;
      const SourceEntry* source = server->default_microphone();
      // Fails when no source matches the default name or the default is a monitor.
      if (source == nullptr) return kAudioHardwareUnspecifiedError;
      const AudioObjectID id = source->index;
      std::memcpy(outData, &id, sizeof id);
      *ioDataSize = sizeof id;
      return noErr;
    }
    if (inAddress->mSelector != kAudioHardwarePropertyDevices) return kAudioHardwareUnknownPropertyError;
    auto* ids = static_cast<AudioObjectID*>(outData);
    // Ids beyond the caller's room are dropped, and the size written back is what was copied. This
    // snapshot may list more or fewer sources than the one that gave the size.
    const std::size_t room = *ioDataSize / sizeof(AudioObjectID);
    std::size_t count = 0;
    for (const SourceEntry& source : server->sources) {
      if (!source.monitor && count < room) ids[count++] = source.index;
    }
    *ioDataSize = static_cast<UInt32>(count * sizeof(AudioObjectID));
    return noErr;
  }
  if (inAddress->mSelector != kAudioDevicePropertyDeviceNameCFString) return kAudioHardwareUnknownPropertyError;
  if (*ioDataSize < sizeof(CFStringRef)) return kAudioHardwareBadPropertySizeError;
  const SourceEntry* source = server->source(inObjectID);
  // Monitors are not input devices, so their ids are rejected like unknown ones.
  if (source == nullptr || source->monitor) return kAudioHardwareBadObjectError;
  // Uses the description, or the name when the description is empty. Each call allocates a new
  // string object and gives it to the caller.
  const CFStringRef name = new OpaqueCFString{source->description.empty() ? source->name : source->description};
  std::memcpy(outData, &name, sizeof name);
  *ioDataSize = sizeof name;
  return noErr;
}

// ---- Screen capture: outputs stand for displays, clients for applications

std::optional<screen_capture::ShareableContent> SoundServerHost::get_shareable_content(std::span<char> error) {
  std::string failure;
  std::optional<Snapshot> server = snapshot(failure);
  if (!server) {
    screen_capture::write_error(error, failure);
    return std::nullopt;
  }
  // Shared ownership goes to the content, because each Display and RunningApplication keeps a
  // pointer into this snapshot.
  auto kept = std::make_shared<Snapshot>(std::move(*server));
  std::vector<screen_capture::Display> displays;
  // Follows outputs, so the default sink is the first display. Each sink's index becomes the
  // display id, and both size fields are zero.
  for (const SinkEntry* sink : kept->outputs()) displays.push_back(screen_capture::Display{sink->index, 0, 0, sink});
  std::vector<screen_capture::RunningApplication> applications;
  for (const ClientEntry& client : kept->clients) {
    // An application is a process: its first client stands for it.
    if (!client.pid) continue;
    // A linear search by pid. Clients sharing a pid give one application, named after the first
    // such client.
    const bool listed = std::any_of(applications.begin(), applications.end(),
                                    [&](const screen_capture::RunningApplication& a) { return a.process_id == *client.pid; });
    if (!listed) applications.push_back(screen_capture::RunningApplication{*client.pid, client.name, client.binary, &client});
  }
  return screen_capture::ShareableContent(std::move(displays), std::move(applications), std::move(kept));
}

std::unique_ptr<screen_capture::Stream::Native> SoundServerHost::make_stream(
    const screen_capture::ContentFilter::Native& filter, const screen_capture::StreamConfiguration& configuration) {
  return std::make_unique<CaptureStream>(filter, configuration);
}

// ---- Permissions: what the server lets us do is whether it lets us connect

avfoundation::AVMediaType SoundServerHost::media_type_audio() { return audio_media_type; }

long SoundServerHost::authorization_status_for_media_type(avfoundation::AVMediaType media_type) {
  // Any media type other than the one media_type_audio returns is left undetermined.
  if (media_type != audio_media_type) return avfoundation::AVAuthorizationStatusNotDetermined;
  return reachable() ? avfoundation::AVAuthorizationStatusAuthorized : avfoundation::AVAuthorizationStatusDenied;
}

void SoundServerHost::request_access_for_media_type(avfoundation::AVMediaType media_type,
                                                    void (*completion)(bool granted, void* context), void* context) {
  // There is no prompt to show: the answer is the server's, at once.
  const bool granted = media_type == audio_media_type && reachable();
  if (completion != nullptr) completion(granted, context);
}

// Screen capture access is likewise whether a snapshot can be taken, and requesting it shows
// nothing.
bool SoundServerHost::CGPreflightScreenCaptureAccess() { return reachable(); }

bool SoundServerHost::CGRequestScreenCaptureAccess() { return reachable(); }

// Gives the default sink's index, or the first sink's when no sink is the default. Gives 0 when
// the server is unreachable or has no sinks.
CGDirectDisplayID SoundServerHost::CGMainDisplayID() {
  std::string error;
  const std::optional<Snapshot> server = snapshot(error);
  if (!server) return 0;
  const std::vector<const SinkEntry*> outputs = server->outputs();
  return outputs.empty() ? 0 : outputs.front()->index;
}

}  // namespace tessaro_platform::sound_server

namespace tessaro_platform {

Host& sound_server_host() {
  // Never destroyed: detached lifecycle threads may still call in at exit.
  static Host* const instance = new sound_server::SoundServerHost();
  return *instance;
}

}  // namespace tessaro_platform
