/* The Core Audio, AudioToolbox and CoreFoundation calls the microphone source
 * makes, under the frameworks' names and with the property ids, scopes,
 * elements and values it relies on. A macOS build includes the frameworks
 * instead of this header; here the current host answers the calls (host.hpp).
 *
 * Only what the microphone source and its device listing use is declared.
 * The functions are linked into each module that calls them and stay hidden
 * there, so these framework names are never visible to other libraries. */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* AudioUnit statuses are negative and hardware statuses are positive four-character codes, so only
   a comparison with noErr tells success. */
typedef int32_t OSStatus;
typedef uint8_t Boolean;
typedef uint32_t UInt32;
typedef int32_t SInt32;
typedef uint64_t UInt64;
typedef double Float64;
typedef UInt32 OSType;

/* ---- Statuses ---------------------------------------------------------- */

enum {
  noErr = 0,
  kAudio_ParamError = -50,
  kAudioUnitErr_InvalidProperty = -10879,
  kAudioUnitErr_InvalidParameter = -10878,
  kAudioUnitErr_InvalidElement = -10877,
  kAudioUnitErr_NoConnection = -10876,
  kAudioUnitErr_FailedInitialization = -10875,
  kAudioUnitErr_FormatNotSupported = -10868,
  kAudioUnitErr_Uninitialized = -10867,
  kAudioUnitErr_InvalidScope = -10866,
  kAudioUnitErr_PropertyNotWritable = -10865,
  kAudioUnitErr_CannotDoInCurrentContext = -10863,
  kAudioUnitErr_InvalidPropertyValue = -10851,
  kAudioUnitErr_Initialized = -10849,
  kAudioHardwareNotRunningError = 0x73746f70,       /* 'stop' */
  kAudioHardwareUnspecifiedError = 0x77686174,      /* 'what' */
  kAudioHardwareUnknownPropertyError = 0x77686f3f,  /* 'who?' */
  kAudioHardwareBadPropertySizeError = 0x2173697a,  /* '!siz' */
  kAudioHardwareIllegalOperationError = 0x6e6f7065, /* 'nope' */
  kAudioHardwareBadObjectError = 0x216f626a,        /* '!obj' */
  kAudioHardwareBadDeviceError = 0x21646576,        /* '!dev' */
};

/* ---- CoreFoundation strings -------------------------------------------- */

typedef const void* CFTypeRef;
/* Opaque. A name string obtained from kAudioDevicePropertyDeviceNameCFString belongs to the caller
   and goes back through CFRelease. */
typedef const struct OpaqueCFString* CFStringRef;
typedef long CFIndex;
typedef UInt32 CFStringEncoding;

enum { kCFStringEncodingUTF8 = 0x08000100 };

void CFRelease(CFTypeRef object);
CFIndex CFStringGetLength(CFStringRef string);
/* The worst-case byte count for `length` UTF-16 units, not counting the terminating zero; the
   buffer_size passed to CFStringGetCString has to add one byte for it. */
CFIndex CFStringGetMaximumSizeForEncoding(CFIndex length, CFStringEncoding encoding);
/* Copies the string and a terminating zero into the buffer; false when it
 * does not fit or cannot be encoded. */
Boolean CFStringGetCString(CFStringRef string, char* buffer, CFIndex buffer_size,
                                                CFStringEncoding encoding);

/* ---- Audio data -------------------------------------------------------- */

typedef struct AudioStreamBasicDescription {
  /* Frames per second as a double, e.g. 48000.0. */
  Float64 mSampleRate;
  UInt32 mFormatID;
  UInt32 mFormatFlags;
  /* For linear PCM, one packet is one frame, so mFramesPerPacket is 1 and mBytesPerPacket equals
     mBytesPerFrame. */
  UInt32 mBytesPerPacket;
  UInt32 mFramesPerPacket;
  /* For packed interleaved stereo float this is 2 × 4 = 8. With kAudioFormatFlagIsNonInterleaved,
     each buffer holds one channel and this becomes 4. */
  UInt32 mBytesPerFrame;
  UInt32 mChannelsPerFrame;
  UInt32 mBitsPerChannel;
  UInt32 mReserved;
} AudioStreamBasicDescription;

enum {
  kAudioFormatLinearPCM = 0x6c70636d, /* 'lpcm' */
};

