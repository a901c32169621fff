// The screen-capture adapter, answered by the virtual host.
#include "tessaro_platform/screen_capture.hpp"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <utility>

#include "host_state.hpp"
#include "tessaro_platform/permissions.hpp"
#include "virtual_platform.hpp"

namespace tessaro_platform::detail {

using virtual_host::Application;
using virtual_host::Pacing;
using virtual_host::StreamRecord;
using virtual_host::VirtualDisplay;
using Lock = std::unique_lock<std::mutex>;

// Shared between the caller of get_shareable_content and whoever answers it. answered is the wait
// predicate, so a spurious wake never reads content or error before complete has set them. The
// fetch is held by shared_ptr, so one parked in the host's unanswered list stays valid after its
// caller has timed out and returned.
struct PendingFetch {
  std::mutex mutex;
  std::condition_variable answered_cv;
  bool answered = false;
  std::optional<screen_capture::ShareableContent> content;
  std::optional<std::string> error;
};

namespace {

// Private copies of the host's displays and applications, so the pointers handed out with each
// Display and RunningApplication keep pointing at live objects after the host's lists change or
// are cleared.
struct ContentSnapshot {
  std::vector<VirtualDisplay> displays;
  std::vector<Application> applications;
};

screen_capture::ShareableContent snapshot_content(const HostState& state) {
  // The snapshot's vectors are filled here and never resized afterwards, so the element addresses
  // taken below stay valid for as long as the ShareableContent keeps the snapshot alive.
  auto snapshot = std::make_shared<ContentSnapshot>(ContentSnapshot{state.displays, state.applications});
  std::vector<screen_capture::Display> displays;
  for (const VirtualDisplay& display : snapshot->displays) {
    displays.push_back(screen_capture::Display{display.id, display.width, display.height, &display});
  }
  std::vector<screen_capture::RunningApplication> applications;
  for (const Application& application : snapshot->applications) {
    applications.push_back(
        screen_capture::RunningApplication{application.pid, application.name, application.bundle_id, &application});
  }
  return screen_capture::ShareableContent(std::move(displays), std::move(applications), std::move(snapshot));
}

// The completion handler of the content request.
void complete(PendingFetch& pending, std::optional<screen_capture::ShareableContent> content,
              std::optional<std::string> error) {
  // The fields are set under the fetch's own mutex, never the host lock, so the waiter in
  // get_shareable_content sees them together with answered.
  const std::lock_guard<std::mutex> lock(pending.mutex);
  pending.content = std::move(content);
  pending.error = std::move(error);
  pending.answered = true;
  pending.answered_cv.notify_all();
}

// Decides whether an application's signal is summed into a stream. The current-process exclusion
// is tested first, so it wins even under a display filter. A display filter then takes every
// remaining application; any other filter takes only the listed pids.
bool mixes(const StreamState& stream, const Application& application) {
  const StreamRecord& record = stream.record;
  if (record.configuration.excludes_current_process_audio.value_or(false) && application.is_current_process) {
    return false;
  }
  if (record.filter == StreamRecord::FilterKind::Display) return true;
  return std::find(record.application_pids.begin(), record.application_pids.end(), application.pid) !=
         record.application_pids.end();
}

// Fills the stream's reused storage with the next sample buffer; allocates
// only when a layout needs more room than any before.
screen_capture::SampleBuffer build_sample_buffer(const HostState& state, StreamState& stream) {
  const virtual_host::SampleBufferLayout& layout = stream.layout;
  const double rate = stream.record.configuration.sample_rate.value_or(48000);
  const bool capturing_audio = stream.record.configuration.captures_audio.value_or(false);
  std::size_t floats = 0;
  for (const virtual_host::Plane& plane : layout.planes) {
    // A plane short by more frames than the layout has is clamped to zero frames rather than
    // wrapping the unsigned subtraction.
    const std::size_t frames = layout.frames - std::min(layout.frames, plane.frames_short);
    // A plane declaring zero channels is sized and filled as one channel.
    const std::size_t bytes = frames * std::max<std::uint32_t>(plane.number_channels, 1) * 4 + plane.extra_bytes;
    // Each plane gets its bytes rounded down to floats, plus two more floats for the two-byte
    // misalignment shift and any remainder of extra bytes. Example: 480 frames and 2 channels with
    // no extra bytes give 3840 bytes, so 962 floats.
    floats += bytes / 4 + 2;
  }
  // Storage only ever grows, so switching to a smaller layout reuses the earlier allocation.
  if (stream.storage.size() < floats) stream.storage.resize(floats);
  stream.buffers.resize(layout.planes.size());
  std::size_t offset = 0;
  std::uint32_t first_channel = 0;
  for (std::size_t p = 0; p < layout.planes.size(); ++p) {
    const virtual_host::Plane& plane = layout.planes[p];
    const std::uint32_t frames = layout.frames - std::min(layout.frames, plane.frames_short);
    const std::uint32_t channels = std::max<std::uint32_t>(plane.number_channels, 1);
    const std::size_t bytes = std::size_t{frames} * channels * 4 + plane.extra_bytes;
    // A misaligned plane starts two bytes into its slot, so samples are written with memcpy rather
    // than through a float pointer.
    char* base = reinterpret_cast<char*>(stream.storage.data() + offset) + (plane.misaligned ? 2 : 0);
    for (std::uint32_t f = 0; f < frames; ++f) {
      for (std::uint32_t k = 0; k < channels; ++k) {
        float value = 0.0F;
        if (capturing_audio) {
          for (const Application& application : state.applications) {
            if (mixes(stream, application)) {
              // Channels are numbered across planes through first_channel, so in a two-plane
              // planar layout the second plane carries channel 1. frame_position keeps each signal
              // continuous from one buffer to the next.
              value += application.signal.value(stream.frame_position + f, first_channel + k, rate);
            }
          }
        }
        std::memcpy(base + (std::size_t{f} * channels + k) * 4, &value, sizeof value);
      }
    }
    // The descriptor reports number_channels as configured, even zero, although data was written
    // for at least one channel. zero_length reports no bytes and null_data reports no pointer, so
    // the consumer receives exactly the shape the layout describes.
    stream.buffers[p] = AudioBuffer{plane.number_channels, plane.zero_length ? 0 : static_cast<UInt32>(bytes),
                                    plane.null_data ? nullptr : base};
    offset += bytes / 4 + 2;
    first_channel += channels;
  }
  // Advances by the layout's full frame count, even when a plane was shortened.
  stream.frame_position += layout.frames;
  screen_capture::SampleBuffer buffer;
  buffer.has_buffer_list = layout.has_buffer_list;
  // The span views the stream's own buffers vector, so it is meaningful only until the next build
  // for this stream.
  buffer.buffers = std::span<const AudioBuffer>(stream.buffers.data(), stream.buffers.size());
  buffer.block = stream.block;
  return buffer;
}

// Delivery thread of one stream, started by add_stream_output. It holds the host lock except
// around the output callback. It sleeps on changed while the stream is not capturing or, under
// on-demand pacing, once deliveries reach the requested count (for example, requested 3 and
// delivered 3). It ends when queue_exit is set.
void run_queue(StreamState* stream) {
  HostState& state = host();
  Lock lock(state.mutex);
  auto next = std::chrono::steady_clock::now();
  while (!stream->queue_exit) {
    const bool capturing = stream->record.state == StreamRecord::State::Capturing && stream->output;
    if (!capturing || (state.pacing == Pacing::OnDemand && stream->record.buffers_delivered >= stream->requested)) {
      state.changed.wait(lock);
      // Restarting the schedule after an idle wait keeps real-time pacing from firing a burst to
      // make up for the time spent waiting.
      next = std::chrono::steady_clock::now();
      continue;
    }
    const screen_capture::SampleBuffer buffer = build_sample_buffer(state, *stream);
    const screen_capture::OutputType type = stream->layout.type;
    const std::uint32_t frames = stream->layout.frames;
    const double rate = stream->record.configuration.sample_rate.value_or(48000);
    // The observer, type and frame values are copied while locked, because the callback runs
    // unlocked and the control API may change them meanwhile.
    virtual_host::DeliveryObserver* observer = state.observer;
    // delivering is set before the lock drops, so stop_capture and fail_stream can wait for the
    // callback to return.
    stream->delivering = true;
    if (state.delivery_log) stream->delivery_times.push_back(std::chrono::steady_clock::now());
    // Dropping the lock lets the output call back into the host from inside the callback, for
    // instance through stop_capture.
    lock.unlock();
    if (observer != nullptr) observer->before_delivery();
    stream->output->did_output_sample_buffer(buffer, type);
    if (observer != nullptr) observer->after_delivery();
    lock.lock();
    stream->delivering = false;
    ++stream->record.buffers_delivered;
    state.changed.notify_all();
    if (state.pacing == Pacing::RealTime) {
      // The interval is frames over rate: 480 frames at 48000 Hz give 0.01 s, and a zero-frame
      // layout falls back to 0.01 s. Only queue_exit ends this wait early; other notifications
      // just recheck it.
      next = next_delivery(next, frames == 0 ? 0.01 : frames / rate);
      state.changed.wait_until(lock, next, [&] { return stream->queue_exit; });
    } else if (state.pacing == Pacing::AsFastAsPossible) {
      // Yielding with the lock dropped gives control calls and other streams a chance at the lock
      // between back-to-back deliveries.
      lock.unlock();
      std::this_thread::yield();
      lock.lock();
    }
  }
}

std::string failure_text(const virtual_host::Action& action) {
  return action.description.empty() ? "The operation could not be completed" : action.description;
}

}  // namespace

namespace {

// A capture stream of the virtual host: its state lives in the host, so the
// control API can watch it.
class VirtualStream final : public screen_capture::Stream::Native {
 public:
  explicit VirtualStream(std::shared_ptr<StreamState> state) : state_(std::move(state)) {}
  ~VirtualStream() override;
  bool add_stream_output(std::unique_ptr<screen_capture::StreamOutput> output,
                         screen_capture::OutputType type) override;
  std::optional<std::string> start_capture() override;
  std::optional<std::string> stop_capture() override;

