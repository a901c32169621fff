/*
 * Mixes the audio of the playback streams the filter selects and hands it to the output in 10 ms
 * periods, paced by a timer on the connection's loop. start_capture subscribes to sink-input,
 * client and sink events, and each event calls reconcile; reconcile requests a snapshot, and apply
 * opens a Monitor for each wanted playback and closes those that are gone or no longer wanted.
 * Each Monitor connects a context of its own; once that context is ready it records the sink's
 * monitor source, limited to one sink input, and its read callback pushes frames into the
 * monitor's ring. on_tick works out how many frames are due from the real-time clock, and
 * emit_period sums each primed monitor's ring into mix_ and passes it to the output. State is
 * touched on the loop thread or under LoopLock, and both stop_capture and a failure of the main
 * context end in halt.
 */
#include "capture_stream.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>

namespace tessaro_platform::sound_server {

namespace {

// A hundred periods per second gives 10 ms periods: 480 frames each at 48000 Hz.
constexpr std::uint32_t PERIODS_PER_SECOND = 100;
// Each monitor's data waits this long before it joins the mix, so that the
// server's uneven blocks never leave it short. It starts small and doubles
// each time the monitor runs dry, up to the most: a server that delivers in
// 10 ms blocks costs 20 ms, one with 1024-frame quanta settles higher.
constexpr std::uint32_t FIRST_PREBUFFER_MS = 20;
// At 48000 Hz the prebuffer starts at 960 frames and doubles through 1920 and 3840 to a ceiling of
// 7680.
constexpr std::uint32_t MOST_PREBUFFER_MS = 160;
// Beyond this a monitor has fallen behind the clock: it drops back to the
// prebuffer rather than delaying its audio further. Generous, because a
// monitor may see a stream's audio when the player writes it, ahead of its
// playback (PipeWire does, for players that write far ahead).
constexpr std::uint32_t MOST_BUFFERED_MS = 3000;
// Ring capacity: at 48000 Hz stereo a monitor holds 192000 frames, or 384000 floats. That leaves
// room above MOST_BUFFERED_MS before push has to overwrite.
constexpr std::uint32_t RING_SECONDS = 4;
// A loop thread that wakes late makes up at most this many periods at once;
// earlier ones are skipped, as a device would.
constexpr std::uint64_t MOST_CATCH_UP_PERIODS = 10;

}  // namespace

// One playback stream's monitor and the audio it delivered, kept in a fixed
// ring so that reading allocates nothing.
struct CaptureStream::Monitor {
  // Supplies the channel count, rate and connection to every member below, so it is set before the
  // monitor is used.
  CaptureStream* owner = nullptr;
  // The sink input index this monitor records; apply matches snapshot entries against it.
  std::uint32_t playback = 0;
  std::string source;
  pa_context* context = nullptr;
  pa_stream* stream = nullptr;
  // Interleaved frames: head is the slot of the oldest frame and frames is how many are held, so
  // the newest frame sits at (head + frames - 1) modulo capacity.
  std::vector<float> ring;
  std::size_t head = 0;
  std::size_t frames = 0;
  // Only a primed monitor adds to the mix; an unprimed one must first gather prebuffer frames.
  bool primed = false;
  std::size_t prebuffer = 0;

  std::size_t capacity_frames() const { return ring.size() / owner->channels_; }

  // Appends count frames. When the ring is full, the oldest frame is dropped first, so the newest
  // audio always fits. A null samples pointer, which the stream gives for a hole, writes silence
  // instead.
  void push(const float* samples, std::size_t count) {
    const std::size_t channels = owner->channels_;
    for (std::size_t f = 0; f < count; ++f) {
      if (frames == capacity_frames()) {
        head = (head + 1) % capacity_frames();
        --frames;
      }
      const std::size_t slot = (head + frames) % capacity_frames();
      if (samples != nullptr) {
        std::memcpy(&ring[slot * channels], samples + f * channels, channels * sizeof(float));
      } else {
        std::fill_n(&ring[slot * channels], channels, 0.0F);
      }
      ++frames;
    }
  }

