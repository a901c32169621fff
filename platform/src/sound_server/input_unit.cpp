/*
 * Presents a sound server source as a Core Audio-style input unit. set_current_device and
 * initialize look the source up in a fresh snapshot; initialize records its index, name, rate and
 * channels, after which stream_format and buffer_frames can answer. start opens a float32 record
 * stream and waits for it to settle. on_read drains the stream on the loop thread, and deliver
 * calls the input callback once per piece, during which render copies that piece out. stop and
 * uninitialize close the stream, and the destructor stops it.
 */
#include "input_unit.hpp"

#include <algorithm>
#include <cstring>

#include "snapshot.hpp"

namespace tessaro_platform::sound_server {

namespace {

// About 10 ms pieces, as a hardware buffer would be.
std::uint32_t piece_frames(std::uint32_t rate) { return std::max<std::uint32_t>(rate / 100, 1); }

}  // namespace

InputUnit::~InputUnit() { (void)stop(); }

// Allowed only without voice processing and before initialize. The id must name a source in a
// fresh snapshot that is not a monitor. The choice is only recorded here; initialize acts on it.
OSStatus InputUnit::set_current_device(AudioObjectID device, std::string& failure) {
  if (voice_processing_) return kAudioUnitErr_InvalidProperty;
  if (source_index_) return kAudioUnitErr_Initialized;
  if (!connection_) connection_ = Connection::open("tessaro microphone", failure);
  if (!connection_) return kAudioHardwareNotRunningError;
  const std::optional<Snapshot> snapshot = fetch_snapshot(*connection_, failure);
  if (!snapshot) return kAudioHardwareNotRunningError;
  const SourceEntry* source = snapshot->source(device);
  if (source == nullptr || source->monitor) return kAudioHardwareBadDeviceError;
  current_device_ = device;
  return noErr;
}

// Returns at once when a source is already chosen. With voice processing, or with no chosen
// device, the snapshot's default microphone is used.
OSStatus InputUnit::initialize(std::string& failure) {
  if (source_index_) return noErr;
  if (!connection_) connection_ = Connection::open("tessaro microphone", failure);
  if (!connection_) return kAudioHardwareNotRunningError;
  const std::optional<Snapshot> snapshot = fetch_snapshot(*connection_, failure);
  if (!snapshot) return kAudioHardwareNotRunningError;
  // Voice processing works on the default source, where a server that
  // offers echo cancellation puts its cancelling source.
  const SourceEntry* source = !voice_processing_ && current_device_ ? snapshot->source(*current_device_)
                                                                    : snapshot->default_microphone();
  // Rejects monitors, and sources whose zero rate or channel count would make pieces or frames
  // empty.
  if (source == nullptr || source->monitor || source->rate == 0 || source->channels == 0) {
    return kAudioHardwareBadDeviceError;
  }
  source_index_ = source->index;
  source_name_ = source->name;
  rate_ = source->rate;
  channels_ = source->channels;
  // Holds one piece of silence, 480 frames × 2 channels at 48000 Hz, which on_read uses to fill
  // holes.
  silence_.assign(std::size_t{piece_frames(rate_)} * channels_, 0.0F);
  return noErr;
}

OSStatus InputUnit::uninitialize() {
  (void)stop();
  source_index_.reset();
  return noErr;
}

OSStatus InputUnit::set_input_callback(const AURenderCallbackStruct& callback) {
  callback_ = callback;
  return noErr;
}

// Interleaved, packed 32-bit float: stereo gives 8 bytes per frame and per packet, with one frame
// per packet.
OSStatus InputUnit::stream_format(AudioStreamBasicDescription& format) const {
  if (!source_index_) return kAudioUnitErr_Uninitialized;
  const UInt32 frame_bytes = channels_ * 4;
  format = AudioStreamBasicDescription{static_cast<Float64>(rate_),
                                       kAudioFormatLinearPCM,
                                       kAudioFormatFlagIsFloat | kAudioFormatFlagIsPacked,
                                       frame_bytes,
                                       1,
                                       frame_bytes,
                                       channels_,
                                       32,
                                       0};
  return noErr;
}

// Reports the piece size: 480 frames at 48000 Hz, 441 at 44100 Hz.
OSStatus InputUnit::buffer_frames(UInt32& frames) const {
  if (!source_index_) return kAudioUnitErr_Uninitialized;
  frames = piece_frames(rate_);
  return noErr;
}

// Requires initialize; a second start while a stream is open returns noErr. The loop lock is held
// for the whole setup, and the wait below gives up after SERVER_TIMEOUT.
OSStatus InputUnit::start(std::string& failure) {
  if (!source_index_ || !connection_) return kAudioUnitErr_Uninitialized;
  if (stream_ != nullptr) return noErr;
  const Libpulse& pa = connection_->pa();
  LoopLock lock(*connection_);
  if (!connection_->ready()) {
    failure = connection_->failure();
    return kAudioHardwareNotRunningError;
  }
  const pa_sample_spec spec{PA_SAMPLE_FLOAT32NE, rate_, static_cast<std::uint8_t>(channels_)};
  stream_ = pa.pa_stream_new(connection_->context(), "tessaro microphone", &spec, nullptr);
  if (stream_ == nullptr) {
    failure = connection_->failure();
    return kAudioHardwareUnspecifiedError;
  }
  pa.pa_stream_set_state_callback(
      stream_, [](pa_stream*, void* self) { static_cast<Connection*>(self)->signal(); }, connection_.get());
  pa.pa_stream_set_read_callback(stream_, &InputUnit::on_read, this);
  // Asks for one piece per fragment: 480 × 2 × 4 = 3840 bytes at 48000 Hz stereo.
  const std::uint32_t fragment = piece_frames(rate_) * channels_ * 4;
  const pa_buffer_attr attributes{UINT32_MAX, UINT32_MAX, UINT32_MAX, UINT32_MAX, fragment};
  // A chosen device stays chosen: when it goes away the stream ends rather
  // than moving to another source.
  const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY |
                                                    (voice_processing_ ? 0 : PA_STREAM_DONT_MOVE));
  if (pa.pa_stream_connect_record(stream_, source_name_.c_str(), &attributes, flags) < 0) {
    failure = connection_->failure();
    close_stream();
    return kAudioHardwareUnspecifiedError;
  }
  const bool ready = connection_->wait(
      [&] {
        const pa_stream_state_t state = pa.pa_stream_get_state(stream_);
        return state == PA_STREAM_READY || state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED;
      },
      std::chrono::duration_cast<std::chrono::milliseconds>(SERVER_TIMEOUT));
  // A failed or terminated stream, or a timeout, ends here. While the context is still connected,
  // the text names the source.
  if (!ready || pa.pa_stream_get_state(stream_) != PA_STREAM_READY) {
    failure = connection_->ready() ? "the sound server did not open a record stream on " + source_name_
                                   : connection_->failure();
    close_stream();
    return kAudioHardwareNotRunningError;
  }
  return noErr;
}

