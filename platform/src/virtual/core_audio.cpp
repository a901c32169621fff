// The Core Audio and AudioToolbox calls, answered by the virtual host.
#include "tessaro_platform/core_audio.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

#include "host_state.hpp"
#include "virtual_platform.hpp"

#if defined(__has_feature)
#if __has_feature(realtime_sanitizer)
#include <sanitizer/rtsan_interface.h>
// Defined only when the compiler offers the real-time sanitizer; AudioUnitRender then turns the
// sanitizer's checks off for the length of its body.
#define TESSARO_PLATFORM_RTSAN 1
#endif
#endif

// A component is one of two static tokens: which unit kind it makes.
struct OpaqueAudioComponent {
  // AudioComponentInstanceNew reads this to choose which fault set a new unit copies and which
  // kind its record carries.
  tessaro_platform::virtual_host::UnitKind kind;
};

namespace {

using namespace tessaro_platform::detail;
using tessaro_platform::virtual_host::Pacing;
using tessaro_platform::virtual_host::SampleFormat;
using tessaro_platform::virtual_host::UnitKind;
using Lock = std::unique_lock<std::mutex>;

// AudioComponentFindNext returns the address of one of these two objects, so every lookup of a
// given subtype yields the same pointer.
OpaqueAudioComponent voice_processing_component{UnitKind::VoiceProcessing};
OpaqueAudioComponent hardware_component{UnitKind::Hardware};

// Callers must pass only handles that AudioComponentInstanceNew gave out; the cast takes the
// address as is.
UnitState* state_of(AudioUnit unit) { return reinterpret_cast<UnitState*>(unit); }

// Four-character ids read better as text: 'fsiz' rather than 1718839674.
std::string property_text(UInt32 id) {
  // Ids of 0xFFFF or less always print as decimals, so a small id such as 5 becomes "5". The loop
  // then requires each of the four bytes to be printable ASCII (0x20 to 0x7E).
  bool printable = id > 0xFFFF;
  for (int shift = 24; shift >= 0 && printable; shift -= 8) {
    const UInt32 byte = (id >> shift) & 0xFFU;
    printable = byte >= 0x20 && byte < 0x7F;
  }
  if (!printable) return std::to_string(id);
  std::string text = "'";
  // Emits bytes from most to least significant, so the text reads in the order the four characters
  // appear in a multi-character literal.
  for (int shift = 24; shift >= 0; shift -= 8) text += static_cast<char>((id >> shift) & 0xFFU);
  return text + "'";
}

// Each unit keeps a text trace of the calls made on it. Every caller shown appends to it while
// holding the host mutex.
void log_call(UnitState& unit, const char* name) { unit.record.calls.emplace_back(name); }

// Scope 2 and element 1 on a four-character id record the call name, then the quoted id followed
// by ",2,1" in parentheses.
void log_property_call(UnitState& unit, const char* name, UInt32 id, UInt32 scope, UInt32 element) {
  unit.record.calls.push_back(std::string(name) + "(" + property_text(id) + "," + std::to_string(scope) + "," +
                              std::to_string(element) + ")");
}

// What the unit delivers: the adopted client format, else the device's own.
AudioStreamBasicDescription delivered_format(const UnitState& unit, bool later_read) {
  // A format adopted through a StreamFormat write wins outright, even over the
  // later_reads_interleaved fault. Otherwise the device must already be bound, and its sample
  // format maps to a bit depth and flags. Bits start at 32, so F32 and I32 only need their flags
  // set.
  if (unit.adopted_format) return *unit.adopted_format;
  const tessaro_platform::virtual_host::InputDevice& device = *unit.device;
  UInt32 bits = 32;
  UInt32 flags = 0;
  switch (device.sample_format) {
    case SampleFormat::F32:
      flags = kAudioFormatFlagIsFloat;
      break;
    case SampleFormat::F64:
      flags = kAudioFormatFlagIsFloat;
      bits = 64;
      break;
    case SampleFormat::I8:
      flags = kAudioFormatFlagIsSignedInteger;
      bits = 8;
      break;
    case SampleFormat::I16:
      flags = kAudioFormatFlagIsSignedInteger;
      bits = 16;
      break;
    case SampleFormat::I24:
      flags = kAudioFormatFlagIsSignedInteger;
      bits = 24;
      break;
    case SampleFormat::I32:
      flags = kAudioFormatFlagIsSignedInteger;
      break;
  }
  if (device.packed) flags |= kAudioFormatFlagIsPacked;
  bool interleaved = device.interleaved;
  // later_read is true for every StreamFormat read after the first, so a fault can make later
  // answers disagree with the first about interleaving.
  if (later_read && unit.faults.later_reads_interleaved) interleaved = *unit.faults.later_reads_interleaved;
  if (!interleaved) flags |= kAudioFormatFlagIsNonInterleaved;
  // A 2-channel I24 device gives 3-byte samples. Interleaved, its frame is 6 bytes.
  // Non-interleaved, its frame is 3 bytes, because each buffer then holds one channel. Frames per
  // packet is always 1, so bytes per packet equals bytes per frame.
  const UInt32 sample_bytes = bits / 8;
  const UInt32 frame_bytes = interleaved ? sample_bytes * device.channels : sample_bytes;
  return AudioStreamBasicDescription{
      device.sample_rate, kAudioFormatLinearPCM, flags, frame_bytes, 1, frame_bytes, device.channels, bits, 0};
}

// Only packed 32-bit float linear PCM passes. Interleaving is not checked, so both layouts
// qualify.
bool is_f32(const AudioStreamBasicDescription& format) {
  return format.mFormatID == kAudioFormatLinearPCM && (format.mFormatFlags & kAudioFormatFlagIsFloat) != 0 &&
         (format.mFormatFlags & kAudioFormatFlagIsPacked) != 0 && format.mBitsPerChannel == 32;
}

// The first refused_writes entry for this id decides the outcome. An entry whose status is noErr
// lets the write go on.
OSStatus refused(const UnitState& unit, AudioUnitPropertyID id) {
  for (const auto& [property, status] : unit.faults.refused_writes) {
    if (property == id) return status;
  }
  return noErr;
}

// A start or stop fault whose status is noErr must still report failure, so it becomes the
// unspecified hardware error.
OSStatus failure_status(OSStatus status) { return status == noErr ? kAudioHardwareUnspecifiedError : status; }

OSStatus write_property(UnitState& unit, AudioUnitPropertyID id, AudioUnitScope scope, AudioUnitElement element,
                        const void* data, UInt32 size) {
  HostState& state = host();
  // The refusal check comes before the null check, so a refused property returns its listed status
  // even for a null pointer.
  if (const OSStatus status = refused(unit, id); status != noErr) return status;
  if (data == nullptr) return kAudio_ParamError;
  const bool voice = unit.record.kind == UnitKind::VoiceProcessing;
  switch (id) {
    case kAudioOutputUnitProperty_EnableIO:
      if (size != sizeof(UInt32)) return kAudioUnitErr_InvalidPropertyValue;
      // Input on element 1 and output on element 0 are accepted. The value itself is never read,
      // so enabling and disabling both succeed without changing anything.
      if ((scope == kAudioUnitScope_Input && element == 1) || (scope == kAudioUnitScope_Output && element == 0)) {
        return noErr;
      }
      return kAudioUnitErr_InvalidElement;
    case kAudioUnitProperty_StreamFormat: {
      // Only the client side of the input bus is writable. AudioUnitGetProperty reads the format
      // from this same place.
      if (scope != kAudioUnitScope_Output || element != 1) return kAudioUnitErr_InvalidElement;
      if (size != sizeof(AudioStreamBasicDescription)) return kAudioUnitErr_InvalidPropertyValue;
      AudioStreamBasicDescription format;
      std::memcpy(&format, data, sizeof format);
      // Before initialise no device is bound, so the device named by CurrentDevice is looked up
      // instead. When no device is found, the write is accepted without effect.
      const tessaro_platform::virtual_host::InputDevice* device =
          unit.device ? &*unit.device : find_device(state, unit.current_device.value_or(kAudioObjectUnknown));
      // Only a device marked adopts_requested_format remembers the format, and it accepts packed
      // 32-bit float only. Other devices accept any format of the right size and keep delivering
      // their own.
      if (device != nullptr && device->adopts_requested_format) {
        if (!is_f32(format)) return kAudioUnitErr_FormatNotSupported;
        unit.adopted_format = format;
      }
      return noErr;
    }
    case kAudioOutputUnitProperty_CurrentDevice: {
      if (voice) return kAudioUnitErr_InvalidProperty;
      if (scope != kAudioUnitScope_Global || element != 0) return kAudioUnitErr_InvalidElement;
      if (size != sizeof(AudioObjectID)) return kAudioUnitErr_InvalidPropertyValue;
      // The device can only change before initialise, because AudioUnitInitialize copies the
      // device into the unit at that point.
      if (unit.record.initialized) return kAudioUnitErr_Initialized;
      AudioObjectID device = 0;
      std::memcpy(&device, data, sizeof device);
      if (find_device(state, device) == nullptr) return kAudioHardwareBadDeviceError;
      unit.current_device = device;
      return noErr;
    }
    case kAudioOutputUnitProperty_SetInputCallback:
      if (scope != kAudioUnitScope_Global || element != 0) return kAudioUnitErr_InvalidElement;
      if (size != sizeof(AURenderCallbackStruct)) return kAudioUnitErr_InvalidPropertyValue;
      std::memcpy(&unit.callback, data, sizeof unit.callback);
      // Writing a struct with a null inputProc removes the callback. run_io_thread then skips the
      // call but still counts each period.
      unit.record.callback_installed = unit.callback.inputProc != nullptr;
      return noErr;
    case kAUVoiceIOProperty_BypassVoiceProcessing:
    case kAUVoiceIOProperty_VoiceProcessingEnableAGC:
    case kAUVoiceIOProperty_MuteOutput:
    case kAUVoiceIOProperty_OtherAudioDuckingConfiguration: {
      // These voice-processing switches are checked for scope, element and size only; their values
      // are not stored.
      if (!voice) return kAudioUnitErr_InvalidProperty;
      if (scope != kAudioUnitScope_Global) return kAudioUnitErr_InvalidScope;
      // Global properties live on element 0 only.
      if (element != 0) return kAudioUnitErr_InvalidElement;
      const UInt32 expected = id == kAUVoiceIOProperty_OtherAudioDuckingConfiguration
                                  ? sizeof(AUVoiceIOOtherAudioDuckingConfiguration)
                                  : sizeof(UInt32);
      return size == expected ? noErr : kAudioUnitErr_InvalidPropertyValue;
    }
    default:
      return kAudioUnitErr_InvalidProperty;
  }
}

// Runs on the unit's own thread until stop_requested is set. It holds the host mutex except while
// calling the client's callback and while waiting. Each pass counts one callback, records its
// status, advances the sample time by the buffer size and wakes waiters on changed.
void run_io_thread(UnitState* unit) {
  HostState& state = host();
  Lock lock(state.mutex);
  auto next = std::chrono::steady_clock::now();
  Float64 sample_time = 0;
  while (!unit->stop_requested) {
    // On-demand pacing delivers only as many periods as requested allows. After that it sleeps on
    // changed, checking stop_requested again each time it wakes.
    if (state.pacing == Pacing::OnDemand && unit->record.callbacks >= unit->requested) {
      state.changed.wait(lock);
      continue;
    }
    // With no bound device, frames is 0. The callback is then skipped, and real-time pacing uses a
    // 10 ms period instead.
    const UInt32 frames = unit->device ? unit->device->buffer_frames : 0;
    const double rate = unit->device ? unit->device->sample_rate : 48000.0;
    // The callback and observer are copied under the lock, so the call below uses one consistent
    // pair even if a property write replaces them while the lock is dropped.
    const AURenderCallbackStruct callback = unit->callback;
    tessaro_platform::virtual_host::DeliveryObserver* observer = state.observer;
    OSStatus status = noErr;
    if (callback.inputProc != nullptr && frames != 0) {
      if (state.delivery_log) unit->delivery_times.push_back(std::chrono::steady_clock::now());
      // The mutex is released around the callback because a callback that calls AudioUnitRender
      // takes the same mutex.
      lock.unlock();
      AudioUnitRenderActionFlags flags = 0;
      // Only the sample time is marked valid. It starts at 0 and grows by the buffer size each
      // pass: 0, 512, 1024 for 512-frame buffers.
      const AudioTimeStamp stamp{sample_time, 0, 1.0, kAudioTimeStampSampleTimeValid, 0};
      if (observer != nullptr) observer->before_delivery();
      // Passes bus 1 and a null buffer list, so the client fetches the samples itself with
      // AudioUnitRender.
      status = callback.inputProc(callback.inputProcRefCon, &flags, &stamp, 1, frames, nullptr);
      if (observer != nullptr) observer->after_delivery();
      lock.lock();
    }
    sample_time += frames;
    ++unit->record.callbacks;
    unit->record.last_callback_status = status;
    if (status != noErr) ++unit->record.failed_callbacks;
    state.changed.notify_all();
    switch (state.pacing) {
      case Pacing::RealTime:
        // 480 frames at 48000 Hz give a 10 ms period. The wait ends early once stop_requested is
        // set.
        next = next_delivery(next, frames == 0 ? 0.01 : frames / rate);
        state.changed.wait_until(lock, next, [&] { return unit->stop_requested; });
        break;
      case Pacing::AsFastAsPossible:
        // Dropping the lock and yielding lets other threads take the mutex between back-to-back
        // deliveries.
        lock.unlock();
        std::this_thread::yield();
        lock.lock();
        next = std::chrono::steady_clock::now();
        break;
      case Pacing::OnDemand:
        next = std::chrono::steady_clock::now();
        break;
    }
  }
}

// Called from AudioUnitRender with the host mutex held. It writes the device's signal as 32-bit
// floats, starting at the unit's running frame position. While microphone access is not authorized
// it writes silence instead. The position advances either way, so a grant made mid-stream resumes
// the signal at the matching point.
OSStatus fill_render(UnitState& unit, UInt32 frames, AudioBufferList* data) {
  HostState& state = host();
  const AudioStreamBasicDescription format = delivered_format(unit, false);
  if (!is_f32(format)) return kAudioUnitErr_FormatNotSupported;
  // A format with zero channels is treated as one channel.
  const UInt32 channels = std::max<UInt32>(format.mChannelsPerFrame, 1);
  const bool interleaved = (format.mFormatFlags & kAudioFormatFlagIsNonInterleaved) == 0;
  const bool authorized = state.microphone_status == tessaro_platform::avfoundation::AVAuthorizationStatusAuthorized;
  const tessaro_platform::virtual_host::Signal& signal = unit.device->signal;
  AudioBuffer* buffers = data->mBuffers;
  // Frame f of this render is sample frame_position + f of the signal.
  const auto sample = [&](UInt32 frame, UInt32 channel) {
    return authorized ? signal.value(unit.frame_position + frame, channel, format.mSampleRate) : 0.0F;
  };
  if (interleaved) {
    // 256 stereo frames need 256 × 2 × 4 = 2048 bytes in the single buffer.
    const UInt32 bytes = frames * channels * 4;
    if (data->mNumberBuffers < 1 || buffers[0].mData == nullptr || buffers[0].mDataByteSize < bytes) {
      return kAudio_ParamError;
    }
    auto* out = static_cast<float*>(buffers[0].mData);
    for (UInt32 f = 0; f < frames; ++f) {
      for (UInt32 c = 0; c < channels; ++c) out[f * channels + c] = sample(f, c);
    }
    buffers[0].mNumberChannels = channels;
    // The render_bytes_short fault shrinks the reported size, clamped at zero: with 2048 bytes and
    // a fault of 100, the buffer claims 1948 bytes.
    buffers[0].mDataByteSize = bytes - std::min(bytes, unit.faults.render_bytes_short);
  } else {
    // Non-interleaved output needs exactly one buffer per channel, each with room for frames × 4
    // bytes.
    if (data->mNumberBuffers != channels) return kAudio_ParamError;
    for (UInt32 c = 0; c < channels; ++c) {
      if (buffers[c].mData == nullptr || buffers[c].mDataByteSize < frames * 4) return kAudio_ParamError;
    }
    for (UInt32 c = 0; c < channels; ++c) {
      auto* out = static_cast<float*>(buffers[c].mData);
      for (UInt32 f = 0; f < frames; ++f) out[f] = sample(f, c);
      buffers[c].mNumberChannels = 1;
      buffers[c].mDataByteSize = frames * 4;
    }
  }
  unit.frame_position += frames;
  return noErr;
}

}  // namespace