  // Adds count frames, oldest first, into an interleaved mix and consumes them. count must not
  // exceed frames; emit_period guarantees this by taking the smaller of frames and one period.
  void add_into(float* mix, std::size_t count) {
    const std::size_t channels = owner->channels_;
    for (std::size_t f = 0; f < count; ++f) {
      const float* frame = &ring[((head + f) % capacity_frames()) * channels];
      for (std::size_t c = 0; c < channels; ++c) mix[f * channels + c] += frame[c];
    }
    head = (head + count) % capacity_frames();
    frames -= count;
  }

  void on_context_state();

  // Discards the count oldest frames; callers keep count no greater than frames.
  void drop(std::size_t count) {
    head = (head + count) % capacity_frames();
    frames -= count;
  }
};

// Defaults to 48000 Hz and 2 channels. The channel count and the period are clamped to at least 1,
// so ring indexing never divides by zero.
CaptureStream::CaptureStream(screen_capture::ContentFilter::Native filter,
                             screen_capture::StreamConfiguration configuration)
    : filter_(std::move(filter)),
      rate_(configuration.sample_rate.value_or(48000)),
      channels_(std::max<std::uint32_t>(configuration.channel_count.value_or(2), 1)),
      period_frames_(std::max<std::uint32_t>(rate_ / PERIODS_PER_SECOND, 1)),
      own_pid_(static_cast<std::int32_t>(getpid())),
      excludes_own_audio_(configuration.excludes_current_process_audio.value_or(false)),
      block_(std::make_shared<int>(0)) {
  // mix_ holds one interleaved period, and mix_buffer_ captures its data pointer here. mix_ is
  // therefore never resized after construction.
  mix_.assign(std::size_t{period_frames_} * channels_, 0.0F);
  mix_buffer_ = AudioBuffer{channels_, static_cast<UInt32>(mix_.size() * sizeof(float)), mix_.data()};
}

// stop_capture runs first, under the loop lock, so no callback is using the monitors. The
// connection reference is then dropped before the output it might call.
CaptureStream::~CaptureStream() {
  (void)stop_capture();
  connection_.reset();
  output_.reset();
}

// Takes one output, and only while not capturing; a second call returns false and keeps the first
// output.
bool CaptureStream::add_stream_output(std::unique_ptr<screen_capture::StreamOutput> output,
                                      screen_capture::OutputType type) {
  if (output_ || capturing_) return false;
  output_ = std::move(output);
  output_type_ = type;
  return true;
}

// Opens the connection on first use and reuses it on later starts. Under the loop lock it installs
// the state listener, subscribes to events and arms the clock one period after now. It then runs a
// first reconcile, so playbacks that already exist are picked up without waiting for an event.
std::optional<std::string> CaptureStream::start_capture() {
  if (capturing_) return "Failed to start capture: The stream is already capturing";
  std::string failure;
  if (!connection_) connection_ = Connection::open("tessaro capture", failure);
  if (!connection_) return "Failed to start capture: " + failure;
  const Libpulse& pa = connection_->pa();
  LoopLock lock(*connection_);
  if (!connection_->ready()) return "Failed to start capture: " + connection_->failure();
  connection_->set_state_listener([this] { on_context_state(); });
  pa.pa_context_set_subscribe_callback(
      connection_->context(),
      [](pa_context*, pa_subscription_event_type_t, std::uint32_t, void* self) {
        // Every subscribed event, whatever its kind or index, triggers a full reconcile.
        static_cast<CaptureStream*>(self)->reconcile();
      },
      this);
  pa_operation* subscribed = pa.pa_context_subscribe(
      connection_->context(),
      static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SINK_INPUT | PA_SUBSCRIPTION_MASK_CLIENT |
                                          PA_SUBSCRIPTION_MASK_SINK),
      nullptr, nullptr);
  // A failed subscribe returns before capturing_ is set or the clock is armed.
  if (subscribed == nullptr) return "Failed to start capture: " + connection_->failure();
  pa.pa_operation_unref(subscribed);
  capturing_ = true;
  // started_us_ and emitted_frames_ act as the clock. on_tick derives the due frames from the time
  // since start, so late wake-ups do not accumulate drift.
  started_us_ = pa.pa_rtclock_now();
  emitted_frames_ = 0;
  clock_ = pa.pa_context_rttime_new(
      connection_->context(), started_us_ + 1000000U / PERIODS_PER_SECOND,
      [](pa_mainloop_api*, pa_time_event*, const struct timeval*, void* self) {
        static_cast<CaptureStream*>(self)->on_tick();
      },
      this);
  reconcile();
  return std::nullopt;
}

