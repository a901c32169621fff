// Control of the virtual host: the in-process simulation that answers every
// platform call of this build. Tests (and, through a Python wrapper, users
// testing their own code) script devices, displays, applications, permission
// states and faults here, then watch what the sources did.
//
// The host starts empty, like a machine without audio hardware: no devices,
// no default input, no displays, no applications, no permission granted.
// Every call is thread-safe. Started units deliver from an I/O thread of the
// host, and every capture stream from a serial queue thread of its own, paced
// as set_pacing says.
//
// What the host models beyond the bare calls:
// - without microphone authorisation a unit delivers silence, as the platform
//   does;
// - without screen-recording permission a content fetch that would succeed
//   fails with SCREEN_RECORDING_DENIED;
// - a hung operation blocks its caller until release_hangs (or reset).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tessaro_platform/core_audio.h"
#include "tessaro_platform/export.h"
#include "tessaro_platform/screen_capture.hpp"

namespace tessaro_platform::virtual_host {

inline constexpr std::string_view SCREEN_RECORDING_DENIED =
    "The user has not allowed this application to record the screen";

// What a device or an application plays. Channel c of frame f is:
// Silence 0; Sine amplitude * sin(2 pi frequency f / rate) on every channel;
// Ramp start + step * f on every channel; Samples samples[f * channels + c mod
// channels] (interleaved), repeated when `loop`, else 0 after the end.
struct Signal {
  enum class Kind : std::uint8_t { Silence, Sine, Ramp, Samples };
  Kind kind = Kind::Silence;
  double frequency_hz = 440.0;
  float amplitude = 0.5F;
  float start = 0.0F;
  float step = 1.0F;
  std::vector<float> samples;
  std::uint32_t channels = 1;
  bool loop = true;

  static Signal silence() { return {}; }
  static Signal sine(double frequency_hz, float amplitude) {
    Signal s;
    s.kind = Kind::Sine;
    s.frequency_hz = frequency_hz;
    s.amplitude = amplitude;
    return s;
  }
  static Signal ramp(float start, float step) {
    Signal s;
    s.kind = Kind::Ramp;
    s.start = start;
    s.step = step;
    return s;
  }
  static Signal given(std::vector<float> interleaved, std::uint32_t channels, bool loop) {
    Signal s;
    s.kind = Kind::Samples;
    s.samples = std::move(interleaved);
    s.channels = channels == 0 ? 1 : channels;
    s.loop = loop;
    return s;
  }

  TESSARO_PLATFORM_API float value(std::uint64_t frame, std::uint32_t channel, double rate) const;
};

// The sample format a device delivers. Only F32 is captured; the others exist
// to exercise refusals (F64 is not among the formats a source recognises).
enum class SampleFormat : std::uint8_t { F32, F64, I8, I16, I24, I32 };

struct InputDevice {
  AudioObjectID id = 0;
  // Empty: reading the name fails.
  std::optional<std::string> name;
  double sample_rate = 48000.0;
  std::uint32_t channels = 1;
  SampleFormat sample_format = SampleFormat::F32;
  bool packed = true;
  bool interleaved = true;
  std::uint32_t buffer_frames = 480;
  // True: a unit bound to the device reports a written stream format (f32
  // packed only) instead of the device's own.
  bool adopts_requested_format = false;
  Signal signal;
};

// How a platform operation behaves. Succeed; Fail with a status (units) or a
// description (streams); Hang until release_hangs, then succeed; Delay by a
// given time, then succeed.
struct Action {
  enum class Kind : std::uint8_t { Succeed, Fail, Hang, Delay };
  Kind kind = Kind::Succeed;
  OSStatus status = noErr;
  std::string description;
  std::chrono::milliseconds delay{0};