enum {
  /* Flags combine by OR: packed float is 1 | 8 = 9, and adding non-interleaved gives 41. Integer
     samples set IsSignedInteger (4) instead of IsFloat, and without IsBigEndian samples are
     little-endian. */
  kAudioFormatFlagIsFloat = 1u << 0,
  kAudioFormatFlagIsBigEndian = 1u << 1,
  kAudioFormatFlagIsSignedInteger = 1u << 2,
  kAudioFormatFlagIsPacked = 1u << 3,
  kAudioFormatFlagIsNonInterleaved = 1u << 5,
};

typedef struct AudioBuffer {
  UInt32 mNumberChannels;
  /* Counted in bytes, not frames: 512 frames of interleaved stereo float take 512 × 8 = 4096
     bytes. */
  UInt32 mDataByteSize;
  void* mData;
} AudioBuffer;

/* Variable length: mNumberBuffers entries follow in place. */
typedef struct AudioBufferList {
  UInt32 mNumberBuffers;
  /* Declared with one entry. A list of n buffers needs offsetof(AudioBufferList, mBuffers) + n ×
     sizeof(AudioBuffer) bytes, e.g. 8 + 2 × 16 = 40 for two buffers on a 64-bit build. */
  AudioBuffer mBuffers[1];
} AudioBufferList;

typedef struct AudioTimeStamp {
  Float64 mSampleTime;
  UInt64 mHostTime;
  Float64 mRateScalar;
  /* Says which fields hold values: mSampleTime only with kAudioTimeStampSampleTimeValid set,
     mHostTime only with kAudioTimeStampHostTimeValid. */
  UInt32 mFlags;
  UInt32 mReserved;
} AudioTimeStamp;

enum {
  kAudioTimeStampSampleTimeValid = 1u << 0,
  kAudioTimeStampHostTimeValid = 1u << 1,
};

/* ---- Audio components and units ---------------------------------------- */

typedef struct OpaqueAudioComponent* AudioComponent;
typedef struct OpaqueAudioComponentInstance* AudioComponentInstance;
/* The same handle as AudioComponentInstance, so a unit made by AudioComponentInstanceNew goes
   straight to the AudioUnit calls and finally to AudioComponentInstanceDispose. */
typedef AudioComponentInstance AudioUnit;

typedef struct AudioComponentDescription {
  OSType componentType;
  OSType componentSubType;
  OSType componentManufacturer;
  UInt32 componentFlags;
  UInt32 componentFlagsMask;
} AudioComponentDescription;

enum {
  kAudioUnitType_Output = 0x61756f75,             /* 'auou' */
  kAudioUnitSubType_HALOutput = 0x6168616c,       /* 'ahal' */
  kAudioUnitSubType_VoiceProcessingIO = 0x7670696f, /* 'vpio' */
  kAudioUnitManufacturer_Apple = 0x6170706c,      /* 'appl' */
};

typedef UInt32 AudioUnitPropertyID;
typedef UInt32 AudioUnitScope;
typedef UInt32 AudioUnitElement;
typedef UInt32 AudioUnitRenderActionFlags;

enum {
  kAudioUnitScope_Global = 0,
  kAudioUnitScope_Input = 1,
  kAudioUnitScope_Output = 2,
};

enum {
  kAudioUnitProperty_StreamFormat = 8,
  kAudioOutputUnitProperty_CurrentDevice = 2000,
  kAudioOutputUnitProperty_EnableIO = 2003,
  kAudioOutputUnitProperty_SetInputCallback = 2005,
  kAUVoiceIOProperty_BypassVoiceProcessing = 2100,
  kAUVoiceIOProperty_VoiceProcessingEnableAGC = 2101,
  kAUVoiceIOProperty_MuteOutput = 2104,
  kAUVoiceIOProperty_OtherAudioDuckingConfiguration = 2108,
};

typedef UInt32 AUVoiceIOOtherAudioDuckingLevel;
enum {
  kAUVoiceIOOtherAudioDuckingLevelDefault = 0,
  kAUVoiceIOOtherAudioDuckingLevelMin = 10,
  kAUVoiceIOOtherAudioDuckingLevelMid = 20,
  kAUVoiceIOOtherAudioDuckingLevelMax = 30,
};

/* 8 bytes: a Boolean padded to four, then the level. */
typedef struct AUVoiceIOOtherAudioDuckingConfiguration {
  Boolean mEnableAdvancedDucking;
  AUVoiceIOOtherAudioDuckingLevel mDuckingLevel;
} AUVoiceIOOtherAudioDuckingConfiguration;