// Returns nullopt even when nothing was capturing. halt frees the clock and the monitors; the
// unsubscribe is sent only while the context is still connected.
std::optional<std::string> CaptureStream::stop_capture() {
  if (!connection_) return std::nullopt;
  // With the loop locked no delivery is in flight, and none follows.
  LoopLock lock(*connection_);
  halt();
  if (connection_->ready()) {
    pa_operation* unsubscribed =
        connection_->pa().pa_context_subscribe(connection_->context(), PA_SUBSCRIPTION_MASK_NULL, nullptr, nullptr);
    if (unsubscribed != nullptr) connection_->pa().pa_operation_unref(unsubscribed);
  }
  return std::nullopt;
}

// Called from stop_capture under the lock and from on_context_state on the loop thread; capturing_
// is cleared first so pending callbacks see it as stopped.
void CaptureStream::halt() {
  capturing_ = false;
  if (clock_ != nullptr) {
    connection_->api()->time_free(clock_);
    clock_ = nullptr;
  }
  for (const std::unique_ptr<Monitor>& monitor : monitors_) close_monitor(*monitor);
  monitors_.clear();
}

// Own-process audio is excluded first when asked. A display filter takes every playback on the
// sink whose index equals display_id. Otherwise the playback's pid must be in the filter's list,
// so an entry without a pid is never wanted.
bool CaptureStream::wanted(const PlaybackEntry& playback) const {
  if (excludes_own_audio_ && playback.pid == own_pid_) return false;
  if (filter_.kind == screen_capture::FilterKind::Display) return playback.sink == filter_.display_id;
  return playback.pid && std::find(filter_.pids.begin(), filter_.pids.end(), *playback.pid) != filter_.pids.end();
}

// At most one snapshot request is in flight. However many events arrive meanwhile, they set
// reconcile_again_ and cause exactly one more round afterwards.
void CaptureStream::reconcile() {
  if (!capturing_) return;
  // Events come in bursts; one round at a time, and one more after it.
  if (reconciling_) {
    reconcile_again_ = true;
    return;
  }
  reconciling_ = true;
  request_snapshot(*connection_, [this](std::optional<Snapshot> snapshot) {
    reconciling_ = false;
    // Capture may have stopped while the request was pending; nothing is applied then and no
    // further round starts.
    if (!capturing_) return;
    if (snapshot) apply(*snapshot);
    if (reconcile_again_) {
      reconcile_again_ = false;
      reconcile();
    }
  });
}

// Works in two passes. The first closes monitors whose playback is missing from the snapshot or no
// longer wanted. The second opens one for each wanted playback that has no monitor and whose sink
// the snapshot lists.
void CaptureStream::apply(const Snapshot& snapshot) {
  std::erase_if(monitors_, [&](const std::unique_ptr<Monitor>& monitor) {
    const bool keep = std::any_of(snapshot.playbacks.begin(), snapshot.playbacks.end(), [&](const PlaybackEntry& p) {
      return p.index == monitor->playback && wanted(p);
    });
    if (!keep) close_monitor(*monitor);
    return !keep;
  });
  for (const PlaybackEntry& playback : snapshot.playbacks) {
    if (!wanted(playback)) continue;
    const bool monitored = std::any_of(monitors_.begin(), monitors_.end(), [&](const std::unique_ptr<Monitor>& m) {
      return m->playback == playback.index;
    });
    const SinkEntry* sink = snapshot.sink(playback.sink);
    // A playback whose sink is absent gets no monitor now; a later reconcile can open one.
    if (!monitored && sink != nullptr) open_monitor(playback, sink->monitor_source_name);
  }
}

