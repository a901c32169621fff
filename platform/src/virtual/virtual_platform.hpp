// The virtual host as a host of the platform layer: every call answered from
// the scripted state of host_state.hpp.
#pragma once

#include "tessaro_platform/host.hpp"

namespace tessaro_platform::detail {

// Declared final, so nothing can derive from the virtual host; each member below overrides a Host
// virtual, so code holding a Host reference reaches this host without knowing which one it holds.
class VirtualPlatform final : public Host {
 public:
  // Mirrors the Core Audio function of the same name and parameters, so code written against the
  // platform calls runs unchanged on this host.
  AudioComponent AudioComponentFindNext(AudioComponent inComponent, const AudioComponentDescription* inDesc) override;
  OSStatus AudioComponentInstanceNew(AudioComponent inComponent, AudioComponentInstance* outInstance) override;
  OSStatus AudioComponentInstanceDispose(AudioComponentInstance inInstance) override;
  OSStatus AudioUnitInitialize(AudioUnit inUnit) override;
  OSStatus AudioUnitUninitialize(AudioUnit inUnit) override;
  OSStatus AudioUnitSetProperty(AudioUnit inUnit, AudioUnitPropertyID inID, AudioUnitScope inScope,
                                AudioUnitElement inElement, const void* inData, UInt32 inDataSize) override;
  // Keeps the Core Audio in/out size parameter, ioDataSize, in the same position as the platform
  // call.
  OSStatus AudioUnitGetProperty(AudioUnit inUnit, AudioUnitPropertyID inID, AudioUnitScope inScope,
                                AudioUnitElement inElement, void* outData, UInt32* ioDataSize) override;
  OSStatus AudioUnitRender(AudioUnit inUnit, AudioUnitRenderActionFlags* ioActionFlags,
                           const AudioTimeStamp* inTimeStamp, UInt32 inOutputBusNumber, UInt32 inNumberFrames,
                           AudioBufferList* ioData) override;
  OSStatus AudioOutputUnitStart(AudioUnit ci) override;
  OSStatus AudioOutputUnitStop(AudioUnit ci) override;
  // Paired with AudioObjectGetPropertyData below: a caller asks for the size first, then passes a
  // buffer of that size to fetch the data.
  OSStatus AudioObjectGetPropertyDataSize(AudioObjectID inObjectID, const AudioObjectPropertyAddress* inAddress,
                                          UInt32 inQualifierDataSize, const void* inQualifierData,
                                          UInt32* outDataSize) override;
  OSStatus AudioObjectGetPropertyData(AudioObjectID inObjectID, const AudioObjectPropertyAddress* inAddress,
                                      UInt32 inQualifierDataSize, const void* inQualifierData, UInt32* ioDataSize,
                                      void* outData) override;
  // The virtual host's statuses say all there is: none gets words of its own.
  std::optional<std::string> describe_status(OSStatus) override { return std::nullopt; }

  // Hands back an empty optional on failure, with the caller-provided span available for error
  // text.
  std::optional<screen_capture::ShareableContent> get_shareable_content(std::span<char> error) override;
  std::unique_ptr<screen_capture::Stream::Native> make_stream(
      const screen_capture::ContentFilter::Native& filter,
      const screen_capture::StreamConfiguration& configuration) override;

  avfoundation::AVMediaType media_type_audio() override;
  long authorization_status_for_media_type(avfoundation::AVMediaType media_type) override;
  // Takes a plain function pointer plus a context pointer instead of a closure, matching a C-style
  // callback interface; the same context is meant to reach the completion.
  void request_access_for_media_type(avfoundation::AVMediaType media_type,
                                     void (*completion)(bool granted, void* context), void* context) override;
  bool CGPreflightScreenCaptureAccess() override;
  bool CGRequestScreenCaptureAccess() override;
  CGDirectDisplayID CGMainDisplayID() override;
};

}  // namespace tessaro_platform::detail
