// The screen-capture adapter, answered by the virtual host.
#include "tessaro_platform/screen_capture.hpp"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <utility>

#include "host_state.hpp"
#include "tessaro_platform/permissions.hpp"

namespace tessaro_platform::detail {

using virtual_host::Application;
using virtual_host::Pacing;
using virtual_host::StreamRecord;
using virtual_host::VirtualDisplay;
using Lock = std::unique_lock<std::mutex>;

// Shared by the requester and whoever completes it. Held by shared_ptr so that a request parked in
// state.unanswered outlives a requester that timed out. answered guards the wait against spurious
// wakeups.
struct PendingFetch {
  std::mutex mutex;
  std::condition_variable answered_cv;
  bool answered = false;
  std::optional<screen_capture::ShareableContent> content;
  std::optional<std::string> error;
};

// Formats the description and code into one line on stderr and flushes it.
void stream_did_stop_with_error(const std::string& description, std::int64_t code) {
  const std::string text = description + " (code: " + std::to_string(code) + ")";
  std::fprintf(stderr, "SCStream error: %s\n", text.c_str());
  std::fflush(stderr);
}

namespace {

// Copies of the host's displays and applications, so the pointers handed out stay valid whatever
// the host state does later.
struct ContentSnapshot {
  std::vector<VirtualDisplay> displays;
  std::vector<Application> applications;
};

// Reads the host state, and its only caller holds state.mutex. The vectors are filled before any
// pointer is taken and never resized, so &display and &application stay stable. The snapshot's
// lifetime is tied to the ShareableContent through its native_ shared_ptr.
screen_capture::ShareableContent snapshot_content(const HostState& state) {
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
  // Setting all three fields under the request's mutex means a waiter woken by answered sees
  // content and error already set.
  const std::lock_guard<std::mutex> lock(pending.mutex);
  pending.content = std::move(content);
  pending.error = std::move(error);
  pending.answered = true;
  pending.answered_cv.notify_all();
}

// Copies at most error.size() - 1 bytes, never cutting a character in two.
void write_error(std::span<char> error, std::string_view text) {
  if (error.empty()) return;
  std::size_t length = std::min(text.size(), error.size() - 1);
  if (length < text.size()) {
    while (length > 0 && (static_cast<unsigned char>(text[length]) & 0xC0U) == 0x80U) --length;
  }
  std::memcpy(error.data(), text.data(), length);
  error[length] = '\0';
}

// An application marked as the current process is excluded only when
// excludes_current_process_audio is set. A Display filter mixes every other application. A filter
// with applications mixes only listed pids: with pids {10, 20}, pid 30 is silent.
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
  // The first pass sizes storage. Each plane needs frames * channels * 4 + extra_bytes bytes,
  // rounded down to floats, plus 2 spare floats that cover the rounding and the 2-byte misaligned
  // shift. For example, 512 frames of 2 channels with no extra bytes take 4096 bytes, so 1026
  // floats.
  const virtual_host::SampleBufferLayout& layout = stream.layout;
  const double rate = stream.record.configuration.sample_rate.value_or(48000);
  const bool capturing_audio = stream.record.configuration.captures_audio.value_or(false);
  std::size_t floats = 0;
  for (const virtual_host::Plane& plane : layout.planes) {
    // frames_short shortens a plane, clamped at zero; 512 frames with frames_short 600 give 0
    // frames.
    const std::size_t frames = layout.frames - std::min(layout.frames, plane.frames_short);
    const std::size_t bytes = frames * std::max<std::uint32_t>(plane.number_channels, 1) * 4 + plane.extra_bytes;
    floats += bytes / 4 + 2;
  }
  // Storage only grows, so the steady state allocates nothing.
  if (stream.storage.size() < floats) stream.storage.resize(floats);
  stream.buffers.resize(layout.planes.size());
  std::size_t offset = 0;
  std::uint32_t first_channel = 0;
  for (std::size_t p = 0; p < layout.planes.size(); ++p) {
    const virtual_host::Plane& plane = layout.planes[p];
    const std::uint32_t frames = layout.frames - std::min(layout.frames, plane.frames_short);
    // A plane with 0 channels is still written as 1 channel, though its AudioBuffer reports the 0
    // it was given.
    const std::uint32_t channels = std::max<std::uint32_t>(plane.number_channels, 1);
    const std::size_t bytes = std::size_t{frames} * channels * 4 + plane.extra_bytes;
    // The misaligned shift puts floats at odd addresses, which is why each sample is written with
    // memcpy.
    char* base = reinterpret_cast<char*>(stream.storage.data() + offset) + (plane.misaligned ? 2 : 0);
    for (std::uint32_t f = 0; f < frames; ++f) {
      for (std::uint32_t k = 0; k < channels; ++k) {
        float value = 0.0F;
        // Without audio capture every sample is silence. Otherwise each sample sums the signal of
        // every mixing application at the absolute frame and at a channel index counted across
        // planes. With two 1-channel planes, the second plane reads channel 1.
        if (capturing_audio) {
          for (const Application& application : state.applications) {
            if (mixes(stream, application)) {
              value += application.signal.value(stream.frame_position + f, first_channel + k, rate);
            }
          }
        }
        std::memcpy(base + (std::size_t{f} * channels + k) * 4, &value, sizeof value);
      }
    }
    // zero_length reports size 0 and null_data a null pointer, even though the samples were
    // written.
    stream.buffers[p] = AudioBuffer{plane.number_channels, plane.zero_length ? 0 : static_cast<UInt32>(bytes),
                                    plane.null_data ? nullptr : base};
    offset += bytes / 4 + 2;
    first_channel += channels;
  }
  // The position advances by the full layout frames, even for planes that were short.
  stream.frame_position += layout.frames;
  screen_capture::SampleBuffer buffer;
  buffer.has_buffer_list = layout.has_buffer_list;
  // The span points into stream.buffers and stays valid only until the next build for this stream.
  buffer.buffers = std::span<const AudioBuffer>(stream.buffers.data(), stream.buffers.size());
  buffer.block = stream.block;
  return buffer;
}

// Runs on the stream's own thread and holds state.mutex except while the output runs or while it
// yields. It loops until queue_exit is set.
void run_queue(StreamState* stream) {
  HostState& state = host();
  Lock lock(state.mutex);
  auto next = std::chrono::steady_clock::now();
  while (!stream->queue_exit) {
    const bool capturing = stream->record.state == StreamRecord::State::Capturing && stream->output;
    // Waits while there is no capture or no output, or while OnDemand pacing has delivered all
    // that was requested. After a wait the pacing clock restarts, so RealTime pacing does not try
    // to catch up on idle time.
    if (!capturing || (state.pacing == Pacing::OnDemand && stream->record.buffers_delivered >= stream->requested)) {
      state.changed.wait(lock);
      next = std::chrono::steady_clock::now();
      continue;
    }
    const screen_capture::SampleBuffer buffer = build_sample_buffer(state, *stream);
    const screen_capture::OutputType type = stream->layout.type;
    const std::uint32_t frames = stream->layout.frames;
    const double rate = stream->record.configuration.sample_rate.value_or(48000);
    virtual_host::DeliveryObserver* observer = state.observer;
    // delivering stays true while the output runs without the lock; stop_capture waits for it to
    // clear.
    stream->delivering = true;
    if (state.delivery_log) stream->delivery_times.push_back(std::chrono::steady_clock::now());
    // The lock is released during the callback, so the output can call back into the host, which
    // takes the same mutex.
    lock.unlock();
    if (observer != nullptr) observer->before_delivery();
    stream->output->did_output_sample_buffer(buffer, type);
    if (observer != nullptr) observer->after_delivery();
    lock.lock();
    stream->delivering = false;
    // Counted after delivery; the notify wakes OnDemand waiters and a stop_capture waiting on
    // delivering.
    ++stream->record.buffers_delivered;
    state.changed.notify_all();
    if (state.pacing == Pacing::RealTime) {
      // Under RealTime, next_delivery gets the previous deadline and the buffer's duration, frames
      // / rate, or 0.01 s when frames is 0. For example, 480 frames at 48000 Hz is 10 ms. The wait
      // ends early if queue_exit is set.
      next = next_delivery(next, frames == 0 ? 0.01 : frames / rate);
      state.changed.wait_until(lock, next, [&] { return stream->queue_exit; });
    } else if (state.pacing == Pacing::AsFastAsPossible) {
      // AsFastAsPossible only yields, with the lock released so other threads can take the mutex;
      // OnDemand goes straight back to its wait condition.
      lock.unlock();
      std::this_thread::yield();
      lock.lock();
    }
  }
}

// An empty description is replaced by a generic text.
std::string failure_text(const virtual_host::Action& action) {
  return action.description.empty() ? "The operation could not be completed" : action.description;
}

}  // namespace

}  // namespace tessaro_platform::detail

