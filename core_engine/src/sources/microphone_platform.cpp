// The microphone source on the platform layer's Core Audio. A build without
// one compiles sources/unsupported_platform.cpp instead.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <span>
#include <utility>

#include "realtime.hpp"
#include "sources/microphone.hpp"
#include "tessaro_platform/core_audio.h"
#include "tessaro_platform/status.hpp"

namespace core_engine::sources::microphone {

namespace {

// Texts passed to MicrophoneError::driver or invalid_config; the first is the refusal create
// gives, before any unit is made, when a device is chosen with voice processing on.
constexpr const char* DEVICE_ID_WITH_VPIO =
    "device_id is not supported when vpio_enabled=true; disable VPIO to select an explicit input device";
constexpr const char* NO_COMPONENT = "No matching default audio unit found";
constexpr const char* NO_DEFAULT_DEVICE = "no default input device";
constexpr const char* FORMAT_NOT_SUPPORTED = "Format not supported";
constexpr const char* CALLBACK_FORMAT_MISMATCH =
    "The given render callback buffer format does not match the `AudioUnit` `StreamFormat`";
constexpr const char* NON_INTERLEAVED_CHANNELS = "In non-interleaved mode input only supports one channel";

// The platform layer's own description wins; otherwise the listed Core Audio and audio unit codes
// get short text, and any other status s gives "Core Audio status s".
std::string describe_status(OSStatus status) {
  if (std::optional<std::string> own = tessaro_platform::status_description(status)) return std::move(*own);
  switch (status) {
    case kAudio_ParamError:
      return "Invalid parameter";
    case kAudioUnitErr_InvalidProperty:
      return "Invalid property";
    case kAudioUnitErr_InvalidParameter:
      return "Invalid parameter value";
    case kAudioUnitErr_InvalidElement:
      return "Invalid element";
    case kAudioUnitErr_NoConnection:
      return "No connection";
    case kAudioUnitErr_FailedInitialization:
      return "Failed initialization";
    case kAudioUnitErr_FormatNotSupported:
      return FORMAT_NOT_SUPPORTED;
    case kAudioUnitErr_Uninitialized:
      return "Unit not initialized";
    case kAudioUnitErr_InvalidScope:
      return "Invalid scope";
    case kAudioUnitErr_PropertyNotWritable:
      return "Property not writable";
    case kAudioUnitErr_CannotDoInCurrentContext:
      return "Cannot do in current context";
    case kAudioUnitErr_InvalidPropertyValue:
      return "Invalid property value";
    case kAudioUnitErr_Initialized:
      return "Unit already initialized";
    case kAudioHardwareNotRunningError:
      return "Audio hardware not running";
    case kAudioHardwareUnspecifiedError:
      return "Unspecified audio hardware error";
    case kAudioHardwareUnknownPropertyError:
      return "Unknown audio property";
    case kAudioHardwareBadPropertySizeError:
      return "Bad audio property size";
    case kAudioHardwareIllegalOperationError:
      return "Illegal audio hardware operation";
    case kAudioHardwareBadObjectError:
      return "Bad audio object";
    case kAudioHardwareBadDeviceError:
      return "Bad audio device";
    default:
      return "Core Audio status " + std::to_string(status);
  }
}

// Every failing OSStatus in create, start and stop becomes a driver error through here.
MicrophoneError driver_status(OSStatus status) { return MicrophoneError::driver(describe_status(status)); }

// The layouts delivered_format recognises; create accepts only F32, and the others serve only to
// name the format it refuses.
enum class DeliveredFormat : std::uint8_t { F32, I8, I16, I24, I32 };

// Names the refused format in create's error; the empty string after the switch covers a value
// outside the enumerators.
const char* to_string(DeliveredFormat format) {
  switch (format) {
    case DeliveredFormat::F32:
      return "F32";
    case DeliveredFormat::I8:
      return "I8";
    case DeliveredFormat::I16:
      return "I16";
    case DeliveredFormat::I24:
      return "I24";
    case DeliveredFormat::I32:
      return "I32";
  }
  return "";
}

// Packed linear PCM only: 32-bit float, or signed integers of 8 to 32 bits.
std::optional<DeliveredFormat> delivered_format(const AudioStreamBasicDescription& format) {
  // Anything not linear PCM, or not packed, is refused before the sample type is looked at.
  if (format.mFormatID != kAudioFormatLinearPCM || (format.mFormatFlags & kAudioFormatFlagIsPacked) == 0) {
    return std::nullopt;
  }
  if ((format.mFormatFlags & kAudioFormatFlagIsFloat) != 0) {
    // Float formats of any other width, such as 64-bit, are not recognised.
    if (format.mBitsPerChannel == 32) return DeliveredFormat::F32;
    return std::nullopt;
  }
  if ((format.mFormatFlags & kAudioFormatFlagIsSignedInteger) != 0) {
    switch (format.mBitsPerChannel) {
      case 8:
        return DeliveredFormat::I8;
      case 16:
        return DeliveredFormat::I16;
      case 24:
        return DeliveredFormat::I24;
      case 32:
        return DeliveredFormat::I32;
      default:
        return std::nullopt;
    }
  }
  // Unsigned integer PCM, which has neither the float nor the signed flag, ends here.
  return std::nullopt;
}

bool non_interleaved(const AudioStreamBasicDescription& format) {
  return (format.mFormatFlags & kAudioFormatFlagIsNonInterleaved) != 0;
}

// Rounded half away from zero, then clamped to the unsigned 32-bit range.
std::uint32_t converter_rate(Float64 rate) {
  const double rounded = std::round(rate);
  // NaN fails this test as well as zero and negatives, so it gives 0; 44099.5 rounds to 44100 and
  // 48000.4 to 48000.
  if (!(rounded > 0.0)) return 0;
  if (rounded >= 4294967295.0) return 4294967295U;
  return static_cast<std::uint32_t>(rounded);
}

// 48 kHz mono packed interleaved 32-bit float.
constexpr AudioStreamBasicDescription REQUESTED_FORMAT{
    48000.0, kAudioFormatLinearPCM, kAudioFormatFlagIsFloat | kAudioFormatFlagIsPacked, 4, 1, 4, 1, 32, 0};

// Reads the format on the output scope of element 1, the side on which an input unit hands
// captured audio to the program; create and the render path both use this one query.
OSStatus get_stream_format(AudioUnit unit, AudioStreamBasicDescription& format) {
  UInt32 size = sizeof format;
  return AudioUnitGetProperty(unit, kAudioUnitProperty_StreamFormat, kAudioUnitScope_Output, 1, &format, &size);
}

// Wraps the query for create, turning a failing status into a driver error.
Result<AudioStreamBasicDescription, MicrophoneError> read_stream_format(AudioUnit unit) {
  AudioStreamBasicDescription format{};
  if (const OSStatus status = get_stream_format(unit, format); status != noErr) return Err{driver_status(status)};
  return format;
}

// Asks the system object for its default input device; a failed read gives no device.
std::optional<AudioObjectID> default_input_device() {
  const AudioObjectPropertyAddress address{kAudioHardwarePropertyDefaultInputDevice, kAudioObjectPropertyScopeGlobal,
                                           kAudioObjectPropertyElementMain};
  AudioObjectID device = kAudioObjectUnknown;
  UInt32 size = sizeof device;
  const OSStatus status = AudioObjectGetPropertyData(kAudioObjectSystemObject, &address, 0, nullptr, &size, &device);
  // The unknown object is no device either.
  if (status != noErr || device == kAudioObjectUnknown) return std::nullopt;
  return device;
}

// The first Apple unit of output type with the given subtype, voice-processing or HAL, or null
// when none exists.
AudioComponent find_component(OSType subtype) {
  const AudioComponentDescription description{kAudioUnitType_Output, subtype, kAudioUnitManufacturer_Apple, 0, 0};
  return AudioComponentFindNext(nullptr, &description);
}

// Touched only by the I/O thread once installed.
struct CallbackState {
  // The unit rendered from; disposed of by MicrophoneSource::Unit, not by this state.
  AudioUnit unit = nullptr;
  // Receives every converted buffer; owned here, so it lives as long as a callback can run on the
  // state.
  engine::RealTimePipeline pipeline;
  // Converts the unit's float input into the master format in output.
  std::unique_ptr<converter::InputConverter> converter;
  // Reused for every conversion and passed to the pipeline, so a steady buffer size allocates
  // nothing.
  std::vector<float> output;
  // Where the non-interleaved variant gathers samples into interleaved order; cleared, not freed,
  // between callbacks.
  std::vector<float> scratch;
  // The render buffer list: always one buffer here, since a non-interleaved
  // format is captured only with one channel.
  AudioBufferList render_list{};
  // The floats behind render_list, frames times channels of them.
  std::vector<float> render_storage;
  // The frame count the buffer was last sized for; render compares each callback's count against
  // it.
  UInt32 sized_frames = 0;
  // Samples per frame in the render buffer, at least 1.
  UInt32 channels = 1;