// A monitor is kept only once its context has started connecting. The record stream is created
// later, in on_context_state, when that context becomes ready.
void CaptureStream::open_monitor(const PlaybackEntry& playback, const std::string& monitor_source) {
  const Libpulse& pa = connection_->pa();
  auto monitor = std::make_unique<Monitor>();
  monitor->owner = this;
  monitor->playback = playback.index;
  monitor->source = monitor_source;
  // 960 frames at 48000 Hz.
  monitor->prebuffer = std::size_t{rate_} * FIRST_PREBUFFER_MS / 1000;
  monitor->ring.assign(std::size_t{rate_} * RING_SECONDS * channels_, 0.0F);
  // A context of its own on the same loop: PipeWire delivers a second
  // monitor stream of one context late and in bursts.
  monitor->context = pa.pa_context_new_with_proplist(connection_->api(), "tessaro capture", nullptr);
  if (monitor->context == nullptr) return;
  pa.pa_context_set_state_callback(
      monitor->context, [](pa_context*, void* self) { static_cast<Monitor*>(self)->on_context_state(); },
      monitor.get());
  if (pa.pa_context_connect(monitor->context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
    close_monitor(*monitor);
    return;
  }
  monitors_.push_back(std::move(monitor));
}

// Runs on every state change of the monitor's own context. It acts only on the first READY,
// because a stream that is already set stops any second one.
void CaptureStream::Monitor::on_context_state() {
  const Libpulse& pa = owner->connection_->pa();
  if (pa.pa_context_get_state(context) != PA_CONTEXT_READY || stream != nullptr) return;
  const pa_sample_spec spec{PA_SAMPLE_FLOAT32NE, owner->rate_, static_cast<std::uint8_t>(owner->channels_)};
  stream = pa.pa_stream_new(context, "tessaro capture", &spec, nullptr);
  if (stream == nullptr) return;
  // Limits the monitor source to this one sink input instead of the sink's whole output.
  pa.pa_stream_set_monitor_stream(stream, playback);
  pa.pa_stream_set_read_callback(
      stream,
      [](pa_stream* s, std::size_t, void* self) {
        auto& m = *static_cast<Monitor*>(self);
        const Libpulse& lib = m.owner->connection_->pa();
        const std::size_t frame_bytes = std::size_t{m.owner->channels_} * sizeof(float);
        const void* data = nullptr;
        std::size_t bytes = 0;
        // Drains every fragment that is available, with a drop after each peek. bytes divided by
        // frame_bytes truncates any partial frame.
        while (lib.pa_stream_peek(s, &data, &bytes) == 0 && bytes > 0) {
          m.push(static_cast<const float*>(data), bytes / frame_bytes);
          lib.pa_stream_drop(s);
        }
      },
      this);
  // Asks for one period per fragment, 480 × 2 × 4 = 3840 bytes at 48000 Hz stereo, and leaves the
  // other attributes to the server. DONT_MOVE keeps the stream on this sink's monitor.
  const std::uint32_t fragment =
      owner->period_frames_ * owner->channels_ * static_cast<std::uint32_t>(sizeof(float));
  const pa_buffer_attr attributes{UINT32_MAX, UINT32_MAX, UINT32_MAX, UINT32_MAX, fragment};
  (void)pa.pa_stream_connect_record(stream, source.c_str(), &attributes,
                                    static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE));
}

// Clears the callbacks before disconnecting so nothing reaches a monitor being destroyed.
// Disconnect is attempted only from the CREATING or READY state.
void CaptureStream::close_monitor(Monitor& monitor) {
  const Libpulse& pa = connection_->pa();
  if (monitor.stream != nullptr) {
    pa.pa_stream_set_read_callback(monitor.stream, nullptr, nullptr);
    const pa_stream_state_t state = pa.pa_stream_get_state(monitor.stream);
    if (state == PA_STREAM_READY || state == PA_STREAM_CREATING) pa.pa_stream_disconnect(monitor.stream);
    pa.pa_stream_unref(monitor.stream);
    monitor.stream = nullptr;
  }
  if (monitor.context != nullptr) {
    pa.pa_context_set_state_callback(monitor.context, nullptr, nullptr);
    pa.pa_context_disconnect(monitor.context);
    pa.pa_context_unref(monitor.context);
    monitor.context = nullptr;
  }
}