/* inRefCon is the inputProcRefCon registered beside it in AURenderCallbackStruct through
   kAudioOutputUnitProperty_SetInputCallback; it is how the callback reaches its owner's state. */
typedef OSStatus (*AURenderCallback)(void* inRefCon, AudioUnitRenderActionFlags* ioActionFlags,
                                     const AudioTimeStamp* inTimeStamp, UInt32 inBusNumber,
                                     UInt32 inNumberFrames, AudioBufferList* ioData);

typedef struct AURenderCallbackStruct {
  AURenderCallback inputProc;
  void* inputProcRefCon;
} AURenderCallbackStruct;

/* Returns the next component after `inComponent` (null: the first) matching
 * the description, or null. */
AudioComponent AudioComponentFindNext(AudioComponent inComponent,
                                                           const AudioComponentDescription* inDesc);
OSStatus AudioComponentInstanceNew(AudioComponent inComponent,
                                                        AudioComponentInstance* outInstance);
OSStatus AudioComponentInstanceDispose(AudioComponentInstance inInstance);

OSStatus AudioUnitInitialize(AudioUnit inUnit);
OSStatus AudioUnitUninitialize(AudioUnit inUnit);
OSStatus AudioUnitSetProperty(AudioUnit inUnit, AudioUnitPropertyID inID,
                                                   AudioUnitScope inScope, AudioUnitElement inElement,
                                                   const void* inData, UInt32 inDataSize);
/* ioDataSize works both ways: it holds the capacity of outData on entry and the bytes written on
   return. */
OSStatus AudioUnitGetProperty(AudioUnit inUnit, AudioUnitPropertyID inID,
                                                   AudioUnitScope inScope, AudioUnitElement inElement,
                                                   void* outData, UInt32* ioDataSize);
/* The caller's AudioBufferList provides the buffers and their byte sizes for inNumberFrames
   frames. */
OSStatus AudioUnitRender(AudioUnit inUnit, AudioUnitRenderActionFlags* ioActionFlags,
                                              const AudioTimeStamp* inTimeStamp, UInt32 inOutputBusNumber,
                                              UInt32 inNumberFrames, AudioBufferList* ioData);
OSStatus AudioOutputUnitStart(AudioUnit ci);
OSStatus AudioOutputUnitStop(AudioUnit ci);

/* ---- Audio objects ----------------------------------------------------- */

typedef UInt32 AudioObjectID;
typedef UInt32 AudioObjectPropertySelector;
typedef UInt32 AudioObjectPropertyScope;
typedef UInt32 AudioObjectPropertyElement;

typedef struct AudioObjectPropertyAddress {
  AudioObjectPropertySelector mSelector;
  AudioObjectPropertyScope mScope;
  AudioObjectPropertyElement mElement;
} AudioObjectPropertyAddress;

enum {
  /* 0 names no object, as when there is no default input device. */
  kAudioObjectUnknown = 0,
  /* The object that system-wide properties such as the device list and the default input device
     are read from. */
  kAudioObjectSystemObject = 1,
};

enum {
  kAudioObjectPropertyScopeGlobal = 0x676c6f62, /* 'glob' */
  kAudioObjectPropertyScopeInput = 0x696e7074,  /* 'inpt' */
  kAudioObjectPropertyScopeOutput = 0x6f757470, /* 'outp' */
  kAudioObjectPropertyElementMain = 0,
};

enum {
  kAudioHardwarePropertyDevices = 0x64657623,             /* 'dev#' */
  kAudioHardwarePropertyDefaultInputDevice = 0x64496e20,  /* 'dIn ' */
  kAudioDevicePropertyDeviceNameCFString = 0x6c6e616d,    /* 'lnam' */
  kAudioDevicePropertyBufferFrameSize = 0x6673697a,       /* 'fsiz' */
};

/* Variable-length properties such as the device list take two calls: size first, then data. The
   count is the size divided by sizeof(AudioObjectID), e.g. 12 bytes means 3 devices. */
OSStatus AudioObjectGetPropertyDataSize(AudioObjectID inObjectID,
                                                             const AudioObjectPropertyAddress* inAddress,
                                                             UInt32 inQualifierDataSize,
                                                             const void* inQualifierData, UInt32* outDataSize);
OSStatus AudioObjectGetPropertyData(AudioObjectID inObjectID,
                                                         const AudioObjectPropertyAddress* inAddress,
                                                         UInt32 inQualifierDataSize, const void* inQualifierData,
                                                         UInt32* ioDataSize, void* outData);

#ifdef __cplusplus
}
#endif
