/*
 * Keeps the one process-wide HostState that the virtual platform calls answer from and that the
 * VirtualHost control API configures and inspects. Every access takes the state's mutex. A single
 * condition variable, changed, is notified on each change a waiter may care about, and every wait
 * rechecks its own predicate. Platform calls run configured fault actions through perform, which
 * can fail them, delay them, or block them until release_hangs or reset bumps hang_generation.
 * Units and streams are owned state objects whose records the control API copies out; reset
 * detaches them, joins their threads with the lock dropped, and returns every setting to its
 * default.
 */
#include "tessaro_platform/virtual_host.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <utility>

#include "host_state.hpp"

namespace tessaro_platform::detail {

HostState& host() {
  // Never destroyed: detached lifecycle threads may still be blocked in the
  // host when the process exits.
  static HostState* const state = new HostState();
  return *state;
}

// Runs one configured fault action and returns true only when the call should fail. Hang and Delay
// both release the host lock before returning, so callers must recheck any state they read before
// the call.
bool perform(std::unique_lock<std::mutex>& lock, Action action) {
  HostState& state = host();
  switch (action.kind) {
    case Action::Kind::Succeed:
      return false;
    case Action::Kind::Fail:
      return true;
    case Action::Kind::Hang: {
      // The generation seen on entry is the key of the wait, so one increment from release_hangs
      // or reset frees every hang begun before it, while hangs started afterwards block again.
      // hanging counts the blocked operations for wait_hanging_operations.
      const std::uint64_t generation = state.hang_generation;
      ++state.hanging;
      state.changed.notify_all();
      state.changed.wait(lock, [&] { return state.hang_generation != generation; });
      --state.hanging;
      return false;
    }
    case Action::Kind::Delay:
      lock.unlock();
      std::this_thread::sleep_for(action.delay);
      lock.lock();
      return false;
  }
  return false;
}

// The returned pointer aims into devices and is usable only while the lock is held and the list is
// left unchanged.
const InputDevice* find_device(const HostState& state, AudioObjectID id) {
  const auto it = std::find_if(state.devices.begin(), state.devices.end(),
                               [id](const InputDevice& device) { return device.id == id; });
  return it == state.devices.end() ? nullptr : &*it;
}

// The thread is moved out under the lock, so a second caller finds nothing to join. Joining
// happens with the lock dropped because the I/O thread needs the lock to see stop_requested and
// exit.
void stop_unit_thread(std::unique_lock<std::mutex>& lock, UnitState& unit) {
  unit.stop_requested = true;
  unit.record.running = false;
  std::thread thread = std::move(unit.io_thread);
  host().changed.notify_all();
  if (!thread.joinable()) return;
  lock.unlock();
  thread.join();
  lock.lock();
}

// Same pattern as for units: set queue_exit, wake the delivery thread, and join it unlocked so it
// can take the lock to observe the flag.
void stop_stream_queue(std::unique_lock<std::mutex>& lock, StreamState& stream) {
  stream.queue_exit = true;
  std::thread thread = std::move(stream.queue);
  host().changed.notify_all();
  if (!thread.joinable()) return;
  lock.unlock();
  thread.join();
  lock.lock();
}

}  // namespace tessaro_platform::detail