  static Action succeed() { return {}; }
  static Action fail_status(OSStatus status) { return {Kind::Fail, status, {}, {}}; }
  static Action fail(std::string description) { return {Kind::Fail, noErr, std::move(description), {}}; }
  static Action hang() { return {Kind::Hang, noErr, {}, {}}; }
  static Action take(std::chrono::milliseconds delay) { return {Kind::Delay, noErr, {}, delay}; }
};

enum class UnitKind : std::uint8_t { VoiceProcessing, Hardware };

// Faults of an audio unit. A status of noErr means the call works.
struct UnitFaults {
  // AudioComponentFindNext finds no component of this kind.
  bool component_missing = false;
  OSStatus instance_status = noErr;
  OSStatus initialize_status = noErr;
  // Reads of the stream format fail with `stream_format_status` after this
  // many successful reads.
  std::uint32_t stream_format_reads_ok = UINT32_MAX;
  OSStatus stream_format_status = noErr;
  // From the second read of the stream format on, the unit reports this
  // interleaving instead of the device's.
  std::optional<bool> later_reads_interleaved;
  OSStatus buffer_frame_size_status = noErr;
  // Property writes the unit refuses, with the status it answers. Applies to
  // every scope and element of the property.
  std::vector<std::pair<AudioUnitPropertyID, OSStatus>> refused_writes;
  OSStatus render_status = noErr;
  // The rendered buffer reports this many bytes fewer than it filled.
  std::uint32_t render_bytes_short = 0;
  Action start;
  Action stop;
};

using UnitId = std::uint64_t;

struct PropertyWrite {
  AudioUnitPropertyID id = 0;
  AudioUnitScope scope = 0;
  AudioUnitElement element = 0;
  std::vector<std::uint8_t> data;
  OSStatus status = noErr;
};

// What happened to one unit, from AudioComponentInstanceNew on.
struct UnitRecord {
  UnitId id = 0;
  UnitKind kind = UnitKind::Hardware;
  // The device the unit captures, once initialised.
  std::optional<AudioObjectID> device_id;
  bool initialized = false;
  bool running = false;
  bool disposed = false;
  bool callback_installed = false;
  // Completed input callbacks, those that returned a failure, and the status
  // of the last one.
  std::uint64_t callbacks = 0;
  std::uint64_t failed_callbacks = 0;
  OSStatus last_callback_status = noErr;
  // Every call made on the unit except renders, in order, such as
  // "AudioUnitSetProperty(2003,1,1)" or "AudioUnitGetProperty('fsiz',0,0)".
  std::vector<std::string> calls;
  std::vector<PropertyWrite> writes;
};

struct VirtualDisplay {
  std::uint32_t id = 0;
  std::uint32_t width = 1920;
  std::uint32_t height = 1080;
};

struct Application {
  std::int32_t pid = 0;
  std::string name;
  std::string bundle_id;
  Signal signal;
  // Left out of a stream whose configuration excludes the current process.
  bool is_current_process = false;
};

// How the next content fetches are answered.
struct ContentFetch {
  enum class Kind : std::uint8_t { Succeed, Fail, NeverAnswer, AnswerWithNothing };
  Kind kind = Kind::Succeed;
  std::string description;

  static ContentFetch succeed() { return {}; }
  static ContentFetch fail(std::string description) { return {Kind::Fail, std::move(description)}; }
  static ContentFetch never_answer() { return {Kind::NeverAnswer, {}}; }
  static ContentFetch answer_with_nothing() { return {Kind::AnswerWithNothing, {}}; }
};

// One audio buffer of a delivered sample buffer. It carries the next
// max(1, number_channels) channels of the stream's signal, interleaved.
struct Plane {
  std::uint32_t number_channels = 1;
  // Frames fewer than the sample buffer's frame count.
  std::uint32_t frames_short = 0;
  // Null data, or zero bytes, as the platform sometimes delivers.
  bool null_data = false;
  bool zero_length = false;
  // Odd shapes a source must not read as f32: bytes beyond the samples, or
  // data at an address two bytes off alignment.
  std::uint32_t extra_bytes = 0;
  bool misaligned = false;
};

// The shape of the sample buffers a stream delivers.
struct TESSARO_PLATFORM_API SampleBufferLayout {
  screen_capture::OutputType type = screen_capture::OutputType::Audio;
  std::vector<Plane> planes{Plane{2}};
  std::uint32_t frames = 480;
  // False: the sample buffer has no audio buffer list.
  bool has_buffer_list = true;

  static SampleBufferLayout mono(std::uint32_t frames = 480);
  static SampleBufferLayout interleaved(std::uint32_t channels, std::uint32_t frames = 480);
  static SampleBufferLayout planar(std::uint32_t planes, std::uint32_t frames = 480);
  // Two mono planes, the second `shortfall` frames shorter.
  static SampleBufferLayout planar_unequal(std::uint32_t shortfall, std::uint32_t frames = 480);
  static SampleBufferLayout no_buffers();
  static SampleBufferLayout zero_length(std::uint32_t planes);
  static SampleBufferLayout screen();
  static SampleBufferLayout without_buffer_list();
};

struct StreamFaults {
  Action start;
  Action stop;
  // add_stream_output fails.
  bool refuse_output = false;
};

using StreamId = std::uint64_t;

struct StreamRecord {
  using FilterKind = screen_capture::FilterKind;
  enum class State : std::uint8_t { Created, Capturing, Stopped, StoppedWithError };
  StreamId id = 0;
  FilterKind filter = FilterKind::Display;
  std::uint32_t display_id = 0;
  std::vector<std::int32_t> application_pids;
  screen_capture::StreamConfiguration configuration;
  bool output_registered = false;
  screen_capture::OutputType output_type = screen_capture::OutputType::Audio;
  State state = State::Created;
  bool released = false;
  std::uint64_t buffers_delivered = 0;
};

enum class Pacing : std::uint8_t {
  // A buffer every buffer duration, as hardware would.
  RealTime,
  // Back to back.
  AsFastAsPossible,
  // Only buffers asked for with request_*_buffers.
  OnDemand,
};

// What a permission prompt does: stays open, or the user allows or denies.
enum class PromptAnswer : std::uint8_t { Unanswered, Allow, Deny };

// Called on the delivering thread around every input callback and every
// sample-buffer delivery to an output, so a test can observe the thread.
class TESSARO_PLATFORM_API DeliveryObserver {
 public:
  virtual ~DeliveryObserver();
  virtual void before_delivery() = 0;
  virtual void after_delivery() = 0;