// At 48000 Hz, 25 ms after start gives due = 1200. With nothing emitted yet, two periods go out,
// emitted reaches 960, and the timer is restarted for start + 30000 µs.
void CaptureStream::on_tick() {
  if (!capturing_) return;
  const Libpulse& pa = connection_->pa();
  const std::uint64_t now = pa.pa_rtclock_now();
  const std::uint64_t due = (now - started_us_) * rate_ / 1000000U;
  // More than ten periods behind skips ahead. With due = 10000 and 0 emitted, emitted becomes
  // 10000 − 400 − 4800 = 4800, and the loop then emits ten periods, ending at 9600.
  if (due > emitted_frames_ + MOST_CATCH_UP_PERIODS * period_frames_) {
    emitted_frames_ = due - due % period_frames_ - MOST_CATCH_UP_PERIODS * period_frames_;
  }
  while (capturing_ && emitted_frames_ + period_frames_ <= due) {
    emit_period();
    emitted_frames_ += period_frames_;
  }
  if (!capturing_) return;
  const std::uint64_t next = started_us_ + (emitted_frames_ + period_frames_) * 1000000U / rate_;
  pa.pa_context_rttime_restart(connection_->context(), clock_, next);
}

// Each period starts from silence, so with no primed monitor the output still receives a silent
// period.
void CaptureStream::emit_period() {
  std::fill(mix_.begin(), mix_.end(), 0.0F);
  const std::size_t most_prebuffer = std::size_t{rate_} * MOST_PREBUFFER_MS / 1000;
  const std::size_t most = std::size_t{rate_} * MOST_BUFFERED_MS / 1000;
  for (const std::unique_ptr<Monitor>& monitor : monitors_) {
    // A monitor holding more than 3 s (144000 frames at 48000 Hz) keeps only its newest
    // prebuffer's worth.
    if (monitor->frames > most) monitor->drop(monitor->frames - monitor->prebuffer);
    if (!monitor->primed && monitor->frames >= monitor->prebuffer) monitor->primed = true;
    if (!monitor->primed) continue;
    const std::size_t take = std::min<std::size_t>(monitor->frames, period_frames_);
    monitor->add_into(mix_.data(), take);
    // Ran dry: wait for a larger prebuffer before rejoining.
    if (take < period_frames_) {
      monitor->primed = false;
      // A monitor with a 960-frame prebuffer that runs dry waits for 1920 next time; repeated
      // underruns stop at 7680.
      monitor->prebuffer = std::min(2 * monitor->prebuffer, most_prebuffer);
    }
  }
  // Monitor data is consumed above even when there is no audio output to receive the mix.
  if (!output_ || output_type_ != screen_capture::OutputType::Audio) return;
  screen_capture::SampleBuffer buffer;
  buffer.buffers = std::span<const AudioBuffer>(&mix_buffer_, 1);
  buffer.block = block_;
  output_->did_output_sample_buffer(buffer, screen_capture::OutputType::Audio);
}

// Listens to the main context. It acts only when that context reaches FAILED or TERMINATED during
// capture, reading the error code before halt and then reporting the failure text with it.
void CaptureStream::on_context_state() {
  if (!capturing_ || connection_->ready()) return;
  const pa_context_state_t state = connection_->pa().pa_context_get_state(connection_->context());
  if (state != PA_CONTEXT_FAILED && state != PA_CONTEXT_TERMINATED) return;
  const int error = connection_->pa().pa_context_errno(connection_->context());
  halt();
  screen_capture::report_stream_error(connection_->failure(), error);
}

}  // namespace tessaro_platform::sound_server