namespace tessaro_platform::detail {

// ---- Components and units

AudioComponent VirtualPlatform::AudioComponentFindNext(AudioComponent inComponent, const AudioComponentDescription* inDesc) {
  // Only a first lookup is answered, so iterating past a match yields nullptr. Only Apple output
  // units are found.
  if (inComponent != nullptr || inDesc == nullptr) return nullptr;
  if (inDesc->componentType != kAudioUnitType_Output || inDesc->componentManufacturer != kAudioUnitManufacturer_Apple) {
    return nullptr;
  }
  HostState& state = host();
  Lock lock(state.mutex);
  if (inDesc->componentSubType == kAudioUnitSubType_VoiceProcessingIO) {
    return state.voice_processing_faults.component_missing ? nullptr : &voice_processing_component;
  }
  if (inDesc->componentSubType == kAudioUnitSubType_HALOutput) {
    return state.hardware_faults.component_missing ? nullptr : &hardware_component;
  }
  return nullptr;
}

OSStatus VirtualPlatform::AudioComponentInstanceNew(AudioComponent inComponent, AudioComponentInstance* outInstance) {
  if (inComponent == nullptr || outInstance == nullptr) return kAudio_ParamError;
  HostState& state = host();
  Lock lock(state.mutex);
  const UnitKind kind = inComponent->kind;
  // The unit copies its kind's faults now, so later changes to the host's fault settings do not
  // reach units that already exist.
  const UnitFaults& faults = kind == UnitKind::VoiceProcessing ? state.voice_processing_faults : state.hardware_faults;
  if (faults.instance_status != noErr) return faults.instance_status;
  auto unit = std::make_unique<UnitState>();
  unit->record.id = state.next_unit++;
  unit->record.kind = kind;
  unit->faults = faults;
  log_call(*unit, "AudioComponentInstanceNew");
  *outInstance = reinterpret_cast<AudioComponentInstance>(unit.get());
  state.units.push_back(std::move(unit));
  return noErr;
}

OSStatus VirtualPlatform::AudioComponentInstanceDispose(AudioComponentInstance inInstance) {
  if (inInstance == nullptr) return kAudio_ParamError;
  HostState& state = host();
  Lock lock(state.mutex);
  UnitState* unit = state_of(inInstance);
  log_call(*unit, "AudioComponentInstanceDispose");
  // The I/O thread is ended before the unit is marked disposed.
  stop_unit_thread(lock, *unit);
  unit->record.disposed = true;
  unit->record.initialized = false;
  // A unit the host no longer lists is freed here; a listed one keeps its
  // record until the next reset, which frees it.
  std::erase_if(state.orphans, [unit](const std::unique_ptr<UnitState>& orphan) { return orphan.get() == unit; });
  state.changed.notify_all();
  return noErr;
}

OSStatus VirtualPlatform::AudioUnitInitialize(AudioUnit inUnit) {
  if (inUnit == nullptr) return kAudio_ParamError;
  HostState& state = host();
  Lock lock(state.mutex);
  UnitState& unit = *state_of(inUnit);
  log_call(unit, "AudioUnitInitialize");
  // An initialise fault is reported on every attempt, even for a unit that is already initialised.
  if (unit.faults.initialize_status != noErr) return unit.faults.initialize_status;
  // Initialising twice succeeds without rebinding; binding a different device needs an
  // uninitialise first.
  if (unit.record.initialized) return noErr;
  // The voice-processing unit always works on the default input device.
  std::optional<AudioObjectID> device_id = unit.record.kind == UnitKind::VoiceProcessing
                                               ? state.default_input
                                               : (unit.current_device ? unit.current_device : state.default_input);
  const tessaro_platform::virtual_host::InputDevice* device = device_id ? find_device(state, *device_id) : nullptr;
  if (device == nullptr) return kAudioHardwareBadDeviceError;
  // The device is copied, so later changes to the host's device list do not alter a bound unit's
  // format or buffer size.
  unit.device = *device;
  unit.record.device_id = device->id;
  unit.record.initialized = true;
  return noErr;
}

OSStatus VirtualPlatform::AudioUnitUninitialize(AudioUnit inUnit) {
  if (inUnit == nullptr) return kAudio_ParamError;
  HostState& state = host();
  Lock lock(state.mutex);
  UnitState& unit = *state_of(inUnit);
  log_call(unit, "AudioUnitUninitialize");
  // Only the flag is cleared. The bound device and any running I/O thread remain, so format reads
  // and renders still work afterwards.
  unit.record.initialized = false;
  return noErr;
}

OSStatus VirtualPlatform::AudioUnitSetProperty(AudioUnit inUnit, AudioUnitPropertyID inID, AudioUnitScope inScope,
                              AudioUnitElement inElement, const void* inData, UInt32 inDataSize) {
  if (inUnit == nullptr) return kAudio_ParamError;
  HostState& state = host();
  Lock lock(state.mutex);
  UnitState& unit = *state_of(inUnit);
  // Every write is logged with its raw bytes and resulting status, failed writes included. A null
  // pointer records an empty byte list.
  log_property_call(unit, "AudioUnitSetProperty", inID, inScope, inElement);
  const OSStatus status = write_property(unit, inID, inScope, inElement, inData, inDataSize);
  const auto* bytes = static_cast<const std::uint8_t*>(inData);
  unit.record.writes.push_back(tessaro_platform::virtual_host::PropertyWrite{
      inID, inScope, inElement,
      bytes == nullptr ? std::vector<std::uint8_t>{} : std::vector<std::uint8_t>(bytes, bytes + inDataSize), status});
  return status;
}

OSStatus VirtualPlatform::AudioUnitGetProperty(AudioUnit inUnit, AudioUnitPropertyID inID, AudioUnitScope inScope,
                              AudioUnitElement inElement, void* outData, UInt32* ioDataSize) {
  if (inUnit == nullptr || outData == nullptr || ioDataSize == nullptr) return kAudio_ParamError;
  HostState& state = host();
  Lock lock(state.mutex);
  UnitState& unit = *state_of(inUnit);
  log_property_call(unit, "AudioUnitGetProperty", inID, inScope, inElement);
  switch (inID) {
    case kAudioUnitProperty_StreamFormat: {
      if (inScope != kAudioUnitScope_Output || inElement != 1) return kAudioUnitErr_InvalidElement;
      if (*ioDataSize < sizeof(AudioStreamBasicDescription)) return kAudioUnitErr_InvalidPropertyValue;
      if (!unit.device) return kAudioUnitErr_Uninitialized;
      // format_reads counts every read that gets this far, including reads a fault fails. With
      // stream_format_reads_ok of 2 and a fault status set, reads 0 and 1 succeed and every read
      // from 2 on fails.
      const std::uint32_t read = unit.format_reads++;
      if (read >= unit.faults.stream_format_reads_ok && unit.faults.stream_format_status != noErr) {
        return unit.faults.stream_format_status;
      }
      const AudioStreamBasicDescription format = delivered_format(unit, read > 0);
      std::memcpy(outData, &format, sizeof format);
      *ioDataSize = sizeof format;
      return noErr;
    }
    case kAudioDevicePropertyBufferFrameSize: {
      if (*ioDataSize < sizeof(UInt32)) return kAudioUnitErr_InvalidPropertyValue;
      // The buffer-size fault is checked before the bound device, so it shows even on a unit that
      // was never initialised.
      if (unit.faults.buffer_frame_size_status != noErr) return unit.faults.buffer_frame_size_status;
      if (!unit.device) return kAudioUnitErr_Uninitialized;
      std::memcpy(outData, &unit.device->buffer_frames, sizeof(UInt32));
      *ioDataSize = sizeof(UInt32);
      return noErr;
    }
    default:
      return kAudioUnitErr_InvalidProperty;
  }
}

OSStatus VirtualPlatform::AudioUnitRender(AudioUnit inUnit, AudioUnitRenderActionFlags* ioActionFlags, const AudioTimeStamp* inTimeStamp,
                         UInt32 inOutputBusNumber, UInt32 inNumberFrames, AudioBufferList* ioData) {
  (void)ioActionFlags;
  (void)inTimeStamp;
  if (inUnit == nullptr || ioData == nullptr || inOutputBusNumber != 1) return kAudio_ParamError;
#if TESSARO_PLATFORM_RTSAN
  // The render this stands for is the platform's real-time call; the host
  // lock below is the stand-in's own, not the input callback's to answer for.
  const __rtsan::ScopedDisabler stand_in;
#endif
  HostState& state = host();
  Lock lock(state.mutex);
  UnitState& unit = *state_of(inUnit);
  // Rendering needs a started unit with a bound device. The render fault is checked only after
  // that.
  if (!unit.record.running || !unit.device) return kAudioUnitErr_CannotDoInCurrentContext;
  if (unit.faults.render_status != noErr) return unit.faults.render_status;
  return fill_render(unit, inNumberFrames, ioData);
}

OSStatus VirtualPlatform::AudioOutputUnitStart(AudioUnit ci) {
  if (ci == nullptr) return kAudio_ParamError;
  HostState& state = host();
  Lock lock(state.mutex);
  UnitState& unit = *state_of(ci);
  log_call(unit, "AudioOutputUnitStart");
  if (!unit.attached) return kAudioHardwareBadObjectError;
  if (!unit.record.initialized) return kAudioUnitErr_Uninitialized;
  const tessaro_platform::virtual_host::Action action = unit.faults.start;
  if (perform(lock, action)) return failure_status(action.status);
  // The unit is checked again after perform, which may have dropped the lock. An already running,
  // detached or disposed unit gets success without a second thread.
  if (unit.record.running || !unit.attached || unit.record.disposed) return noErr;
  unit.stop_requested = false;
  unit.record.running = true;
  // The thread gets the unit's address. The UnitState sits in a unique_ptr in the host's list, so
  // that address stays fixed.
  unit.io_thread = std::thread(run_io_thread, &unit);
  // Kept so that AudioOutputUnitStop can tell when it is called from the I/O thread itself.
  unit.io_thread_id = unit.io_thread.get_id();
  return noErr;
}

OSStatus VirtualPlatform::AudioOutputUnitStop(AudioUnit ci) {
  if (ci == nullptr) return kAudio_ParamError;
  HostState& state = host();
  Lock lock(state.mutex);
  UnitState& unit = *state_of(ci);
  log_call(unit, "AudioOutputUnitStop");
  // Stopping a stopped unit does nothing, whatever its stop would do.
  if (!unit.record.running) return noErr;
  // The I/O thread cannot wait for itself.
  if (std::this_thread::get_id() == unit.io_thread_id) {
    return kAudioUnitErr_CannotDoInCurrentContext;
  }
  const tessaro_platform::virtual_host::Action action = unit.faults.stop;
  // A failing stop action leaves the unit running with its thread intact.
  if (perform(lock, action)) return failure_status(action.status);
  stop_unit_thread(lock, unit);
  return noErr;
}

// ---- Audio objects

OSStatus VirtualPlatform::AudioObjectGetPropertyDataSize(AudioObjectID inObjectID, const AudioObjectPropertyAddress* inAddress,
                                        UInt32 inQualifierDataSize, const void* inQualifierData, UInt32* outDataSize) {
  (void)inQualifierDataSize;
  (void)inQualifierData;
  if (inAddress == nullptr || outDataSize == nullptr) return kAudio_ParamError;
  HostState& state = host();
  Lock lock(state.mutex);
  if (inObjectID == kAudioObjectSystemObject) {
    switch (inAddress->mSelector) {
      case kAudioHardwarePropertyDevices:
        if (!state.device_list_readable) return kAudioHardwareUnspecifiedError;
        *outDataSize = static_cast<UInt32>(state.devices.size() * sizeof(AudioObjectID));
        return noErr;
      case kAudioHardwarePropertyDefaultInputDevice:
        *outDataSize = sizeof(AudioObjectID);
        return noErr;
      default:
        return kAudioHardwareUnknownPropertyError;
    }
  }
  if (find_device(state, inObjectID) == nullptr) return kAudioHardwareBadObjectError;
  if (inAddress->mSelector == kAudioDevicePropertyDeviceNameCFString) {
    *outDataSize = sizeof(CFStringRef);
    return noErr;
  }
  return kAudioHardwareUnknownPropertyError;
}

OSStatus VirtualPlatform::AudioObjectGetPropertyData(AudioObjectID inObjectID, const AudioObjectPropertyAddress* inAddress,
                                    UInt32 inQualifierDataSize, const void* inQualifierData, UInt32* ioDataSize,
                                    void* outData) {
  (void)inQualifierDataSize;
  (void)inQualifierData;
  if (inAddress == nullptr || ioDataSize == nullptr || outData == nullptr) return kAudio_ParamError;
  HostState& state = host();
  Lock lock(state.mutex);
  if (inObjectID == kAudioObjectSystemObject) {
    switch (inAddress->mSelector) {
      case kAudioHardwarePropertyDevices: {
        if (!state.device_list_readable) return kAudioHardwareUnspecifiedError;
        // Copies as many ids as fit, in list order. A 10-byte buffer with three devices receives 2
        // ids, and its size is set to 8.
        const std::size_t count = std::min<std::size_t>(state.devices.size(), *ioDataSize / sizeof(AudioObjectID));
        auto* ids = static_cast<AudioObjectID*>(outData);
        for (std::size_t i = 0; i < count; ++i) ids[i] = state.devices[i].id;
        *ioDataSize = static_cast<UInt32>(count * sizeof(AudioObjectID));
        return noErr;
      }
      case kAudioHardwarePropertyDefaultInputDevice:
        if (*ioDataSize < sizeof(AudioObjectID)) return kAudioHardwareBadPropertySizeError;
        if (!state.default_input) return kAudioHardwareUnspecifiedError;
        std::memcpy(outData, &*state.default_input, sizeof(AudioObjectID));
        *ioDataSize = sizeof(AudioObjectID);
        return noErr;
      default:
        return kAudioHardwareUnknownPropertyError;
    }
  }
  const tessaro_platform::virtual_host::InputDevice* device = find_device(state, inObjectID);
  if (device == nullptr) return kAudioHardwareBadObjectError;
  if (inAddress->mSelector != kAudioDevicePropertyDeviceNameCFString) return kAudioHardwareUnknownPropertyError;
  if (*ioDataSize < sizeof(CFStringRef)) return kAudioHardwareBadPropertySizeError;
  if (!device->name) return kAudioHardwareUnspecifiedError;
  // Each read makes a new string object that holds a copy of the device's name.
  const CFStringRef name = new OpaqueCFString{*device->name};
  std::memcpy(outData, &name, sizeof name);
  *ioDataSize = sizeof name;
  return noErr;
}

}  // namespace tessaro_platform::detail
