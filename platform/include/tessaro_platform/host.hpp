// The seam behind the platform layer: one table of operations that a host
// implements, and the choice of the host that answers the layer's calls.
//
// The framework-shaped calls of core_audio.h, screen_capture.hpp and
// permissions.hpp forward to the current host. Two hosts exist: the sound
// server (the default; real capture through the desktop's sound server) and
// the virtual host (the test double, only for a program that asks for it).
// A macOS build puts the frameworks in place of the layer and needs no host.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tessaro_platform/core_audio.h"
#include "tessaro_platform/export.h"
#include "tessaro_platform/permissions.hpp"
#include "tessaro_platform/screen_capture.hpp"

// A host's name strings, released by CFRelease whichever host made them.
struct OpaqueCFString {
  std::string text;
};

namespace tessaro_platform::screen_capture {

// What a delivered sample buffer holds: its audio buffers, or no list.
class SampleBuffer {
 public:
  bool has_buffer_list = true;
  std::span<const AudioBuffer> buffers;
  // Stands for the block buffer the data lives in.
  std::shared_ptr<const void> block;
};

// A content filter as hosts read it.
struct ContentFilter::Native {
  FilterKind kind = FilterKind::Display;
  std::uint32_t display_id = 0;
  std::vector<std::int32_t> pids;
};

// A host's capture stream behind Stream.
struct TESSARO_PLATFORM_API Stream::Native {
  Native() = default;
  Native(const Native&) = delete;
  Native& operator=(const Native&) = delete;
  // Releases the registered output; no stop call.
  virtual ~Native();
  virtual bool add_stream_output(std::unique_ptr<StreamOutput> output, OutputType type) = 0;
  virtual std::optional<std::string> start_capture() = 0;
  virtual std::optional<std::string> stop_capture() = 0;
};

// The stream delegate's report of a stream the platform stopped with an
// error: "SCStream error: {description} (code: {code})" on standard error.
TESSARO_PLATFORM_API void report_stream_error(std::string_view description, std::int64_t code);

// Copies `text` into `error` zero-terminated, cut at a character boundary.
TESSARO_PLATFORM_API void write_error(std::span<char> error, std::string_view text);

}  // namespace tessaro_platform::screen_capture

namespace tessaro_platform {

// Every operation of the layer, under the name of the call it answers.
class TESSARO_PLATFORM_API Host {
 public:
  Host() = default;
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;
  virtual ~Host();

  // ---- Core Audio and AudioToolbox
  virtual AudioComponent AudioComponentFindNext(AudioComponent inComponent,
                                                const AudioComponentDescription* inDesc) = 0;
  virtual OSStatus AudioComponentInstanceNew(AudioComponent inComponent, AudioComponentInstance* outInstance) = 0;
  virtual OSStatus AudioComponentInstanceDispose(AudioComponentInstance inInstance) = 0;
  virtual OSStatus AudioUnitInitialize(AudioUnit inUnit) = 0;
  virtual OSStatus AudioUnitUninitialize(AudioUnit inUnit) = 0;
  virtual OSStatus AudioUnitSetProperty(AudioUnit inUnit, AudioUnitPropertyID inID, AudioUnitScope inScope,
                                        AudioUnitElement inElement, const void* inData, UInt32 inDataSize) = 0;
  virtual OSStatus AudioUnitGetProperty(AudioUnit inUnit, AudioUnitPropertyID inID, AudioUnitScope inScope,
                                        AudioUnitElement inElement, void* outData, UInt32* ioDataSize) = 0;
  // Called on the I/O thread from inside the input callback: must not block.
  virtual OSStatus AudioUnitRender(AudioUnit inUnit, AudioUnitRenderActionFlags* ioActionFlags,
                                   const AudioTimeStamp* inTimeStamp, UInt32 inOutputBusNumber,
                                   UInt32 inNumberFrames, AudioBufferList* ioData) = 0;
  virtual OSStatus AudioOutputUnitStart(AudioUnit ci) = 0;
  virtual OSStatus AudioOutputUnitStop(AudioUnit ci) = 0;
  virtual OSStatus AudioObjectGetPropertyDataSize(AudioObjectID inObjectID,
                                                  const AudioObjectPropertyAddress* inAddress,
                                                  UInt32 inQualifierDataSize, const void* inQualifierData,
                                                  UInt32* outDataSize) = 0;
  virtual OSStatus AudioObjectGetPropertyData(AudioObjectID inObjectID, const AudioObjectPropertyAddress* inAddress,
                                              UInt32 inQualifierDataSize, const void* inQualifierData,
                                              UInt32* ioDataSize, void* outData) = 0;
  // The host's own words for a status it returned, where it has more to say
  // than the status's name (why a server could not be reached, say).
  virtual std::optional<std::string> describe_status(OSStatus status) = 0;

  // ---- Screen capture
  virtual std::optional<screen_capture::ShareableContent> get_shareable_content(std::span<char> error) = 0;
  virtual std::unique_ptr<screen_capture::Stream::Native> make_stream(
      const screen_capture::ContentFilter::Native& filter, const screen_capture::StreamConfiguration& configuration) = 0;

  // ---- Permissions and CoreGraphics
  virtual avfoundation::AVMediaType media_type_audio() = 0;
  virtual long authorization_status_for_media_type(avfoundation::AVMediaType media_type) = 0;
  virtual void request_access_for_media_type(avfoundation::AVMediaType media_type,
                                             void (*completion)(bool granted, void* context), void* context) = 0;
  virtual bool CGPreflightScreenCaptureAccess() = 0;
  virtual bool CGRequestScreenCaptureAccess() = 0;
  virtual CGDirectDisplayID CGMainDisplayID() = 0;
};

enum class HostKind : std::uint8_t { SoundServer, Virtual };

// The environment variable that picks the host of a whole process.
inline constexpr const char* HOST_VARIABLE = "TESSARO_HOST";

// The host answering now: the one TESSARO_HOST names ("virtual" or
// "sound_server"), else the sound server. Never blocks.
TESSARO_PLATFORM_API Host& current_host();
TESSARO_PLATFORM_API HostKind current_host_kind();
// Makes `kind` answer from now on. Refused, changing nothing, while audio
// units or capture streams of the current host exist: the error text says so.
TESSARO_PLATFORM_API std::optional<std::string> select_host(HostKind kind);

// Native objects (audio units, capture streams) hold the host that made them
// until they are released; the host cannot change under them.
TESSARO_PLATFORM_API Host& acquire_host_for_object();
TESSARO_PLATFORM_API void release_host_object();

// The two hosts. Each lives as long as the process.
TESSARO_PLATFORM_API Host& virtual_platform_host();
TESSARO_PLATFORM_API Host& sound_server_host();

}  // namespace tessaro_platform