namespace tessaro_platform::screen_capture {

using detail::host;
using detail::HostState;
using detail::StreamState;
using virtual_host::StreamRecord;
using Lock = std::unique_lock<std::mutex>;

ShareableContent::ShareableContent(std::vector<Display> displays, std::vector<RunningApplication> applications,
                                   std::shared_ptr<const void> native)
    : displays_(std::move(displays)), applications_(std::move(applications)), native_(std::move(native)) {}
ShareableContent::ShareableContent(ShareableContent&&) noexcept = default;
ShareableContent& ShareableContent::operator=(ShareableContent&&) noexcept = default;
ShareableContent::~ShareableContent() = default;

std::optional<ShareableContent> get_shareable_content(std::span<char> error) {
  (void)CGMainDisplayID();
  // Shared so that a NeverAnswer request can stay parked in state.unanswered after this call gives
  // up.
  auto pending = std::make_shared<detail::PendingFetch>();
  {
    HostState& state = host();
    Lock lock(state.mutex);
    // Every call is counted, including ones that later time out.
    ++state.content_fetches;
    // Succeed answers with a snapshot only when screen capture is allowed, and otherwise with the
    // denial text. Fail answers with its description. AnswerWithNothing sets neither, which
    // becomes "Unknown error". NeverAnswer parks the request, so it times out unless something
    // completes it first.
    switch (state.content_fetch.kind) {
      case virtual_host::ContentFetch::Kind::Succeed:
        if (state.screen_capture_allowed) {
          detail::complete(*pending, detail::snapshot_content(state), std::nullopt);
        } else {
          detail::complete(*pending, std::nullopt, std::string(virtual_host::SCREEN_RECORDING_DENIED));
        }
        break;
      case virtual_host::ContentFetch::Kind::Fail:
        detail::complete(*pending, std::nullopt, state.content_fetch.description);
        break;
      case virtual_host::ContentFetch::Kind::AnswerWithNothing:
        detail::complete(*pending, std::nullopt, std::nullopt);
        break;
      case virtual_host::ContentFetch::Kind::NeverAnswer:
        state.unanswered.push_back(pending);
        break;
    }
  }
  // The wait uses the request's own mutex after the host lock is released, so host calls are not
  // blocked while this caller waits.
  std::unique_lock<std::mutex> lock(pending->mutex);
  if (!pending->answered_cv.wait_for(lock, std::chrono::seconds(CONTENT_FETCH_TIMEOUT_SECS),
                                     [&] { return pending->answered; })) {
    detail::write_error(error, "Timeout waiting for shareable content");
    return std::nullopt;
  }
  // Content wins over any error that was also set.
  if (pending->content) return std::move(pending->content);
  detail::write_error(error, pending->error ? *pending->error : std::string("Unknown error"));
  return std::nullopt;
}

ContentFilter::ContentFilter(std::unique_ptr<Native> native) : native_(std::move(native)) {}
ContentFilter::ContentFilter(ContentFilter&&) noexcept = default;
ContentFilter& ContentFilter::operator=(ContentFilter&&) noexcept = default;
ContentFilter::~ContentFilter() = default;

ContentFilter ContentFilter::display(const Display& display) {
  auto native = std::make_unique<Native>();
  native->kind = StreamRecord::FilterKind::Display;
  native->display_id = display.display_id;
  return ContentFilter(std::move(native));
}

ContentFilter ContentFilter::display_including(const Display& display,
                                               std::span<const RunningApplication* const> applications) {
  auto native = std::make_unique<Native>();
  native->kind = StreamRecord::FilterKind::DisplayIncludingApplications;
  native->display_id = display.display_id;
  for (const RunningApplication* application : applications) native->pids.push_back(application->process_id);
  return ContentFilter(std::move(native));
}

RetainedAudioBufferList::RetainedAudioBufferList() = default;
RetainedAudioBufferList::~RetainedAudioBufferList() = default;

bool RetainedAudioBufferList::fill(const SampleBuffer& buffer) {
  release();
  if (!buffer.has_buffer_list) return false;
  // The size query: a list of n buffers occupies the header and n entries.
  const std::size_t count = buffer.buffers.size();
  const std::size_t size = sizeof(AudioBufferList) + (std::max<std::size_t>(count, 1) - 1) * sizeof(AudioBuffer);
  unsigned char* storage = inline_;
  if (size > sizeof inline_) {
    if (heap_size_ < size) {
      heap_ = std::make_unique<unsigned char[]>(size);
      heap_size_ = size;
    }
    storage = heap_.get();
  }
  // The fill.
  list_ = reinterpret_cast<AudioBufferList*>(storage);
  list_->mNumberBuffers = static_cast<UInt32>(count);
  AudioBuffer* entries = list_->mBuffers;
  for (std::size_t i = 0; i < count; ++i) entries[i] = buffer.buffers[i];
  block_ = buffer.block;
  return true;
}

void RetainedAudioBufferList::release() {
  list_ = nullptr;
  block_.reset();
}

StreamOutput::~StreamOutput() = default;

// The StreamState is shared with state.streams, so the host keeps the record after the Stream is
// gone.
struct Stream::Native {
  std::shared_ptr<StreamState> state;
};

// Takes the next stream id, copies the filter's ids and the configuration, and copies the host's
// stream faults and layout as they are now. Later changes to the host's faults or layout do not
// reach this stream.
Stream::Stream(const ContentFilter& filter, const StreamConfiguration& configuration)
    : native_(std::make_unique<Native>()) {
  auto state_ptr = std::make_shared<StreamState>();
  HostState& state = host();
  Lock lock(state.mutex);
  StreamRecord& record = state_ptr->record;
  record.id = state.next_stream++;
  record.filter = filter.native().kind;
  record.display_id = filter.native().display_id;
  record.application_pids = filter.native().pids;
  record.configuration = configuration;
  state_ptr->faults = state.stream_faults;
  state_ptr->layout = state.layout;
  state.streams.push_back(state_ptr);
  native_->state = std::move(state_ptr);
}

Stream::Stream(Stream&&) noexcept = default;
// The moved-from Stream has a null native_, so its destructor returns at once.
Stream& Stream::operator=(Stream&&) noexcept = default;

// Marks the record released, ends any capture and stops the queue under the lock. The output is
// moved out so that it can be destroyed after the lock is gone.
Stream::~Stream() {
  if (!native_) return;
  StreamState& stream = *native_->state;
  std::unique_ptr<StreamOutput> output;
  {
    HostState& state = host();
    Lock lock(state.mutex);
    stream.record.released = true;
    if (stream.record.state == StreamRecord::State::Capturing) stream.record.state = StreamRecord::State::Stopped;
    detail::stop_stream_queue(lock, stream);
    output = std::move(stream.output);
    state.changed.notify_all();
  }
  // Released without the host lock: the output may own much.
  output.reset();
}

// Refused when faults.refuse_output is set, when an output is already registered, or when the
// stream is detached; a refused output is destroyed outside the lock. On success a delivery thread
// starts for this stream.
bool Stream::add_stream_output(std::unique_ptr<StreamOutput> output, OutputType type) {
  StreamState& stream = *native_->state;
  HostState& state = host();
  Lock lock(state.mutex);
  if (stream.faults.refuse_output || stream.output || !stream.attached) {
    lock.unlock();
    output.reset();
    return false;
  }
  stream.output = std::move(output);
  stream.record.output_registered = true;
  stream.record.output_type = type;
  // Cleared before the thread starts, so its loop runs.
  stream.queue_exit = false;
  stream.queue = std::thread(detail::run_queue, &stream);
  // Recorded so stop_capture can tell when it is called from this delivery thread.
  stream.queue_id = stream.queue.get_id();
  return true;
}

std::optional<std::string> Stream::start_capture() {
  StreamState& stream = *native_->state;
  HostState& state = host();
  Lock lock(state.mutex);
  if (!stream.attached) return "Failed to start capture: The stream is no longer available";
  const virtual_host::Action action = stream.faults.start;
  // perform is given the lock and so may release it, which is why attached is checked again below.
  // The order of failures is the fault, then already capturing, then detached.
  if (detail::perform(lock, action)) return "Failed to start capture: " + detail::failure_text(action);
  if (stream.record.state == StreamRecord::State::Capturing) {
    return "Failed to start capture: The stream is already capturing";
  }
  if (!stream.attached) return "Failed to start capture: The stream is no longer available";
  stream.record.state = StreamRecord::State::Capturing;
  state.changed.notify_all();
  return std::nullopt;
}

std::optional<std::string> Stream::stop_capture() {
  StreamState& stream = *native_->state;
  HostState& state = host();
  Lock lock(state.mutex);
  const virtual_host::Action action = stream.faults.stop;
  // The stop fault is checked before the state changes, so a failed stop leaves a capturing stream
  // capturing.
  if (detail::perform(lock, action)) return "Failed to stop capture: " + detail::failure_text(action);
  // A stream the platform already stopped has nothing left to stop.
  if (stream.record.state == StreamRecord::State::Capturing) stream.record.state = StreamRecord::State::Stopped;
  state.changed.notify_all();
  // Once the completion arrives no delivery is in flight.
  if (std::this_thread::get_id() != stream.queue_id) {
    // Called from the delivery thread, delivering is true for its own callback, so the wait would
    // never end; the wait is skipped there.
    state.changed.wait(lock, [&] { return !stream.delivering; });
  }
  return std::nullopt;
}

}  // namespace tessaro_platform::screen_capture