namespace tessaro_platform::virtual_host {

using detail::host;
using detail::HostState;
using Lock = std::unique_lock<std::mutex>;

// Produces one sample for a frame and channel. Sine example: 1000 Hz at 48000 Hz and frame 12 give
// a phase of 2π·0.25, so the value is the full amplitude. Ramp ignores both the channel and the
// rate.
float Signal::value(std::uint64_t frame, std::uint32_t channel, double rate) const {
  switch (kind) {
    case Kind::Silence:
      return 0.0F;
    case Kind::Sine: {
      const double phase = 2.0 * std::numbers::pi * frequency_hz * static_cast<double>(frame) / rate;
      return amplitude * static_cast<float>(std::sin(phase));
    }
    case Kind::Ramp:
      return start + step * static_cast<float>(frame);
    case Kind::Samples: {
      // Samples are read as interleaved frames of width channels, with zero treated as one and the
      // channel index wrapped. Example: width 2 and six samples make three frames. With loop,
      // frame 4 becomes frame 1 and channel 3 reads channel 1; without loop, frame 4 is silence.
      // An empty sample list is always silence.
      const std::uint32_t width = channels == 0 ? 1 : channels;
      const std::uint64_t frames = samples.size() / width;
      if (frames == 0) return 0.0F;
      if (frame >= frames) {
        if (!loop) return 0.0F;
        frame %= frames;
      }
      return samples[static_cast<std::size_t>(frame * width + channel % width)];
    }
  }
  return 0.0F;
}

SampleBufferLayout SampleBufferLayout::mono(std::uint32_t frames) { return interleaved(1, frames); }

SampleBufferLayout SampleBufferLayout::interleaved(std::uint32_t channels, std::uint32_t frames) {
  SampleBufferLayout layout;
  // One interleaved plane that carries every channel.
  layout.planes = {Plane{channels}};
  layout.frames = frames;
  return layout;
}

SampleBufferLayout SampleBufferLayout::planar(std::uint32_t planes, std::uint32_t frames) {
  SampleBufferLayout layout;
  // Each plane carries a single channel.
  layout.planes.assign(planes, Plane{1});
  layout.frames = frames;
  return layout;
}

SampleBufferLayout SampleBufferLayout::planar_unequal(std::uint32_t shortfall, std::uint32_t frames) {
  SampleBufferLayout layout = planar(2, frames);
  // The second plane is short by shortfall frames, which build_sample_buffer clamps at zero.
  layout.planes[1].frames_short = shortfall;
  return layout;
}

SampleBufferLayout SampleBufferLayout::no_buffers() {
  SampleBufferLayout layout;
  // Clearing the planes gives a layout with zero buffers, while has_buffer_list keeps its default.
  layout.planes.clear();
  return layout;
}

SampleBufferLayout SampleBufferLayout::zero_length(std::uint32_t planes) {
  // Uses planar's default frame count. Every plane then reports zero bytes, although sample data
  // is still written into storage.
  SampleBufferLayout layout = planar(planes);
  for (Plane& plane : layout.planes) plane.zero_length = true;
  return layout;
}

SampleBufferLayout SampleBufferLayout::screen() {
  SampleBufferLayout layout;
  layout.type = screen_capture::OutputType::Screen;
  return layout;
}

SampleBufferLayout SampleBufferLayout::without_buffer_list() {
  SampleBufferLayout layout;
  layout.has_buffer_list = false;
  return layout;
}

DeliveryObserver::~DeliveryObserver() = default;

VirtualHost& VirtualHost::instance() {
  // Never destroyed, like the host state.
  static VirtualHost* const instance = new VirtualHost();
  return *instance;
}

void VirtualHost::reset() {
  HostState& state = host();
  Lock lock(state.mutex);
  // Bumping the generation first frees every operation blocked in a Hang, so the threads joined
  // below are not left waiting on it.
  ++state.hang_generation;
  state.changed.notify_all();
  // Taken out first, so platform calls made while a thread is joined (with
  // the lock dropped) never see a list being cleared.
  std::vector<std::unique_ptr<detail::UnitState>> units = std::move(state.units);
  std::vector<std::shared_ptr<detail::StreamState>> streams = std::move(state.streams);
  // A moved-from vector is valid but unspecified, so clearing makes both lists certainly empty.
  state.units.clear();
  state.streams.clear();
  for (auto& unit : units) {
    unit->attached = false;
    detail::stop_unit_thread(lock, *unit);
  }
  for (auto& stream : streams) {
    // Detached streams refuse start_capture and add_stream_output. A capturing record becomes
    // Stopped, while a Stopped or StoppedWithError record keeps its state.
    stream->attached = false;
    if (stream->record.state == StreamRecord::State::Capturing) stream->record.state = StreamRecord::State::Stopped;
    detail::stop_stream_queue(lock, *stream);
  }
  for (auto& unit : units) {
    // Units not yet disposed are kept as orphans, so their state outlives the reset. Disposed ones
    // are freed when units goes out of scope.
    if (!unit->record.disposed) state.orphans.push_back(std::move(unit));
  }
  // A parked fetch stays alive through its caller's own reference, so that caller still times out
  // normally.
  state.unanswered.clear();

  // Configuration and counters return to their defaults: real-time pacing, no observer, no
  // permissions decided, prompts unanswered, and unit and stream ids starting at 1 again.
  state.devices.clear();
  state.default_input.reset();
  state.device_list_readable = true;
  state.voice_processing_faults = {};
  state.hardware_faults = {};
  state.next_unit = 1;
  state.displays.clear();
  state.applications.clear();
  state.content_fetch = {};
  state.content_fetches = 0;
  state.layout = {};
  state.stream_faults = {};
  state.next_stream = 1;
  state.pacing = Pacing::RealTime;
  state.delivery_log = false;
  state.observer = nullptr;
  state.microphone_status = avfoundation::AVAuthorizationStatusNotDetermined;
  state.audio_media_type_available = true;
  state.microphone_prompt = PromptAnswer::Unanswered;
  state.microphone_requests = 0;
  state.screen_capture_allowed = false;
  state.screen_capture_prompt = PromptAnswer::Unanswered;
  state.screen_capture_requests = 0;
  state.changed.notify_all();
}

// ---- Input devices

void VirtualHost::set_input_device(InputDevice device) {
  HostState& state = host();
  Lock lock(state.mutex);
  // Units holding a copy of a device with this id get the new description too. The device list
  // then replaces the entry with the same id or appends a new one, so ids stay unique.
  for (auto& unit : state.units) {
    if (unit->device && unit->device->id == device.id) unit->device = device;
  }
  auto it = std::find_if(state.devices.begin(), state.devices.end(),
                         [&](const InputDevice& known) { return known.id == device.id; });
  if (it == state.devices.end()) {
    state.devices.push_back(std::move(device));
  } else {
    *it = std::move(device);
  }
}

void VirtualHost::remove_input_device(AudioObjectID id) {
  HostState& state = host();
  Lock lock(state.mutex);
  // Removal leaves the units' device copies and the default input setting untouched.
  std::erase_if(state.devices, [id](const InputDevice& device) { return device.id == id; });
}

void VirtualHost::set_default_input_device(std::optional<AudioObjectID> id) {
  HostState& state = host();
  Lock lock(state.mutex);
  state.default_input = id;
}

void VirtualHost::set_device_list_readable(bool readable) {
  HostState& state = host();
  Lock lock(state.mutex);
  state.device_list_readable = readable;
}

// ---- Units

namespace {

// Units and streams are kept alike: owned states, each with a record that
// carries its id, in the order they were made.
template <typename Items, typename Id>
auto* find_by_id(const Items& items, Id id) {
  // Linear search in creation order. The null return is cast to the element pointer type, so both
  // returns deduce one type.
  for (const auto& item : items) {
    if (item->record.id == id) return item.get();
  }
  return static_cast<decltype(items.front().get())>(nullptr);
}

template <typename Items>
auto records_of(const Items& items) {
  // Records are copied, so the caller gets a snapshot that stays valid after the lock is released.
  std::vector<decltype(items.front()->record)> records;
  records.reserve(items.size());
  for (const auto& item : items) records.push_back(item->record);
  return records;
}

template <typename Items>
auto last_id_of(const Items& items) -> std::optional<decltype(items.front()->record.id)> {
  // Items are appended in creation order, so the back is the most recently made.
  if (items.empty()) return std::nullopt;
  return items.back()->record.id;
}

detail::UnitState* find_unit(HostState& state, UnitId id) { return find_by_id(state.units, id); }

detail::StreamState* find_stream(HostState& state, StreamId id) { return find_by_id(state.streams, id); }

}  // namespace

void VirtualHost::set_unit_faults(UnitKind kind, UnitFaults faults) {
  // Replaces the fault set for one unit kind. The per-id overload changes only an existing unit
  // and ignores unknown ids.
  HostState& state = host();
  Lock lock(state.mutex);
  (kind == UnitKind::VoiceProcessing ? state.voice_processing_faults : state.hardware_faults) = std::move(faults);
}

void VirtualHost::set_unit_faults(UnitId unit, UnitFaults faults) {
  HostState& state = host();
  Lock lock(state.mutex);
  if (detail::UnitState* found = find_unit(state, unit)) found->faults = std::move(faults);
}

std::vector<UnitRecord> VirtualHost::units() const {
  HostState& state = host();
  Lock lock(state.mutex);
  return records_of(state.units);
}

std::optional<UnitRecord> VirtualHost::unit(UnitId unit) const {
  HostState& state = host();
  Lock lock(state.mutex);
  if (const detail::UnitState* found = find_unit(state, unit)) return found->record;
  return std::nullopt;
}

std::optional<UnitId> VirtualHost::last_unit() const {
  HostState& state = host();
  Lock lock(state.mutex);
  return last_id_of(state.units);
}

// ---- Displays and applications

void VirtualHost::add_display(VirtualDisplay display) {
  HostState& state = host();
  Lock lock(state.mutex);
  state.displays.push_back(display);
}

void VirtualHost::remove_display(std::uint32_t id) {
  HostState& state = host();
  Lock lock(state.mutex);
  std::erase_if(state.displays, [id](const VirtualDisplay& display) { return display.id == id; });
}

void VirtualHost::add_application(Application application) {
  HostState& state = host();
  Lock lock(state.mutex);
  state.applications.push_back(std::move(application));
}

void VirtualHost::remove_application(std::int32_t pid) {
  HostState& state = host();
  Lock lock(state.mutex);
  std::erase_if(state.applications, [pid](const Application& application) { return application.pid == pid; });
}

void VirtualHost::set_content_fetch(ContentFetch fetch) {
  HostState& state = host();
  Lock lock(state.mutex);
  state.content_fetch = std::move(fetch);
}

std::uint64_t VirtualHost::content_fetches() const {
  HostState& state = host();
  Lock lock(state.mutex);
  return state.content_fetches;
}

// ---- Capture streams

void VirtualHost::set_sample_buffer_layout(SampleBufferLayout layout) {
  HostState& state = host();
  Lock lock(state.mutex);
  // Taken up by streams made afterwards, which copy it in make_stream.
  state.layout = std::move(layout);
}

void VirtualHost::set_stream_faults(StreamFaults faults) {
  HostState& state = host();
  Lock lock(state.mutex);
  state.stream_faults = std::move(faults);
}

void VirtualHost::set_sample_buffer_layout(StreamId stream, SampleBufferLayout layout) {
  HostState& state = host();
  Lock lock(state.mutex);
  if (detail::StreamState* found = find_stream(state, stream)) found->layout = std::move(layout);
}

void VirtualHost::set_stream_faults(StreamId stream, StreamFaults faults) {
  HostState& state = host();
  Lock lock(state.mutex);
  if (detail::StreamState* found = find_stream(state, stream)) found->faults = std::move(faults);
}

void VirtualHost::fail_stream(StreamId stream, std::string description, std::int64_t code) {
  HostState& state = host();
  Lock lock(state.mutex);
  // Acts only on a capturing stream. The record becomes StoppedWithError and the delivery thread
  // is woken so it stops. The call then waits for any in-flight callback to finish and reports the
  // error with the lock released. It must not be called from that stream's own output callback,
  // where delivering stays set.
  detail::StreamState* found = find_stream(state, stream);
  if (found == nullptr || found->record.state != StreamRecord::State::Capturing) return;
  found->record.state = StreamRecord::State::StoppedWithError;
  state.changed.notify_all();
  state.changed.wait(lock, [&] { return !found->delivering; });
  lock.unlock();
  screen_capture::report_stream_error(description, code);
}

std::vector<StreamRecord> VirtualHost::streams() const {
  HostState& state = host();
  Lock lock(state.mutex);
  return records_of(state.streams);
}

std::optional<StreamRecord> VirtualHost::stream(StreamId stream) const {
  HostState& state = host();
  Lock lock(state.mutex);
  if (const detail::StreamState* found = find_stream(state, stream)) return found->record;
  return std::nullopt;
}

std::optional<StreamId> VirtualHost::last_stream() const {
  HostState& state = host();
  Lock lock(state.mutex);
  return last_id_of(state.streams);
}

// ---- Delivery

void VirtualHost::set_pacing(Pacing pacing) {
  HostState& state = host();
  Lock lock(state.mutex);
  // Wakes delivery threads so idle ones re-evaluate their gating at once.
  state.pacing = pacing;
  state.changed.notify_all();
}

void VirtualHost::set_delivery_log(bool enabled) {
  HostState& state = host();
  Lock lock(state.mutex);
  state.delivery_log = enabled;
}

std::vector<std::chrono::steady_clock::time_point> VirtualHost::unit_delivery_times(UnitId unit) const {
  HostState& state = host();
  Lock lock(state.mutex);
  const detail::UnitState* found = find_unit(state, unit);
  return found == nullptr ? std::vector<std::chrono::steady_clock::time_point>{} : found->delivery_times;
}

std::vector<std::chrono::steady_clock::time_point> VirtualHost::stream_delivery_times(StreamId stream) const {
  HostState& state = host();
  Lock lock(state.mutex);
  const detail::StreamState* found = find_stream(state, stream);
  return found == nullptr ? std::vector<std::chrono::steady_clock::time_point>{} : found->delivery_times;
}

std::uint64_t VirtualHost::request_unit_buffers(UnitId unit, std::uint64_t count) {
  HostState& state = host();
  Lock lock(state.mutex);
  detail::UnitState* found = find_unit(state, unit);
  if (found == nullptr) return 0;
  // The new target counts from whichever is further along, the previous target or the actual
  // deliveries. Example: requested 5, callbacks 8 and count 2 give 10. An unknown id returns 0.
  found->requested = std::max(found->requested, found->record.callbacks) + count;
  state.changed.notify_all();
  return found->requested;
}

std::uint64_t VirtualHost::request_stream_buffers(StreamId stream, std::uint64_t count) {
  HostState& state = host();
  Lock lock(state.mutex);
  detail::StreamState* found = find_stream(state, stream);
  if (found == nullptr) return 0;
  // Same rule for streams. The target gates delivery only under on-demand pacing.
  found->requested = std::max(found->requested, found->record.buffers_delivered) + count;
  state.changed.notify_all();
  return found->requested;
}

bool VirtualHost::wait_unit_buffers(UnitId unit, std::uint64_t total, std::chrono::milliseconds timeout) {
  HostState& state = host();
  Lock lock(state.mutex);
  // The unit is looked up again on every wake, so a unit that reset has removed yields false at
  // the timeout.
  return state.changed.wait_for(lock, timeout, [&] {
    const detail::UnitState* found = find_unit(state, unit);
    return found != nullptr && found->record.callbacks >= total;
  });
}

bool VirtualHost::wait_stream_buffers(StreamId stream, std::uint64_t total, std::chrono::milliseconds timeout) {
  HostState& state = host();
  Lock lock(state.mutex);
  return state.changed.wait_for(lock, timeout, [&] {
    const detail::StreamState* found = find_stream(state, stream);
    return found != nullptr && found->record.buffers_delivered >= total;
  });
}

bool VirtualHost::deliver_unit_buffers(UnitId unit, std::uint64_t count, std::chrono::milliseconds timeout) {
  const std::uint64_t total = request_unit_buffers(unit, count);
  // A zero target means either an unknown unit, or a count of zero with nothing ever requested or
  // delivered. Both report false without waiting.
  return total != 0 && wait_unit_buffers(unit, total, timeout);
}

bool VirtualHost::deliver_stream_buffers(StreamId stream, std::uint64_t count, std::chrono::milliseconds timeout) {
  const std::uint64_t total = request_stream_buffers(stream, count);
  return total != 0 && wait_stream_buffers(stream, total, timeout);
}

void VirtualHost::set_delivery_observer(DeliveryObserver* observer) {
  HostState& state = host();
  Lock lock(state.mutex);
  // The observer is not owned. Delivery threads copy the pointer under the lock and call it
  // unlocked, and reset clears it.
  state.observer = observer;
}

// ---- Hangs

std::size_t VirtualHost::hanging_operations() const {
  HostState& state = host();
  Lock lock(state.mutex);
  return state.hanging;
}

bool VirtualHost::wait_hanging_operations(std::size_t count, std::chrono::milliseconds timeout) const {
  HostState& state = host();
  Lock lock(state.mutex);
  // True once at least count operations are blocked in a Hang action.
  return state.changed.wait_for(lock, timeout, [&] { return state.hanging >= count; });
}

void VirtualHost::release_hangs() {
  HostState& state = host();
  Lock lock(state.mutex);
  // Every operation hanging now is released. A Hang action started later blocks again until the
  // next increment.
  ++state.hang_generation;
  state.changed.notify_all();
}

// ---- Permissions

void VirtualHost::set_microphone_status(long status) {
  HostState& state = host();
  Lock lock(state.mutex);
  // Set directly; the microphone prompt answer is applied only while the status is not determined.
  state.microphone_status = status;
}

void VirtualHost::set_audio_media_type_available(bool available) {
  HostState& state = host();
  Lock lock(state.mutex);
  state.audio_media_type_available = available;
}

void VirtualHost::set_microphone_prompt_answer(PromptAnswer answer) {
  HostState& state = host();
  Lock lock(state.mutex);
  state.microphone_prompt = answer;
}

std::uint64_t VirtualHost::microphone_requests() const {
  HostState& state = host();
  Lock lock(state.mutex);
  return state.microphone_requests;
}

void VirtualHost::set_screen_capture_allowed(bool allowed) {
  HostState& state = host();
  Lock lock(state.mutex);
  // Set directly; the prompt answer is applied only when CGRequestScreenCaptureAccess finds
  // capture not allowed.
  state.screen_capture_allowed = allowed;
}

void VirtualHost::set_screen_capture_prompt_answer(PromptAnswer answer) {
  HostState& state = host();
  Lock lock(state.mutex);
  state.screen_capture_prompt = answer;
}

std::uint64_t VirtualHost::screen_capture_requests() const {
  HostState& state = host();
  Lock lock(state.mutex);
  return state.screen_capture_requests;
}

}  // namespace tessaro_platform::virtual_host
