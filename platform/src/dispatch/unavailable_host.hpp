// A host that refuses every call with one reason: what a process gets when it
// names a host that does not exist.
#pragma once

#include <string>
#include <utility>

#include "tessaro_platform/host.hpp"

namespace tessaro_platform {

// Every Core Audio call returns REFUSED, and describe_status maps REFUSED back to the reason, so a
// status description explains the refusal. Screen capture writes the reason into the caller's
// error or into stream failures, and the permission queries all come back negative.
class UnavailableHost final : public Host {
 public:
  explicit UnavailableHost(std::string reason) : reason_(std::move(reason)) {}

  // A component is found, so that creating the unit fails with the reason.
  AudioComponent AudioComponentFindNext(AudioComponent after, const AudioComponentDescription*) override {
    // The first search, with after null, returns a non-null token (the address of reason_), so the
    // caller goes on to AudioComponentInstanceNew and gets REFUSED. A search after that token
    // returns null, which ends the enumeration. The token is never dereferenced here.
    return after == nullptr ? reinterpret_cast<AudioComponent>(&reason_) : nullptr;
  }
  // A failing status here makes the entry point give the live-object count back.
  OSStatus AudioComponentInstanceNew(AudioComponent, AudioComponentInstance*) override { return REFUSED; }
  OSStatus AudioComponentInstanceDispose(AudioComponentInstance) override { return REFUSED; }
  OSStatus AudioUnitInitialize(AudioUnit) override { return REFUSED; }
  OSStatus AudioUnitUninitialize(AudioUnit) override { return REFUSED; }
  OSStatus AudioUnitSetProperty(AudioUnit, AudioUnitPropertyID, AudioUnitScope, AudioUnitElement, const void*,
                                UInt32) override {
    return REFUSED;
  }
  OSStatus AudioUnitGetProperty(AudioUnit, AudioUnitPropertyID, AudioUnitScope, AudioUnitElement, void*,
                                UInt32*) override {
    return REFUSED;
  }
  OSStatus AudioUnitRender(AudioUnit, AudioUnitRenderActionFlags*, const AudioTimeStamp*, UInt32, UInt32,
                           AudioBufferList*) override {
    return REFUSED;
  }
  OSStatus AudioOutputUnitStart(AudioUnit) override { return REFUSED; }
  OSStatus AudioOutputUnitStop(AudioUnit) override { return REFUSED; }
  OSStatus AudioObjectGetPropertyDataSize(AudioObjectID, const AudioObjectPropertyAddress*, UInt32, const void*,
                                          UInt32*) override {
    return REFUSED;
  }
  OSStatus AudioObjectGetPropertyData(AudioObjectID, const AudioObjectPropertyAddress*, UInt32, const void*, UInt32*,
                                      void*) override {
    return REFUSED;
  }
  // Any other status gets no description from this host.
  std::optional<std::string> describe_status(OSStatus status) override {
    if (status == REFUSED) return reason_;
    return std::nullopt;
  }

  std::optional<screen_capture::ShareableContent> get_shareable_content(std::span<char> error) override {
    screen_capture::write_error(error, reason_);
    return std::nullopt;
  }
  std::unique_ptr<screen_capture::Stream::Native> make_stream(const screen_capture::ContentFilter::Native&,
                                                              const screen_capture::StreamConfiguration&) override {
    // Construction succeeds, so Stream gets a native object; the refusal surfaces only when output
    // is added or capture is started or stopped.
    return std::make_unique<RefusedStream>(reason_);
  }

  avfoundation::AVMediaType media_type_audio() override { return nullptr; }
  // The status reported is never an authorised one.
  long authorization_status_for_media_type(avfoundation::AVMediaType) override {
    return avfoundation::AVAuthorizationStatusNotDetermined;
  }
  void request_access_for_media_type(avfoundation::AVMediaType, void (*completion)(bool, void*),
                                     void* context) override {
    // The completion runs at once, on the caller's thread, with granted false; a null completion
    // is skipped.
    if (completion != nullptr) completion(false, context);
  }
  bool CGPreflightScreenCaptureAccess() override { return false; }
  bool CGRequestScreenCaptureAccess() override { return false; }
  CGDirectDisplayID CGMainDisplayID() override { return 0; }

 private:
  // One code for every audio refusal, so that describe_status can recognise it.
  static constexpr OSStatus REFUSED = kAudioHardwareNotRunningError;

  class RefusedStream final : public screen_capture::Stream::Native {
   public:
    explicit RefusedStream(std::string reason) : reason_(std::move(reason)) {}
    // The output is destroyed immediately instead of being kept.
    bool add_stream_output(std::unique_ptr<screen_capture::StreamOutput> output, screen_capture::OutputType) override {
      output.reset();
      return false;
    }
    std::optional<std::string> start_capture() override { return "Failed to start capture: " + reason_; }
    std::optional<std::string> stop_capture() override { return "Failed to stop capture: " + reason_; }

   private:
    std::string reason_;
  };

  std::string reason_;
};

}  // namespace tessaro_platform