  // Sizes the render buffer for `frames` and hands its whole capacity to the
  // next render. Allocates only when the frame count grows past any before.
  void size_render_buffer(UInt32 frames) {
    // For example 512 frames of stereo need 1024 floats. A smaller size keeps the vector's
    // capacity, so growing back to a size seen before does not allocate.
    const std::size_t samples = std::size_t{frames} * channels;
    if (render_storage.size() != samples) render_storage.assign(samples, 0.0F);
    sized_frames = frames;
  }
  // Called before every render, not only on a resize, because the render reports the bytes it
  // filled in mDataByteSize, which interleaved_input then checks; 1024 floats arm 4096 bytes.
  void arm_render_buffer() TESSARO_NONBLOCKING {
    render_list.mNumberBuffers = 1;
    render_list.mBuffers[0].mNumberChannels = channels;
    render_list.mBuffers[0].mDataByteSize = static_cast<UInt32>(render_storage.size() * sizeof(float));
    render_list.mBuffers[0].mData = render_storage.data();
  }

  // Takes one buffer of interleaved floats from either input callback and passes the converted
  // result on.
  void deliver(std::span<const float> samples) TESSARO_NONBLOCKING {
    // A failed conversion drops the buffer; the callback reports nothing. The
    // converter allocates only to grow its output past any size before.
    if (!TESSARO_NONBLOCKING_UNCHECKED(converter->convert(samples, output).ok())) return;
    // Even while the resampler fills up and gives nothing, the pipeline still
    // takes its commands and counts the callback.
    pipeline.process_callback(output);
  }
};

// Steps shared by both variants: resize on a new frame count, then render.
OSStatus render(CallbackState& state, AudioUnitRenderActionFlags* flags, const AudioTimeStamp* stamp, UInt32 bus,
                UInt32 frames) TESSARO_NONBLOCKING {
  // Only a new frame count reads the format and may grow the buffer: the
  // first callback, or the device changing its buffer size.
  if (frames != state.sized_frames) {
    AudioStreamBasicDescription format{};
    // A failed format read returns its status with sized_frames unchanged, so the next callback
    // tries the read again.
    if (const OSStatus status = TESSARO_NONBLOCKING_UNCHECKED(get_stream_format(state.unit, format)); status != noErr)
      return status;
    // A non-interleaved layout renders one buffer of one channel; a format reporting 0 channels
    // still counts as 1.
    state.channels = non_interleaved(format) ? 1 : std::max<UInt32>(format.mChannelsPerFrame, 1);
    TESSARO_NONBLOCKING_UNCHECKED(state.size_render_buffer(frames));
  }
  state.arm_render_buffer();
  // The unit's render is the platform's real-time call.
  return TESSARO_NONBLOCKING_UNCHECKED(AudioUnitRender(state.unit, flags, stamp, bus, frames, &state.render_list));
}

// Input callback for interleaved layouts. The unit hands no buffer list in, so the state's own
// list is rendered into and its first buffer read as frames times channels interleaved floats.
OSStatus interleaved_input(void* context, AudioUnitRenderActionFlags* flags, const AudioTimeStamp* stamp, UInt32 bus,
                           UInt32 frames, AudioBufferList* /*unused*/) TESSARO_NONBLOCKING {
  auto& state = *static_cast<CallbackState*>(context);
  // A failed render goes back to the unit as the callback's status, and nothing reaches the
  // pipeline.
  if (const OSStatus status = render(state, flags, stamp, bus, frames); status != noErr) return status;
  const AudioBuffer& buffer = state.render_list.mBuffers[0];
  // For example 512 frames of 2 channels must fill exactly 1024 floats, 4096 bytes.
  const std::size_t samples = std::size_t{frames} * state.channels;
  // A buffer of any other size is not what was asked for: drop it.
  if (buffer.mData == nullptr || buffer.mDataByteSize != samples * sizeof(float)) return noErr;
  state.deliver(std::span<const float>(static_cast<const float*>(buffer.mData), samples));
  return noErr;
}

// Input callback for non-interleaved layouts: copies one float per buffer per frame into scratch,
// frame by frame, then delivers that. A buffer without data, or shorter than the frame count, adds
// only what it holds.
OSStatus non_interleaved_input(void* context, AudioUnitRenderActionFlags* flags, const AudioTimeStamp* stamp,
                               UInt32 bus, UInt32 frames, AudioBufferList* /*unused*/) TESSARO_NONBLOCKING {
  auto& state = *static_cast<CallbackState*>(context);
  if (const OSStatus status = render(state, flags, stamp, bus, frames); status != noErr) return status;
  const AudioBufferList& list = state.render_list;
  // A render that left no buffers delivers nothing.
  if (list.mNumberBuffers == 0) return noErr;
  const AudioBuffer* buffers = list.mBuffers;
  state.scratch.clear();
  // Grows only past any size before; the pushes below stay within it.
  TESSARO_NONBLOCKING_UNCHECKED(state.scratch.reserve(std::size_t{frames} * list.mNumberBuffers));
  for (UInt32 frame = 0; frame < frames; ++frame) {
    for (UInt32 channel = 0; channel < list.mNumberBuffers; ++channel) {
      const AudioBuffer& buffer = buffers[channel];
      if (buffer.mData != nullptr && frame < buffer.mDataByteSize / sizeof(float)) {
        TESSARO_NONBLOCKING_UNCHECKED(state.scratch.push_back(static_cast<const float*>(buffer.mData)[frame]));
      }
    }
  }
  // Delivered even when scratch came out empty, so the pipeline still counts the callback.
  state.deliver(state.scratch);
  return noErr;
}

}  // namespace

// Owns the audio unit and the callback state it was given. MicrophoneSource holds this through a
// pointer, so moving the source leaves the state at the address the installed callback holds.
struct MicrophoneSource::Unit {
  AudioUnit unit = nullptr;
  std::unique_ptr<CallbackState> callback;

