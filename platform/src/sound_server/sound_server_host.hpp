// The sound-server host: real capture on Linux through the desktop's sound
// server (PulseAudio, or PipeWire through pipewire-pulse). Microphones are
// the server's sources that are not monitors, "displays" its outputs, and an
// application's audio the monitors of that process's playback streams.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "connection.hpp"
#include "snapshot.hpp"
#include "tessaro_platform/host.hpp"

namespace tessaro_platform::sound_server {

class SoundServerHost final : public Host {
 public:
  AudioComponent AudioComponentFindNext(AudioComponent inComponent, const AudioComponentDescription* inDesc) override;
  OSStatus AudioComponentInstanceNew(AudioComponent inComponent, AudioComponentInstance* outInstance) override;
  OSStatus AudioComponentInstanceDispose(AudioComponentInstance inInstance) override;
  OSStatus AudioUnitInitialize(AudioUnit inUnit) override;
  OSStatus AudioUnitUninitialize(AudioUnit inUnit) override;
  OSStatus AudioUnitSetProperty(AudioUnit inUnit, AudioUnitPropertyID inID, AudioUnitScope inScope,
                                AudioUnitElement inElement, const void* inData, UInt32 inDataSize) override;
  OSStatus AudioUnitGetProperty(AudioUnit inUnit, AudioUnitPropertyID inID, AudioUnitScope inScope,
                                AudioUnitElement inElement, void* outData, UInt32* ioDataSize) override;
  OSStatus AudioUnitRender(AudioUnit inUnit, AudioUnitRenderActionFlags* ioActionFlags,
                           const AudioTimeStamp* inTimeStamp, UInt32 inOutputBusNumber, UInt32 inNumberFrames,
                           AudioBufferList* ioData) override;
  OSStatus AudioOutputUnitStart(AudioUnit ci) override;
  OSStatus AudioOutputUnitStop(AudioUnit ci) override;
  OSStatus AudioObjectGetPropertyDataSize(AudioObjectID inObjectID, const AudioObjectPropertyAddress* inAddress,
                                          UInt32 inQualifierDataSize, const void* inQualifierData,
                                          UInt32* outDataSize) override;
  OSStatus AudioObjectGetPropertyData(AudioObjectID inObjectID, const AudioObjectPropertyAddress* inAddress,
                                      UInt32 inQualifierDataSize, const void* inQualifierData, UInt32* ioDataSize,
                                      void* outData) override;
  std::optional<std::string> describe_status(OSStatus status) override;

  std::optional<screen_capture::ShareableContent> get_shareable_content(std::span<char> error) override;
  std::unique_ptr<screen_capture::Stream::Native> make_stream(
      const screen_capture::ContentFilter::Native& filter,
      const screen_capture::StreamConfiguration& configuration) override;

  avfoundation::AVMediaType media_type_audio() override;
  long authorization_status_for_media_type(avfoundation::AVMediaType media_type) override;
  void request_access_for_media_type(avfoundation::AVMediaType media_type,
                                     void (*completion)(bool granted, void* context), void* context) override;
  bool CGPreflightScreenCaptureAccess() override;
  bool CGRequestScreenCaptureAccess() override;
  CGDirectDisplayID CGMainDisplayID() override;

 private:
  // What the server has now, through the host's own control connection
  // (made again once the server went away).
  std::optional<Snapshot> snapshot(std::string& error);
  bool reachable();
  // Keeps the words of a failure to reach the server for describe_status;
  // returns the status either way.
  OSStatus keep_words(OSStatus status, std::string failure);

  std::mutex control_mutex_;
  std::shared_ptr<Connection> control_;
  std::mutex failure_mutex_;
  std::string last_failure_;
};

}  // namespace tessaro_platform::sound_server