 protected:
  DeliveryObserver() = default;
  DeliveryObserver(const DeliveryObserver&) = default;
  DeliveryObserver& operator=(const DeliveryObserver&) = default;
};

class TESSARO_PLATFORM_API VirtualHost {
 public:
  static VirtualHost& instance();

  // Back to the empty host. Hangs are released and delivery ends; units and
  // streams still held by their owners stay valid, cut off from the host.
  void reset();

  // ---- Input devices
  // Adds the device or replaces the one with its id; units bound to it see
  // the new settings from their next buffer.
  void set_input_device(InputDevice device);
  void remove_input_device(AudioObjectID id);
  void set_default_input_device(std::optional<AudioObjectID> id);
  // False: reading the device list fails.
  void set_device_list_readable(bool readable);

  // ---- Units
  // For units created from now on.
  void set_unit_faults(UnitKind kind, UnitFaults faults);
  // For one existing unit.
  void set_unit_faults(UnitId unit, UnitFaults faults);
  std::vector<UnitRecord> units() const;
  std::optional<UnitRecord> unit(UnitId unit) const;
  // The most recently created unit.
  std::optional<UnitId> last_unit() const;

  // ---- Displays and applications
  void add_display(VirtualDisplay display);
  void remove_display(std::uint32_t id);
  void add_application(Application application);
  void remove_application(std::int32_t pid);
  void set_content_fetch(ContentFetch fetch);
  std::uint64_t content_fetches() const;

  // ---- Capture streams
  // For streams created from now on.
  void set_sample_buffer_layout(SampleBufferLayout layout);
  void set_stream_faults(StreamFaults faults);
  // For one existing stream.
  void set_sample_buffer_layout(StreamId stream, SampleBufferLayout layout);
  void set_stream_faults(StreamId stream, StreamFaults faults);
  // The platform stops a capturing stream with an error: its delegate reports
  // it and no more buffers arrive.
  void fail_stream(StreamId stream, std::string description, std::int64_t code);
  std::vector<StreamRecord> streams() const;
  std::optional<StreamRecord> stream(StreamId stream) const;
  std::optional<StreamId> last_stream() const;

  // ---- Delivery
  void set_pacing(Pacing pacing);
  // On demand: asks for `count` more buffers; returns the total asked so far.
  std::uint64_t request_unit_buffers(UnitId unit, std::uint64_t count);
  std::uint64_t request_stream_buffers(StreamId stream, std::uint64_t count);
  // Waits until the unit or stream has delivered `total` buffers in all;
  // false when the timeout passes first.
  bool wait_unit_buffers(UnitId unit, std::uint64_t total, std::chrono::milliseconds timeout);
  bool wait_stream_buffers(StreamId stream, std::uint64_t total, std::chrono::milliseconds timeout);
  // Request, then wait: true when all `count` buffers were delivered.
  bool deliver_unit_buffers(UnitId unit, std::uint64_t count,
                            std::chrono::milliseconds timeout = std::chrono::seconds(10));
  bool deliver_stream_buffers(StreamId stream, std::uint64_t count,
                              std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // While enabled, every unit and stream notes the steady-clock time at which
  // each of its deliveries begins (before its callback or handler runs). Off
  // by default, so long runs keep flat memory.
  void set_delivery_log(bool enabled);
  std::vector<std::chrono::steady_clock::time_point> unit_delivery_times(UnitId unit) const;
  std::vector<std::chrono::steady_clock::time_point> stream_delivery_times(StreamId stream) const;
  // Not owned; null to remove. Set it while nothing is delivering.
  void set_delivery_observer(DeliveryObserver* observer);

  // ---- Hangs
  // Operations currently blocked by a Hang action.
  std::size_t hanging_operations() const;
  // Waits until at least `count` operations hang; false on timeout.
  bool wait_hanging_operations(std::size_t count, std::chrono::milliseconds timeout) const;
  // Lets every hung operation finish (successfully).
  void release_hangs();

  // ---- Permissions
  // The raw authorisation status of the microphone, an AVAuthorizationStatus
  // value or any other number.
  void set_microphone_status(long status);
  void set_audio_media_type_available(bool available);
  void set_microphone_prompt_answer(PromptAnswer answer);
  std::uint64_t microphone_requests() const;
  void set_screen_capture_allowed(bool allowed);
  void set_screen_capture_prompt_answer(PromptAnswer answer);
  std::uint64_t screen_capture_requests() const;

 private:
  VirtualHost() = default;
};

}  // namespace tessaro_platform::virtual_host