  Unit() = default;
  Unit(const Unit&) = delete;
  Unit& operator=(const Unit&) = delete;
  // Stops, uninitializes and disposes of the unit in that order, each result ignored; a null unit,
  // as after a failed instance creation, skips all three.
  ~Unit() {
    if (unit != nullptr) {
      (void)AudioOutputUnitStop(unit);
      (void)AudioUnitUninitialize(unit);
      // Disposed of before the callback state goes: only then can no callback
      // still be running on it, even when the stop above failed.
      (void)AudioComponentInstanceDispose(unit);
    }
    // Only now is the pipeline released, together with the converter and the buffers.
    callback.reset();
  }
};

MicrophoneSource::MicrophoneSource(std::unique_ptr<Unit> unit, format::AudioFormat input_format)
    : unit_(std::move(unit)), input_format_(input_format) {}

MicrophoneSource::MicrophoneSource(MicrophoneSource&&) noexcept = default;
MicrophoneSource& MicrophoneSource::operator=(MicrophoneSource&&) noexcept = default;
MicrophoneSource::~MicrophoneSource() = default;

Result<MicrophoneSource, MicrophoneError> MicrophoneSource::create(engine::RealTimePipeline pipeline,
                                                                   MicrophoneConfig config) {
  // Refused before anything is made: the voice-processing branch never sets a device, so an
  // explicit one would have no effect there.
  if (config.device_id && config.vpio_enabled) return Err{MicrophoneError::invalid_config(DEVICE_ID_WITH_VPIO)};
  // Everything made below is released through `unit` on any failure.
  auto unit = std::make_unique<Unit>();
  // Writes one UInt32 property on the unit being built; it captures the holder by reference, so it
  // sees the instance made below.
  const auto set_u32 = [&unit](AudioUnitPropertyID id, AudioUnitScope scope, AudioUnitElement element, UInt32 value) {
    return AudioUnitSetProperty(unit->unit, id, scope, element, &value, sizeof value);
  };

  if (config.vpio_enabled) {
    AudioComponent component = find_component(kAudioUnitSubType_VoiceProcessingIO);
    if (component == nullptr) return Err{MicrophoneError::driver(NO_COMPONENT)};
    if (const OSStatus status = AudioComponentInstanceNew(component, &unit->unit); status != noErr) {
      // Cleared so that Unit's destructor, which disposes of any non-null unit, leaves a failed
      // instance alone.
      unit->unit = nullptr;
      return Err{driver_status(status)};
    }
    // This unit is initialized before its settings are written; the HAL branch writes its settings
    // first and its format after initializing.
    if (const OSStatus status = AudioUnitInitialize(unit->unit); status != noErr) return Err{driver_status(status)};
    // A refused write leaves the unit's own setting in place; creation goes
    // on either way.
    (void)set_u32(kAudioOutputUnitProperty_EnableIO, kAudioUnitScope_Input, 1, 1);
    (void)set_u32(kAudioOutputUnitProperty_EnableIO, kAudioUnitScope_Output, 0, 0);
    (void)AudioUnitSetProperty(unit->unit, kAudioUnitProperty_StreamFormat, kAudioUnitScope_Output, 1,
                               &REQUESTED_FORMAT, sizeof REQUESTED_FORMAT);
    // Advanced ducking is off and the ducking level is the minimum one.
    AUVoiceIOOtherAudioDuckingConfiguration ducking;
    static_assert(sizeof ducking == 8);
    std::memset(&ducking, 0, sizeof ducking);  // the padding too: the unit reads all 8 bytes
    ducking.mEnableAdvancedDucking = 0;
    ducking.mDuckingLevel = kAUVoiceIOOtherAudioDuckingLevelMin;
    // Each of these four properties is written on element 1 and then element 0: the ducking
    // configuration as built above, the other three as 0. Failures are ignored, as with the writes
    // before.
    for (const AudioUnitPropertyID id :
         {kAUVoiceIOProperty_BypassVoiceProcessing, kAUVoiceIOProperty_VoiceProcessingEnableAGC,
          kAUVoiceIOProperty_OtherAudioDuckingConfiguration, kAUVoiceIOProperty_MuteOutput}) {
      for (const AudioUnitElement element : {1U, 0U}) {
        if (id == kAUVoiceIOProperty_OtherAudioDuckingConfiguration) {
          (void)AudioUnitSetProperty(unit->unit, id, kAudioUnitScope_Global, element, &ducking, sizeof ducking);
        } else {
          (void)set_u32(id, kAudioUnitScope_Global, element, 0);
        }
      }
    }
  } else {
    // An explicit id is used as given; only without one is the system default looked up, and
    // having neither fails creation.
    std::optional<AudioObjectID> device = config.device_id;
    if (!device) device = default_input_device();
    if (!device) return Err{MicrophoneError::driver(NO_DEFAULT_DEVICE)};
    AudioComponent component = find_component(kAudioUnitSubType_HALOutput);
    if (component == nullptr) return Err{MicrophoneError::driver(NO_COMPONENT)};
    if (const OSStatus status = AudioComponentInstanceNew(component, &unit->unit); status != noErr) {
      unit->unit = nullptr;
      return Err{driver_status(status)};
    }
    // Input is enabled on element 1 and output disabled on element 0, so the unit only captures;
    // unlike the voice-processing branch, each refusal here fails creation.
    if (const OSStatus status = set_u32(kAudioOutputUnitProperty_EnableIO, kAudioUnitScope_Input, 1, 1);
        status != noErr) {
      return Err{driver_status(status)};
    }
    if (const OSStatus status = set_u32(kAudioOutputUnitProperty_EnableIO, kAudioUnitScope_Output, 0, 0);
        status != noErr) {
      return Err{driver_status(status)};
    }
    if (const OSStatus status = set_u32(kAudioOutputUnitProperty_CurrentDevice, kAudioUnitScope_Global, 0, *device);
        status != noErr) {
      return Err{driver_status(status)};
    }
    if (const OSStatus status = AudioUnitInitialize(unit->unit); status != noErr) return Err{driver_status(status)};
    // The requested format is written after initializing, and a refusal fails creation.
    if (const OSStatus status =
            AudioUnitSetProperty(unit->unit, kAudioUnitProperty_StreamFormat, kAudioUnitScope_Output, 1,
                                 &REQUESTED_FORMAT, sizeof REQUESTED_FORMAT);
        status != noErr) {
      return Err{driver_status(status)};
    }
  }

  // What the unit actually reports, which may differ from REQUESTED_FORMAT, decides the converter
  // and the callback below.
  auto reported = read_stream_format(unit->unit);
  if (!reported.ok()) return Err{std::move(reported).error()};
  const AudioStreamBasicDescription format = reported.value();
  const std::optional<DeliveredFormat> sample_format = delivered_format(format);
  if (!sample_format) return Err{MicrophoneError::driver(FORMAT_NOT_SUPPORTED)};
  if (*sample_format != DeliveredFormat::F32) {
    return Err{MicrophoneError::driver(std::string("unsupported input sample format from driver: ") +
                                       to_string(*sample_format))};
  }

  // Saturated rather than wrapped: a count past the range must not pass for
  // a small one.
  const auto channels = static_cast<std::uint16_t>(std::min<UInt32>(format.mChannelsPerFrame, 65535));
  // The rate comes from the reported format, 48000.0 giving 48000, and the sample type is F32, the
  // only one left after the checks above.
  const format::AudioFormat input_format{converter_rate(format.mSampleRate), channels, format::SampleFormat::F32};
  // On failure the converter's own error is kept inside the microphone error, for message() to
  // print.
  auto converter = converter::MasterFormatConverter::create(input_format, format::MASTER_FORMAT);
  if (!converter.ok()) return Err{MicrophoneError::converter_error(std::move(converter).error())};

  // Installing the callback: the variant follows the delivered layout.
  const bool interleaved = !non_interleaved(format);
  // Read again just before installing, and creation fails if the sample type or the layout changed
  // since the first read; the callback's starting channel count comes from this second read.
  auto installed = read_stream_format(unit->unit);
  if (!installed.ok()) return Err{std::move(installed).error()};
  if (delivered_format(installed.value()) != DeliveredFormat::F32 ||
      non_interleaved(installed.value()) == interleaved) {
    return Err{MicrophoneError::driver(CALLBACK_FORMAT_MISMATCH)};
  }
  // Non-interleaved capture is limited to one channel, since render arms a single buffer.
  if (!interleaved && installed.value().mChannelsPerFrame > 1)
    return Err{MicrophoneError::driver(NON_INTERLEAVED_CHANNELS)};
  // The device's current buffer size presizes the render buffer, so the first callback at that
  // size allocates nothing; a later change is handled inside render.
  UInt32 buffer_frames = 0;
  UInt32 size = sizeof buffer_frames;
  if (const OSStatus status = AudioUnitGetProperty(unit->unit, kAudioDevicePropertyBufferFrameSize,
                                                   kAudioUnitScope_Global, 0, &buffer_frames, &size);
      status != noErr) {
    return Err{driver_status(status)};
  }
  // The positional fields follow CallbackState's order: the four empty braces are output, scratch,
  // render_list and render_storage, then sized_frames 0 and the channel count. The pipeline moves
  // in here, so any failure from now on releases it with the state.
  auto state = std::make_unique<CallbackState>(
      CallbackState{unit->unit,
                    std::move(pipeline),
                    std::make_unique<converter::MasterFormatConverter>(std::move(converter).value()),
                    {},
                    {},
                    {},
                    {},
                    0,
                    interleaved ? std::max<UInt32>(installed.value().mChannelsPerFrame, 1) : 1});
  state->size_render_buffer(buffer_frames);
  // The callback's context is the state's heap address, which stays the same when ownership passes
  // to unit below.
  const AURenderCallbackStruct callback{interleaved ? &interleaved_input : &non_interleaved_input, state.get()};
  // Owned by unit before installation, so the failing return below releases the state only after
  // the unit has been disposed of.
  unit->callback = std::move(state);
  if (const OSStatus status = AudioUnitSetProperty(unit->unit, kAudioOutputUnitProperty_SetInputCallback,
                                                   kAudioUnitScope_Global, 0, &callback, sizeof callback);
      status != noErr) {
    return Err{driver_status(status)};
  }
  return MicrophoneSource(std::move(unit), input_format);
}

Result<void, MicrophoneError> MicrophoneSource::start() {
  // Starts the unit; from then on the input callback renders and delivers each hardware buffer
  // until stop.
  if (const OSStatus status = AudioOutputUnitStart(unit_->unit); status != noErr) return Err{driver_status(status)};
  return Ok{};
}

Result<void, MicrophoneError> MicrophoneSource::stop() {
  if (const OSStatus status = AudioOutputUnitStop(unit_->unit); status != noErr) return Err{driver_status(status)};
  return Ok{};
}

// Reads the device list in two steps, its byte size and then the ids, and names each id from its
// name string. A failure in either step gives an empty list rather than an error.
Result<std::vector<MicInfo>, MicrophoneError> MicrophoneSource::list_mics() {
  const std::optional<AudioObjectID> default_device = default_input_device();
  const AudioObjectPropertyAddress devices_address{kAudioHardwarePropertyDevices, kAudioObjectPropertyScopeInput,
                                                   kAudioObjectPropertyElementMain};
  UInt32 size = 0;
  if (AudioObjectGetPropertyDataSize(kAudioObjectSystemObject, &devices_address, 0, nullptr, &size) != noErr) {
    return std::vector<MicInfo>{};
  }
  // A size of 0 gives no ids and skips the second read.
  std::vector<AudioObjectID> ids(size / sizeof(AudioObjectID));
  if (!ids.empty()) {
    size = static_cast<UInt32>(ids.size() * sizeof(AudioObjectID));
    if (AudioObjectGetPropertyData(kAudioObjectSystemObject, &devices_address, 0, nullptr, &size, ids.data()) !=
        noErr) {
      return std::vector<MicInfo>{};
    }
    // Trimmed to what the second read wrote, should fewer bytes come back than were asked for.
    ids.resize(size / sizeof(AudioObjectID));
  }

  std::vector<MicInfo> mics;
  mics.reserve(ids.size());
  for (const AudioObjectID id : ids) {
    const AudioObjectPropertyAddress name_address{kAudioDevicePropertyDeviceNameCFString,
                                                  kAudioObjectPropertyScopeOutput, kAudioObjectPropertyElementMain};
    CFStringRef name = nullptr;
    UInt32 name_size = sizeof name;
    std::optional<std::string> text;
    if (AudioObjectGetPropertyData(id, &name_address, 0, nullptr, &name_size, &name) == noErr && name != nullptr) {
      // The largest UTF-8 size the name can need, plus one below for the terminator; a negative
      // result skips the conversion.
      const CFIndex capacity = CFStringGetMaximumSizeForEncoding(CFStringGetLength(name), kCFStringEncodingUTF8);
      if (capacity >= 0) {
        std::string buffer(static_cast<std::size_t>(capacity) + 1, '\0');
        if (CFStringGetCString(name, buffer.data(), static_cast<CFIndex>(buffer.size()), kCFStringEncodingUTF8) != 0) {
          // Cut back to the bytes before the first NUL, since the buffer was sized for the worst
          // case.
          buffer.resize(std::char_traits<char>::length(buffer.c_str()));
          text = std::move(buffer);
        }
      }
      // The name string was obtained by this call, so it is released here whether or not the
      // conversion succeeded.
      CFRelease(name);
    }
    // A device whose name cannot be read is listed as "Audio Device " and its id; is_default is
    // set only on the id equal to the default input, and on none when there is no default.
    mics.push_back(MicInfo{id, text ? std::move(*text) : "Audio Device " + std::to_string(id),
                           default_device.has_value() && *default_device == id});
  }
  return mics;
}

}  // namespace core_engine::sources::microphone