OSStatus InputUnit::stop() {
  if (stream_ == nullptr || !connection_) return noErr;
  // Once the lock is held no read callback runs, and none follows.
  LoopLock lock(*connection_);
  close_stream();
  return noErr;
}

// Clears both callbacks first so none reach this unit after close. Only a READY stream is
// disconnected before being unreferenced.
void InputUnit::close_stream() {
  const Libpulse& pa = connection_->pa();
  pa.pa_stream_set_read_callback(stream_, nullptr, nullptr);
  pa.pa_stream_set_state_callback(stream_, nullptr, nullptr);
  if (pa.pa_stream_get_state(stream_) == PA_STREAM_READY) pa.pa_stream_disconnect(stream_);
  pa.pa_stream_unref(stream_);
  stream_ = nullptr;
}

// Drains every available fragment, and each one is dropped after it is delivered.
void InputUnit::on_read(pa_stream* stream, std::size_t /*bytes*/, void* self) {
  auto& unit = *static_cast<InputUnit*>(self);
  const Libpulse& pa = unit.connection_->pa();
  const std::size_t frame_bytes = std::size_t{unit.channels_} * 4;
  const void* data = nullptr;
  std::size_t bytes = 0;
  while (pa.pa_stream_peek(stream, &data, &bytes) == 0 && bytes > 0) {
    const std::size_t frames = bytes / frame_bytes;
    if (data == nullptr) {
      // A hole: the server lost data here; deliver that much silence.
      for (std::size_t done = 0; done < frames;) {
        // Silence goes out in chunks no larger than silence_: a 700-frame hole at 48000 Hz is sent
        // as 480, then 220.
        const std::size_t piece = std::min(frames - done, unit.silence_.size() / unit.channels_);
        unit.deliver(unit.silence_.data(), piece);
        done += piece;
      }
    } else {
      unit.deliver(static_cast<const float*>(data), frames);
    }
    pa.pa_stream_drop(stream);
  }
}

// Splits frames into pieces of at most piece_frames: 1000 frames at 48000 Hz become calls of 480,
// 480 and 40. piece_ is set only during each callback, and sample_time_ grows by each piece so the
// timestamps stay continuous.
void InputUnit::deliver(const float* samples, std::size_t frames) {
  if (callback_.inputProc == nullptr) return;
  const std::size_t most = piece_frames(rate_);
  for (std::size_t offset = 0; offset < frames; offset += most) {
    piece_ = samples + offset * channels_;
    piece_frames_ = std::min(most, frames - offset);
    AudioUnitRenderActionFlags flags = 0;
    const AudioTimeStamp stamp{sample_time_, 0, 1.0, kAudioTimeStampSampleTimeValid, 0};
    callback_.inputProc(callback_.inputProcRefCon, &flags, &stamp, 1, static_cast<UInt32>(piece_frames_), nullptr);
    sample_time_ += static_cast<double>(piece_frames_);
  }
  piece_ = nullptr;
  piece_frames_ = 0;
}

// Works only from inside the input callback, for exactly the current piece's frame count, into a
// first buffer of enough bytes. It copies the interleaved piece and sets that buffer's channel
// count and size.
OSStatus InputUnit::render(UInt32 frames, AudioBufferList* data) {
  if (piece_ == nullptr) return kAudioUnitErr_CannotDoInCurrentContext;
  if (data == nullptr || data->mNumberBuffers < 1 || frames != piece_frames_) return kAudio_ParamError;
  AudioBuffer& buffer = data->mBuffers[0];
  const std::size_t bytes = std::size_t{frames} * channels_ * 4;
  if (buffer.mData == nullptr || buffer.mDataByteSize < bytes) return kAudio_ParamError;
  std::memcpy(buffer.mData, piece_, bytes);
  buffer.mNumberChannels = channels_;
  buffer.mDataByteSize = static_cast<UInt32>(bytes);
  return noErr;
}

}  // namespace tessaro_platform::sound_server
