// The microphone source against the virtual host: creation order and
// failures, capture through both callback variants, and the device listing.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "native_test_support.hpp"
#include "sources/microphone.hpp"

namespace {

using core_engine::sources::microphone::MicInfo;
using core_engine::sources::microphone::MicrophoneConfig;
using core_engine::sources::microphone::MicrophoneError;
using core_engine::sources::microphone::MicrophoneSource;
using native_test::host;
using native_test::RoutedStream;
namespace vh = native_test::vh;

// The device id that most tests install and make the default.
constexpr AudioObjectID MIC = 42;

// Builds a virtual input device with the given id and the name "Test Mic <id>". Every other field
// keeps the virtual host's defaults.
vh::InputDevice mic(AudioObjectID id = MIC) {
  vh::InputDevice device;
  device.id = id;
  device.name = "Test Mic " + std::to_string(id);
  return device;
}

// Each test gets a fresh `RoutedStream` whose pipeline the source takes. The fixture also provides
// helpers that install a device and read back the unit the host recorded.
class MicrophoneTest : public native_test::HostTest {
 protected:
  void SetUp() override {
    HostTest::SetUp();
    // Tests start authorized, so captured buffers carry the device signal. The permission test
    // below shows that a denied status yields zeros.
    host().set_microphone_status(tessaro_platform::avfoundation::AVAuthorizationStatusAuthorized);
  }

  // A device and its default status, then a source on it in device mode.
  core_engine::Result<MicrophoneSource, MicrophoneError> create_on(const vh::InputDevice& device, bool vpio = false) {
    // The device is registered before being made the default, so that the default refers to a
    // known device.
    host().set_input_device(device);
    host().set_default_input_device(device.id);
    // No explicit device id, so the source opens the default device set just above.
    return MicrophoneSource::create(stream.take_pipeline(), MicrophoneConfig{std::nullopt, vpio});
  }

  // The record of the most recently created unit. Tests read it after the source is gone to see
  // its whole call history.
  vh::UnitRecord last_unit() { return host().unit(host().last_unit().value()).value(); }