 private:
  // The host's streams list holds the same StreamState, so the record stays readable through the
  // control API after this object is gone.
  std::shared_ptr<StreamState> state_;
};

}  // namespace

std::optional<screen_capture::ShareableContent> VirtualPlatform::get_shareable_content(std::span<char> error) {
  (void)CGMainDisplayID();
  auto pending = std::make_shared<PendingFetch>();
  {
    HostState& state = host();
    Lock lock(state.mutex);
    ++state.content_fetches;
    // The host's content_fetch setting picks the outcome. Succeed yields a snapshot only when
    // screen capture is allowed. Fail and AnswerWithNothing answer at once, with an error or with
    // nothing. NeverAnswer parks the request, so the caller times out.
    switch (state.content_fetch.kind) {
      case virtual_host::ContentFetch::Kind::Succeed:
        if (state.screen_capture_allowed) {
          complete(*pending, snapshot_content(state), std::nullopt);
        } else {
          complete(*pending, std::nullopt, std::string(virtual_host::SCREEN_RECORDING_DENIED));
        }
        break;
      case virtual_host::ContentFetch::Kind::Fail:
        complete(*pending, std::nullopt, state.content_fetch.description);
        break;
      case virtual_host::ContentFetch::Kind::AnswerWithNothing:
        complete(*pending, std::nullopt, std::nullopt);
        break;
      case virtual_host::ContentFetch::Kind::NeverAnswer:
        state.unanswered.push_back(pending);
        break;
    }
  }
  // Waiting happens on the fetch's own mutex after the host lock is released, so a parked fetch
  // blocks only this caller.
  std::unique_lock<std::mutex> lock(pending->mutex);
  if (!pending->answered_cv.wait_for(lock, std::chrono::seconds(screen_capture::CONTENT_FETCH_TIMEOUT_SECS),
                                     [&] { return pending->answered; })) {
    screen_capture::write_error(error, "Timeout waiting for shareable content");
    return std::nullopt;
  }
  if (pending->content) return std::move(pending->content);
  // A fetch answered with neither content nor error is reported as an unknown error.
  screen_capture::write_error(error, pending->error ? *pending->error : std::string("Unknown error"));
  return std::nullopt;
}

// The host-wide faults and layout are copied at creation, so the host-wide setters affect only
// streams made afterwards, while the per-id setters change an existing stream. Ids come from
// next_stream, which reset returns to 1.
std::unique_ptr<screen_capture::Stream::Native> VirtualPlatform::make_stream(
    const screen_capture::ContentFilter::Native& filter, const screen_capture::StreamConfiguration& configuration) {
  auto state_ptr = std::make_shared<StreamState>();
  HostState& state = host();
  Lock lock(state.mutex);
  StreamRecord& record = state_ptr->record;
  record.id = state.next_stream++;
  record.filter = filter.kind;
  record.display_id = filter.display_id;
  record.application_pids = filter.pids;
  record.configuration = configuration;
  state_ptr->faults = state.stream_faults;
  state_ptr->layout = state.layout;
  state.streams.push_back(state_ptr);
  return std::make_unique<VirtualStream>(std::move(state_ptr));
}

namespace {

// Marks the record released and joins the delivery thread before taking the output, so no callback
// can reach the output while it is destroyed. stop_stream_queue drops the host lock while joining.
VirtualStream::~VirtualStream() {
  StreamState& stream = *state_;
  std::unique_ptr<screen_capture::StreamOutput> output;
  {
    HostState& state = host();
    Lock lock(state.mutex);
    stream.record.released = true;
    if (stream.record.state == StreamRecord::State::Capturing) stream.record.state = StreamRecord::State::Stopped;
    stop_stream_queue(lock, stream);
    output = std::move(stream.output);
    state.changed.notify_all();
  }
  // Released without the host lock: the output may own much.
  output.reset();
}

bool VirtualStream::add_stream_output(std::unique_ptr<screen_capture::StreamOutput> output,
                                      screen_capture::OutputType type) {
  StreamState& stream = *state_;
  HostState& state = host();
  Lock lock(state.mutex);
  // The output is refused when a fault says so, when one is already registered, or after reset has
  // detached the stream. A rejected output is destroyed with the lock released.
  if (stream.faults.refuse_output || stream.output || !stream.attached) {
    lock.unlock();
    output.reset();
    return false;
  }
  stream.output = std::move(output);
  stream.record.output_registered = true;
  stream.record.output_type = type;
  stream.queue_exit = false;
  // The delivery thread starts together with the output, not with start_capture; it sleeps until
  // the record turns Capturing.
  stream.queue = std::thread(run_queue, &stream);
  stream.queue_id = stream.queue.get_id();
  return true;
}

std::optional<std::string> VirtualStream::start_capture() {
  StreamState& stream = *state_;
  HostState& state = host();
  Lock lock(state.mutex);
  if (!stream.attached) return "Failed to start capture: The stream is no longer available";
  const virtual_host::Action action = stream.faults.start;
  // perform may drop the lock while it hangs or delays, so the attached check is repeated
  // afterwards. A configured failure is returned before the already-capturing check.
  if (perform(lock, action)) return "Failed to start capture: " + failure_text(action);
  if (stream.record.state == StreamRecord::State::Capturing) {
    return "Failed to start capture: The stream is already capturing";
  }
  if (!stream.attached) return "Failed to start capture: The stream is no longer available";
  stream.record.state = StreamRecord::State::Capturing;
  state.changed.notify_all();
  return std::nullopt;
}

std::optional<std::string> VirtualStream::stop_capture() {
  StreamState& stream = *state_;
  HostState& state = host();
  Lock lock(state.mutex);
  const virtual_host::Action action = stream.faults.stop;
  // The fault action comes first, so a configured failure leaves a capturing stream capturing.
  if (perform(lock, action)) return "Failed to stop capture: " + failure_text(action);
  // A stream the platform already stopped has nothing left to stop.
  if (stream.record.state == StreamRecord::State::Capturing) stream.record.state = StreamRecord::State::Stopped;
  state.changed.notify_all();
  // Once the completion arrives no delivery is in flight.
  if (std::this_thread::get_id() != stream.queue_id) {
    // The wait is skipped on the delivery thread itself, where delivering stays set until the
    // current callback returns, so waiting there would never end.
    state.changed.wait(lock, [&] { return !stream.delivering; });
  }
  return std::nullopt;
}

}  // namespace

}  // namespace tessaro_platform::detail
