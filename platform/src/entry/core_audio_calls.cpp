// The Core Audio, AudioToolbox and CoreFoundation entry points the sources
// call. Linked into each module that calls them, with hidden visibility, so
// that these framework names never meet a library of the same names in the
// process; each forwards to the host that answers.
#include <cstring>

#include "tessaro_platform/core_audio.h"
#include "tessaro_platform/host.hpp"

using tessaro_platform::current_host;

extern "C" {

// ---- CoreFoundation: strings are the layer's own, whichever host made them

void CFRelease(CFTypeRef object) { delete static_cast<const OpaqueCFString*>(object); }

// A null string has length 0. A character of more than one UTF-8 byte counts once per byte.
CFIndex CFStringGetLength(CFStringRef string) {
  if (string == nullptr) return 0;
  // Counted in code units of the string's storage; UTF-8 bytes here.
  return static_cast<CFIndex>(string->text.size());
}

// Only UTF-8 is supported, and an unsupported encoding or a negative length gives -1. Otherwise
// each counted unit is allowed 3 bytes, so a length of 4 gives 12.
CFIndex CFStringGetMaximumSizeForEncoding(CFIndex length, CFStringEncoding encoding) {
  if (encoding != kCFStringEncodingUTF8 || length < 0) return -1;
  return length * 3;
}

// Returns 0 and writes nothing unless the buffer holds the text plus its terminator; a 5-byte text
// needs buffer_size of at least 6. On success it copies the bytes and the null.
Boolean CFStringGetCString(CFStringRef string, char* buffer, CFIndex buffer_size, CFStringEncoding encoding) {
  if (string == nullptr || buffer == nullptr || encoding != kCFStringEncodingUTF8) return 0;
  if (static_cast<std::size_t>(buffer_size) < string->text.size() + 1) return 0;
  std::memcpy(buffer, string->text.c_str(), string->text.size() + 1);
  return 1;
}

// ---- Components and units

AudioComponent AudioComponentFindNext(AudioComponent inComponent, const AudioComponentDescription* inDesc) {
  return current_host().AudioComponentFindNext(inComponent, inDesc);
}

// The live count is taken before the host creates the unit. select_host therefore cannot switch
// hosts between choosing this host and the unit's existence. A failed creation gives the count
// back.
OSStatus AudioComponentInstanceNew(AudioComponent inComponent, AudioComponentInstance* outInstance) {
  tessaro_platform::Host& host = tessaro_platform::acquire_host_for_object();
  const OSStatus status = host.AudioComponentInstanceNew(inComponent, outInstance);
  if (status != noErr) tessaro_platform::release_host_object();
  return status;
}

// A null instance is rejected before the host or the count is touched. Otherwise the count is
// given back whatever status the host returns.
OSStatus AudioComponentInstanceDispose(AudioComponentInstance inInstance) {
  if (inInstance == nullptr) return kAudio_ParamError;
  const OSStatus status = current_host().AudioComponentInstanceDispose(inInstance);
  tessaro_platform::release_host_object();
  return status;
}

// The unit calls use current_host(). While any unit is counted live, no switch is possible, so
// this is the host that made the unit.
OSStatus AudioUnitInitialize(AudioUnit inUnit) { return current_host().AudioUnitInitialize(inUnit); }

OSStatus AudioUnitUninitialize(AudioUnit inUnit) { return current_host().AudioUnitUninitialize(inUnit); }

OSStatus AudioUnitSetProperty(AudioUnit inUnit, AudioUnitPropertyID inID, AudioUnitScope inScope,
                              AudioUnitElement inElement, const void* inData, UInt32 inDataSize) {
  return current_host().AudioUnitSetProperty(inUnit, inID, inScope, inElement, inData, inDataSize);
}

OSStatus AudioUnitGetProperty(AudioUnit inUnit, AudioUnitPropertyID inID, AudioUnitScope inScope,
                              AudioUnitElement inElement, void* outData, UInt32* ioDataSize) {
  return current_host().AudioUnitGetProperty(inUnit, inID, inScope, inElement, outData, ioDataSize);
}

OSStatus AudioUnitRender(AudioUnit inUnit, AudioUnitRenderActionFlags* ioActionFlags, const AudioTimeStamp* inTimeStamp,
                         UInt32 inOutputBusNumber, UInt32 inNumberFrames, AudioBufferList* ioData) {
  return current_host().AudioUnitRender(inUnit, ioActionFlags, inTimeStamp, inOutputBusNumber, inNumberFrames, ioData);
}

OSStatus AudioOutputUnitStart(AudioUnit ci) { return current_host().AudioOutputUnitStart(ci); }

OSStatus AudioOutputUnitStop(AudioUnit ci) { return current_host().AudioOutputUnitStop(ci); }

// ---- Audio objects

OSStatus AudioObjectGetPropertyDataSize(AudioObjectID inObjectID, const AudioObjectPropertyAddress* inAddress,
                                        UInt32 inQualifierDataSize, const void* inQualifierData, UInt32* outDataSize) {
  return current_host().AudioObjectGetPropertyDataSize(inObjectID, inAddress, inQualifierDataSize, inQualifierData,
                                                       outDataSize);
}

OSStatus AudioObjectGetPropertyData(AudioObjectID inObjectID, const AudioObjectPropertyAddress* inAddress,
                                    UInt32 inQualifierDataSize, const void* inQualifierData, UInt32* ioDataSize,
                                    void* outData) {
  return current_host().AudioObjectGetPropertyData(inObjectID, inAddress, inQualifierDataSize, inQualifierData,
                                                   ioDataSize, outData);
}

}  // extern "C"