  // Owns the controller stream and its route. After `take_pipeline`, `pipeline_released` reports
  // whether the source gave the pipeline back.
  RoutedStream stream;
};

TEST_F(MicrophoneTest, HardwareUnitIsConfiguredInOrderAndReleasedInOrder) {
  {
    auto source = create_on(mic(), false);
    ASSERT_TRUE(source.ok()) << source.error().message();
    EXPECT_FALSE(last_unit().running);
  }
  const vh::UnitRecord unit = last_unit();
  EXPECT_EQ(unit.kind, vh::UnitKind::Hardware);
  EXPECT_EQ(unit.device_id, MIC);
  // In hardware mode the property writes come before `AudioUnitInitialize`. The stream-format
  // exchange and the final write come after it. Release issues `AudioOutputUnitStop` even though
  // this source never started, then uninitializes and disposes.
  const std::vector<std::string> expected{"AudioComponentInstanceNew",
                                          "AudioUnitSetProperty(2003,1,1)",
                                          "AudioUnitSetProperty(2003,2,0)",
                                          "AudioUnitSetProperty(2000,0,0)",
                                          "AudioUnitInitialize",
                                          "AudioUnitSetProperty(8,2,1)",
                                          "AudioUnitGetProperty(8,2,1)",
                                          "AudioUnitGetProperty(8,2,1)",
                                          "AudioUnitGetProperty('fsiz',0,0)",
                                          "AudioUnitSetProperty(2005,0,0)",
                                          "AudioOutputUnitStop",
                                          "AudioUnitUninitialize",
                                          "AudioComponentInstanceDispose"};
  EXPECT_EQ(unit.calls, expected);
  EXPECT_TRUE(unit.disposed);
  // Destroying the source returns the pipeline as well as disposing the unit.
  EXPECT_TRUE(stream.pipeline_released());

  // The device written, and the format asked for: 48 kHz mono packed float.
  AudioObjectID device = 0;
  // `writes` records only the set-property calls, so index 2 is the (2000,0,0) write and index 3
  // is the (8,2,1) write.
  std::memcpy(&device, unit.writes[2].data.data(), sizeof device);
  EXPECT_EQ(device, MIC);
  AudioStreamBasicDescription requested{};
  ASSERT_EQ(unit.writes[3].data.size(), sizeof requested);
  std::memcpy(&requested, unit.writes[3].data.data(), sizeof requested);
  EXPECT_EQ(requested.mSampleRate, 48000.0);
  EXPECT_EQ(requested.mFormatID, UInt32{kAudioFormatLinearPCM});
  EXPECT_EQ(requested.mFormatFlags, 9U);
  EXPECT_EQ(requested.mBytesPerPacket, 4U);
  EXPECT_EQ(requested.mFramesPerPacket, 1U);
  EXPECT_EQ(requested.mBytesPerFrame, 4U);
  EXPECT_EQ(requested.mChannelsPerFrame, 1U);
  EXPECT_EQ(requested.mBitsPerChannel, 32U);
  EXPECT_EQ(requested.mReserved, 0U);
}

// Unlike the hardware unit, this one is initialized straight after creation. It has no device
// write and instead takes the default device. The eight writes between the format write and the
// reads come in element 1 / element 0 pairs.
TEST_F(MicrophoneTest, VoiceProcessingUnitIsConfiguredInOrderAndIgnoresRefusedWrites) {
  auto source = create_on(mic(), true);
  ASSERT_TRUE(source.ok()) << source.error().message();
  const vh::UnitRecord unit = last_unit();
  EXPECT_EQ(unit.kind, vh::UnitKind::VoiceProcessing);
  EXPECT_EQ(unit.device_id, MIC);  // the default device
  const std::vector<std::string> expected{"AudioComponentInstanceNew",      "AudioUnitInitialize",
                                          "AudioUnitSetProperty(2003,1,1)", "AudioUnitSetProperty(2003,2,0)",
                                          "AudioUnitSetProperty(8,2,1)",    "AudioUnitSetProperty(2100,0,1)",
                                          "AudioUnitSetProperty(2100,0,0)", "AudioUnitSetProperty(2101,0,1)",
                                          "AudioUnitSetProperty(2101,0,0)", "AudioUnitSetProperty(2108,0,1)",
                                          "AudioUnitSetProperty(2108,0,0)", "AudioUnitSetProperty(2104,0,1)",
                                          "AudioUnitSetProperty(2104,0,0)", "AudioUnitGetProperty(8,2,1)",
                                          "AudioUnitGetProperty(8,2,1)",    "AudioUnitGetProperty('fsiz',0,0)",
                                          "AudioUnitSetProperty(2005,0,0)"};
  // Each property appears as a 1/0 element pair. The unit refuses element 1, and creation must not
  // treat that refusal as fatal.
  EXPECT_EQ(unit.calls, expected);
  // The unit refuses the element-1 writes of its global properties; creation
  // went on regardless.
  EXPECT_EQ(unit.writes[3].status, kAudioUnitErr_InvalidElement);
  // Every voice-processing property is written as 0 except the ducking
  // configuration: no advanced ducking, minimum level.
  for (std::size_t i = 3; i < 11; ++i) {
    // Indexes 3 to 10 are the eight paired writes that follow the format write at index 2.
    const vh::PropertyWrite& write = unit.writes[i];
    if (write.id == kAUVoiceIOProperty_OtherAudioDuckingConfiguration) {
      // The ducking configuration is eight bytes: a four-byte zero followed by a little-endian 10.
      EXPECT_EQ(write.data, (std::vector<std::uint8_t>{0, 0, 0, 0, 10, 0, 0, 0}));
    } else {
      EXPECT_EQ(write.data, (std::vector<std::uint8_t>{0, 0, 0, 0})) << write.id;
    }
  }
}

TEST_F(MicrophoneTest, VoiceProcessingSurvivesEveryPropertyWriteBeingRefused) {
  vh::UnitFaults faults;
  // Every property id that the voice-processing path writes is refused with not-writable.
  // Creation, start and a delivered buffer must still succeed.
  for (const AudioUnitPropertyID id : {2003U, 8U, 2100U, 2101U, 2104U, 2108U}) {
    faults.refused_writes.emplace_back(id, kAudioUnitErr_PropertyNotWritable);
  }
  host().set_unit_faults(vh::UnitKind::VoiceProcessing, faults);
  auto source = create_on(mic(), true);
  ASSERT_TRUE(source.ok()) << source.error().message();
  ASSERT_TRUE(source.value().start().ok());
  EXPECT_TRUE(host().deliver_unit_buffers(host().last_unit().value(), 1));
  // One default buffer is 480 mono frames. Duplicated into two channels, that makes 960 floats.
  EXPECT_EQ(stream.drain().size(), 960U);
}

// An explicit device id combined with voice processing fails as InvalidConfig before any unit
// exists. The pipeline handed in is still released.
TEST_F(MicrophoneTest, DeviceIdWithVoiceProcessingIsRefusedBeforeAnyUnit) {
  host().set_input_device(mic());
  auto source = MicrophoneSource::create(stream.take_pipeline(), MicrophoneConfig{MIC, true});
  ASSERT_FALSE(source.ok());
  EXPECT_EQ(source.error().kind, MicrophoneError::Kind::InvalidConfig);
  EXPECT_EQ(source.error().message(),
            "invalid microphone config: device_id is not supported when vpio_enabled=true; disable VPIO to select "
            "an explicit input device");
  EXPECT_TRUE(host().units().empty());
  EXPECT_TRUE(stream.pipeline_released());
}

// A device exists but none is the default. Hardware mode fails before creating a unit.
TEST_F(MicrophoneTest, NoDefaultInputDevice) {
  host().set_input_device(mic());
  auto source = MicrophoneSource::create(stream.take_pipeline(), MicrophoneConfig{std::nullopt, false});
  ASSERT_FALSE(source.ok());
  EXPECT_EQ(source.error().message(), "driver error: no default input device");
  EXPECT_TRUE(host().units().empty());
  EXPECT_TRUE(stream.pipeline_released());
}

// Device 7 is selected by id even though MIC is the default. Its ramp starting at 100 proves the
// audio came from it.
TEST_F(MicrophoneTest, SelectsTheDeviceById) {
  vh::InputDevice other = mic(7);
  other.signal = vh::Signal::ramp(100.0F, 1.0F);
  host().set_input_device(mic());
  host().set_input_device(other);
  host().set_default_input_device(MIC);
  auto source = MicrophoneSource::create(stream.take_pipeline(), MicrophoneConfig{7, false});
  ASSERT_TRUE(source.ok()) << source.error().message();
  EXPECT_EQ(last_unit().device_id, 7U);
  ASSERT_TRUE(source.value().start().ok());
  ASSERT_TRUE(host().deliver_unit_buffers(host().last_unit().value(), 1));
  const std::vector<float> captured = stream.drain();
  ASSERT_EQ(captured.size(), 960U);
  EXPECT_EQ(captured[0], 100.0F);
  // 480 frames of a ramp from 100 in steps of 1 end at 579. Index 959 is the second channel of
  // that last frame.
  EXPECT_EQ(captured[959], 579.0F);
}

// One creation failure: its name for the trace, the faults injected into the unit kind it uses,
// the device, the mode, and the exact error text expected.
struct CreationFailure {
  const char* name;
  vh::UnitFaults faults;
  vh::InputDevice device;
  bool vpio;
  std::string message;
};

// Faults that refuse writes to a single property id with the given status.
vh::UnitFaults refusing(AudioUnitPropertyID id, OSStatus status) {
  vh::UnitFaults faults;
  faults.refused_writes.emplace_back(id, status);
  return faults;
}

// Builds the table of creation failures. `add` copies the current `faults`, so `faults` is reset
// to `{}` between groups to stop earlier settings leaking into later cases.
std::vector<CreationFailure> creation_failures() {
  std::vector<CreationFailure> cases;
  const auto add = [&](const char* name, vh::UnitFaults faults, vh::InputDevice device, bool vpio,
                       std::string message) {
    cases.push_back(CreationFailure{name, std::move(faults), std::move(device), vpio, std::move(message)});
  };
  vh::UnitFaults faults;
  faults.component_missing = true;
  // With no matching component the same message appears in both modes.
  add("hardware component missing", faults, mic(), false, "driver error: No matching default audio unit found");
  add("voice component missing", faults, mic(), true, "driver error: No matching default audio unit found");
  faults = {};
  faults.instance_status = kAudioUnitErr_FailedInitialization;
  add("instance", faults, mic(), false, "driver error: Failed initialization");
  // A status with no known name is reported as "Core Audio status" followed by its number.
  add("enable input", refusing(2003, 1234), mic(), false, "driver error: Core Audio status 1234");
  add("current device", refusing(2000, kAudioHardwareBadDeviceError), mic(), false, "driver error: Bad audio device");
  faults = {};
  faults.initialize_status = kAudioUnitErr_FailedInitialization;
  add("hardware initialise", faults, mic(), false, "driver error: Failed initialization");
  add("voice initialise", faults, mic(), true, "driver error: Failed initialization");
  add("stream format write", refusing(8, kAudioUnitErr_FormatNotSupported), mic(), false,
      "driver error: Format not supported");
  faults = {};
  // Zero successful format reads fails the first one, the read-back. Allowing one success moves
  // the failure to the second read at callback installation.
  faults.stream_format_reads_ok = 0;
  faults.stream_format_status = kAudioUnitErr_InvalidProperty;
  add("format read-back", faults, mic(), true, "driver error: Invalid property");
  faults.stream_format_reads_ok = 1;
  add("format read at installation", faults, mic(), false, "driver error: Invalid property");
  faults = {};
  // Later reads report a non-interleaved layout, so the layout no longer matches the format read
  // earlier.
  faults.later_reads_interleaved = false;
  add("layout changed at installation", faults, mic(), false,
      "driver error: The given render callback buffer format does not match the `AudioUnit` `StreamFormat`");
  faults = {};
  faults.buffer_frame_size_status = kAudioHardwareUnknownPropertyError;
  add("buffer frame size", faults, mic(), true, "driver error: Unknown audio property");
  add("callback installation", refusing(2005, kAudioUnitErr_InvalidPropertyValue), mic(), false,
      "driver error: Invalid property value");

  // Returns a default test device with one change applied, so each case differs from `mic()` in a
  // single field.
  const auto device_with = [](auto change) {
    vh::InputDevice device = mic();
    change(device);
    return device;
  };
  using F = vh::SampleFormat;
  // Every integer input format is refused by name. 64-bit float fails differently, with Format not
  // supported.
  for (const auto& [format, text] :
       {std::pair{F::I8, "I8"}, std::pair{F::I16, "I16"}, std::pair{F::I24, "I24"}, std::pair{F::I32, "I32"}}) {
    add(text, {}, device_with([format = format](vh::InputDevice& d) { d.sample_format = format; }), false,
        std::string("driver error: unsupported input sample format from driver: ") + text);
  }
  add("voice i16", {}, device_with([](vh::InputDevice& d) { d.sample_format = F::I16; }), true,
      "driver error: unsupported input sample format from driver: I16");
  add("f64", {}, device_with([](vh::InputDevice& d) { d.sample_format = F::F64; }), false,
      "driver error: Format not supported");
  add("not packed", {}, device_with([](vh::InputDevice& d) { d.packed = false; }), false,
      "driver error: Format not supported");
  // Non-interleaved input is accepted only with one channel.
  add("non-interleaved stereo", {}, device_with([](vh::InputDevice& d) {
        d.interleaved = false;
        d.channels = 2;
      }),
      false, "driver error: In non-interleaved mode input only supports one channel");
  return cases;
}

// Each case resets the host and uses a fresh stream. Every unit created along the way must be
// disposed and the pipeline returned, however late the failure comes.
TEST_F(MicrophoneTest, CreationFailuresReleaseTheUnitAndThePipeline) {
  for (const CreationFailure& failure : creation_failures()) {
    SCOPED_TRACE(failure.name);
    host().reset();
    host().set_unit_faults(failure.vpio ? vh::UnitKind::VoiceProcessing : vh::UnitKind::Hardware, failure.faults);
    RoutedStream routed;
    host().set_input_device(failure.device);
    host().set_default_input_device(failure.device.id);
    auto source = MicrophoneSource::create(routed.take_pipeline(), MicrophoneConfig{std::nullopt, failure.vpio});
    ASSERT_FALSE(source.ok());
    EXPECT_EQ(source.error().kind, MicrophoneError::Kind::Driver);
    EXPECT_EQ(source.error().message(), failure.message);
    for (const vh::UnitRecord& unit : host().units()) EXPECT_TRUE(unit.disposed);
    EXPECT_TRUE(routed.pipeline_released());
  }
}

// The default config with no default device fails with Bad audio device. That differs from the
// message hardware mode gives in NoDefaultInputDevice.
TEST_F(MicrophoneTest, VoiceProcessingWithoutDefaultDeviceFailsAtInitialisation) {
  host().set_input_device(mic());
  auto source = MicrophoneSource::create(stream.take_pipeline(), MicrophoneConfig{});
  ASSERT_FALSE(source.ok());
  EXPECT_EQ(source.error().message(), "driver error: Bad audio device");
}

// Id 99 was never registered. A unit is created, device selection fails, and dispose is the last
// call the unit sees.
TEST_F(MicrophoneTest, UnknownDeviceIdFailsAtDeviceSelection) {
  auto source = MicrophoneSource::create(stream.take_pipeline(), MicrophoneConfig{99, false});
  ASSERT_FALSE(source.ok());
  EXPECT_EQ(source.error().message(), "driver error: Bad audio device");
  EXPECT_EQ(last_unit().calls.back(), "AudioComponentInstanceDispose");
}

// A zero sample rate passes the unit setup but fails when building the converter. It surfaces as
// the Converter kind, with the message starting with "converter error: ".
TEST_F(MicrophoneTest, ConverterFailureIsItsOwnKind) {
  vh::InputDevice device = mic();
  device.sample_rate = 0.0;
  auto source = create_on(device);
  ASSERT_FALSE(source.ok());
  EXPECT_EQ(source.error().kind, MicrophoneError::Kind::Converter);
  EXPECT_EQ(source.error().message().rfind("converter error: ", 0), 0U) << source.error().message();
  EXPECT_TRUE(last_unit().disposed);
}

TEST_F(MicrophoneTest, ReportedRateIsRoundedForTheConverter) {
  // The reported rate is rounded to the nearest integer, with halves rounding up. So 44100.5 gives
  // 44101 and 47999.5 gives 48000, while 48000.1 gives 48000.
  for (const auto& [reported, expected] : {std::pair{44100.5, 44101U}, std::pair{48000.1, 48000U},
                                           std::pair{47999.5, 48000U}, std::pair{44100.0, 44100U}}) {
    SCOPED_TRACE(reported);
    host().reset();
    RoutedStream routed;
    vh::InputDevice device = mic();
    device.sample_rate = reported;
    device.channels = 2;
    host().set_input_device(device);
    host().set_default_input_device(MIC);
    auto source = MicrophoneSource::create(routed.take_pipeline(), MicrophoneConfig{std::nullopt, false});
    ASSERT_TRUE(source.ok()) << source.error().message();
    EXPECT_EQ(source.value().input_format(),
              (core_engine::format::AudioFormat{expected, 2, core_engine::format::SampleFormat::F32}));
    // Whatever the device delivers, the source's output format is the master format.
    EXPECT_EQ(source.value().output_format(), core_engine::format::MASTER_FORMAT);
  }
}

struct CaptureCase {
  const char* name;
  std::uint32_t channels;
  bool interleaved;
  bool vpio;
};

// Capture is checked in four layouts. With on-demand pacing, buffers come only when
// `deliver_unit_buffers` asks for them, so the output can be compared exactly.
TEST_F(MicrophoneTest, CapturedAudioArrivesInTheRouteInMasterFormat) {
  for (const CaptureCase c :
       {CaptureCase{"mono", 1, true, false}, CaptureCase{"stereo", 2, true, false},
        CaptureCase{"non-interleaved mono", 1, false, false}, CaptureCase{"voice processing", 1, true, true}}) {
    SCOPED_TRACE(c.name);
    host().reset();
    host().set_pacing(vh::Pacing::OnDemand);
    // `reset` clears the authorization set in SetUp, so it is granted again.
    host().set_microphone_status(tessaro_platform::avfoundation::AVAuthorizationStatusAuthorized);
    RoutedStream routed;
    vh::InputDevice device = mic();
    device.channels = c.channels;
    device.interleaved = c.interleaved;
    device.buffer_frames = 256;
    // 512 labelled frames fill exactly two 256-frame buffers at the default rate, so no resampling
    // is involved.
    const std::vector<float> frames = native_test::labelled_frames(512, c.channels);
    device.signal = vh::Signal::given(frames, c.channels, false);
    host().set_input_device(device);
    host().set_default_input_device(MIC);
    auto source = MicrophoneSource::create(routed.take_pipeline(), MicrophoneConfig{std::nullopt, c.vpio});
    ASSERT_TRUE(source.ok()) << source.error().message();
    const vh::UnitId unit = host().last_unit().value();

    // Nothing before start, then exactly what was asked for.
    EXPECT_FALSE(host().wait_unit_buffers(unit, 1, std::chrono::milliseconds(20)));
    ASSERT_TRUE(source.value().start().ok());
    ASSERT_TRUE(host().deliver_unit_buffers(unit, 2));
    ASSERT_TRUE(source.value().stop().ok());
    // Mono input appears in both output channels. Stereo input passes through unchanged, as does
    // non-interleaved mono after duplication.
    const std::vector<float> expected = c.channels == 1 ? native_test::duplicated(frames) : frames;
    EXPECT_EQ(routed.drain(), expected);
    EXPECT_EQ(host().unit(unit)->failed_callbacks, 0U);
  }
}

// 441 frames at 44.1 kHz is 10 ms per buffer, so 20 buffers give 200 ms.
TEST_F(MicrophoneTest, ResamplesA44100HzDevice) {
  vh::InputDevice device = mic();
  device.sample_rate = 44100.0;
  device.buffer_frames = 441;
  device.signal = vh::Signal::sine(1000.0, 0.5F);
  auto source = create_on(device);
  ASSERT_TRUE(source.ok()) << source.error().message();
  ASSERT_TRUE(source.value().start().ok());
  ASSERT_TRUE(host().deliver_unit_buffers(host().last_unit().value(), 20));  // 200 ms
  const std::vector<float> captured = stream.drain();
  // 200 ms at 48 kHz, short of the resampler's start-up delay and whatever
  // is still buffered in it.
  EXPECT_GT(captured.size(), 2U * 8000U);
  // 200 ms at 48 kHz is 9600 stereo frames, or 19200 floats. The lower bound of 8000 frames allows
  // for the resampler's delay.
  EXPECT_LE(captured.size(), 2U * 9600U);
  float peak = 0.0F;
  for (std::size_t i = 0; i < captured.size(); i += 2) {
    // The mono device is duplicated, so each left sample must equal its right sample.
    EXPECT_EQ(captured[i], captured[i + 1]);
    peak = std::max(peak, std::abs(captured[i]));
  }
  EXPECT_NEAR(peak, 0.5F, 0.02F);
}

TEST_F(MicrophoneTest, CallbacksCountWhileTheResamplerFillsUp) {
  vh::InputDevice device = mic();
  device.sample_rate = 44100.0;
  // Two 256-frame buffers are 512 frames, below the 1024 frames needed before output. So nothing
  // is delivered, yet both callbacks count.
  device.buffer_frames = 256;  // the resampler gives nothing for the first 1024 frames
  auto source = create_on(device);
  ASSERT_TRUE(source.ok()) << source.error().message();
  ASSERT_TRUE(source.value().start().ok());
  ASSERT_TRUE(host().deliver_unit_buffers(host().last_unit().value(), 2));
  const auto stats = stream.controller().get_stats().at("s");
  EXPECT_EQ(stats.latency.count, 2U);
  EXPECT_EQ(stats.buffer_size, 0U);
  EXPECT_TRUE(stream.drain().empty());
}

// The first buffer holds frames 0 to 479 of the ramp. The device then switches to 256-frame
// buffers while the ramp continues, so the output is frames 0 to 735, each duplicated.
TEST_F(MicrophoneTest, FollowsAChangeOfBufferSize) {
  vh::InputDevice device = mic();
  device.signal = vh::Signal::ramp(0.0F, 1.0F);
  auto source = create_on(device);
  ASSERT_TRUE(source.ok());
  ASSERT_TRUE(source.value().start().ok());
  const vh::UnitId unit = host().last_unit().value();
  ASSERT_TRUE(host().deliver_unit_buffers(unit, 1));
  device.buffer_frames = 256;
  host().set_input_device(device);
  ASSERT_TRUE(host().deliver_unit_buffers(unit, 1));
  std::vector<float> ramp(480 + 256);
  for (std::size_t i = 0; i < ramp.size(); ++i) ramp[i] = static_cast<float>(i);
  EXPECT_EQ(stream.drain(), native_test::duplicated(ramp));
}

// Each failed render status is returned as the callback's status, and nothing reaches the stream.
TEST_F(MicrophoneTest, RenderFailureGoesBackToTheCallerAndDeliversNothing) {
  auto source = create_on(mic());
  ASSERT_TRUE(source.ok());
  const vh::UnitId unit = host().last_unit().value();
  vh::UnitFaults faults;
  faults.render_status = kAudioUnitErr_NoConnection;
  host().set_unit_faults(unit, faults);
  ASSERT_TRUE(source.value().start().ok());
  ASSERT_TRUE(host().deliver_unit_buffers(unit, 3));
  EXPECT_EQ(host().unit(unit)->failed_callbacks, 3U);
  EXPECT_EQ(host().unit(unit)->last_callback_status, kAudioUnitErr_NoConnection);
  EXPECT_TRUE(stream.drain().empty());
}

// A rendered buffer four bytes short of its expected size is discarded. The callback still reports
// success.
TEST_F(MicrophoneTest, ShortRenderedBufferIsDropped) {
  auto source = create_on(mic());
  ASSERT_TRUE(source.ok());
  const vh::UnitId unit = host().last_unit().value();
  vh::UnitFaults faults;
  faults.render_bytes_short = 4;
  host().set_unit_faults(unit, faults);
  ASSERT_TRUE(source.value().start().ok());
  ASSERT_TRUE(host().deliver_unit_buffers(unit, 2));
  EXPECT_EQ(host().unit(unit)->failed_callbacks, 0U);
  EXPECT_TRUE(stream.drain().empty());
}

TEST_F(MicrophoneTest, BufferTheConverterRefusesIsDroppedSilently) {
  // Three channels have no mapping to the master format.
  vh::InputDevice device = mic();
  // Creation succeeds with three channels, but the converter refuses every buffer. The callback
  // still reports success and the stream stays empty.
  device.channels = 3;
  auto source = create_on(device);
  ASSERT_TRUE(source.ok()) << source.error().message();
  ASSERT_TRUE(source.value().start().ok());
  const vh::UnitId unit = host().last_unit().value();
  ASSERT_TRUE(host().deliver_unit_buffers(unit, 2));
  EXPECT_EQ(host().unit(unit)->failed_callbacks, 0U);
  EXPECT_TRUE(stream.drain().empty());
}

TEST_F(MicrophoneTest, StartAndStopFailuresLeaveTheSourceUsable) {
  auto source = create_on(mic());
  ASSERT_TRUE(source.ok());
  const vh::UnitId unit = host().last_unit().value();
  vh::UnitFaults faults;
  // A failed start reports the named status and leaves the unit stopped, and a later start still
  // works.
  faults.start = vh::Action::fail_status(kAudioHardwareNotRunningError);
  host().set_unit_faults(unit, faults);
  auto started = source.value().start();
  ASSERT_FALSE(started.ok());
  EXPECT_EQ(started.error().message(), "driver error: Audio hardware not running");
  EXPECT_FALSE(host().unit(unit)->running);

  faults.start = {};
  // An unnamed stop status is reported by number. The unit keeps running.
  faults.stop = vh::Action::fail_status(4321);
  host().set_unit_faults(unit, faults);
  ASSERT_TRUE(source.value().start().ok());
  auto stopped = source.value().stop();
  ASSERT_FALSE(stopped.ok());
  EXPECT_EQ(stopped.error().message(), "driver error: Core Audio status 4321");
  // Still running: it keeps delivering until released.
  EXPECT_TRUE(host().deliver_unit_buffers(unit, 2));
}

TEST_F(MicrophoneTest, ReleasingAUnitThatFailedToStopEndsItsCallbacksFirst) {
  {
    auto source = create_on(mic());
    ASSERT_TRUE(source.ok());
    const vh::UnitId unit = host().last_unit().value();
    vh::UnitFaults faults;
    faults.stop = vh::Action::fail_status(kAudioHardwareIllegalOperationError);
    host().set_unit_faults(unit, faults);
    // With unpaced delivery, callbacks run continuously while the failing stop is attempted and
    // while the source is destroyed at the closing brace.
    host().set_pacing(vh::Pacing::AsFastAsPossible);
    ASSERT_TRUE(source.value().start().ok());
    ASSERT_TRUE(host().wait_unit_buffers(unit, 50, std::chrono::seconds(10)));
    ASSERT_FALSE(source.value().stop().ok());
  }
  // Destruction still leaves the unit disposed and stopped, and returns the pipeline.
  EXPECT_TRUE(last_unit().disposed);
  EXPECT_FALSE(last_unit().running);
  EXPECT_TRUE(stream.pipeline_released());
}

TEST_F(MicrophoneTest, StartThatHangsFinishesWhenReleased) {
  auto source = create_on(mic());
  ASSERT_TRUE(source.ok());
  vh::UnitFaults faults;
  // The start call blocks inside the host until `release_hangs`. It is run on its own thread, and
  // the test waits until the host reports one hanging operation before releasing it.
  faults.start = vh::Action::hang();
  host().set_unit_faults(host().last_unit().value(), faults);
  std::thread starter([&] { EXPECT_TRUE(source.value().start().ok()); });
  ASSERT_TRUE(host().wait_hanging_operations(1, std::chrono::seconds(10)));
  host().release_hangs();
  starter.join();
  EXPECT_TRUE(last_unit().running);
}

TEST_F(MicrophoneTest, WithoutPermissionTheDeviceDeliversSilence) {
  // With access denied, the virtual device renders zeros in place of its ramp. That gives 960 zero
  // floats for one buffer.
  host().set_microphone_status(tessaro_platform::avfoundation::AVAuthorizationStatusDenied);
  vh::InputDevice device = mic();
  device.signal = vh::Signal::ramp(1.0F, 1.0F);
  auto source = create_on(device);
  ASSERT_TRUE(source.ok());
  ASSERT_TRUE(source.value().start().ok());
  ASSERT_TRUE(host().deliver_unit_buffers(host().last_unit().value(), 1));
  EXPECT_EQ(stream.drain(), std::vector<float>(960, 0.0F));
}

TEST_F(MicrophoneTest, SourceMovesToAnotherThread) {
  auto created = create_on(mic());
  ASSERT_TRUE(created.ok());
  MicrophoneSource source = std::move(created).value();
  std::thread worker([&source] { EXPECT_TRUE(source.start().ok()); });
  worker.join();
  EXPECT_TRUE(host().deliver_unit_buffers(host().last_unit().value(), 1));
  // The source is moved into the lambda, so it is stopped and then destroyed on the stopper
  // thread. That disposes the unit there.
  std::thread stopper([moved = std::move(source)]() mutable { EXPECT_TRUE(moved.stop().ok()); });
  stopper.join();
  EXPECT_TRUE(last_unit().disposed);
}

TEST_F(MicrophoneTest, ListsEveryDeviceInOrder) {
  // A device with no name is listed as "Audio Device <id>".
  vh::InputDevice unnamed = mic(73);
  unnamed.name.reset();
  vh::InputDevice named = mic(5);
  // The literal is split after the hex escape because a `\x` escape would otherwise absorb the
  // following "f". The bytes must come back unchanged.
  named.name =
      "Micr\xC3\xB3"
      "fono USB";
  host().set_input_device(unnamed);
  host().set_input_device(named);
  host().set_default_input_device(5);
  auto listed = MicrophoneSource::list_mics();
  ASSERT_TRUE(listed.ok());
  // Devices are listed in the order they were registered, and only the default device is flagged.
  EXPECT_EQ(listed.value(), (std::vector<MicInfo>{{73, "Audio Device 73", false},
                                                  {5,
                                                   "Micr\xC3\xB3"
                                                   "fono USB",
                                                   true}}));

  // Without a readable default no device is marked.
  host().set_default_input_device(std::nullopt);
  EXPECT_EQ(MicrophoneSource::list_mics().value(), (std::vector<MicInfo>{{73, "Audio Device 73", false},
                                                                         {5,
                                                                          "Micr\xC3\xB3"
                                                                          "fono USB",
                                                                          false}}));

  // An unreadable list, or none at all, lists nothing.
  host().set_device_list_readable(false);
  // An unreadable device list still returns success, just with no entries, and so does a freshly
  // reset host with no devices.
  EXPECT_TRUE(MicrophoneSource::list_mics().value().empty());
  host().reset();
  EXPECT_TRUE(MicrophoneSource::list_mics().value().empty());
}

}  // namespace
