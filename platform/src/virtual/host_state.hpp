// The virtual host's state, shared by the control API and the platform calls
// it answers. One mutex guards all of it; delivery threads drop it around
// every call into a source.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "tessaro_platform/core_audio.h"
#include "tessaro_platform/host.hpp"
#include "tessaro_platform/permissions.hpp"
#include "tessaro_platform/screen_capture.hpp"
#include "tessaro_platform/virtual_host.hpp"

namespace tessaro_platform::detail {

using namespace virtual_host;

struct UnitState {
  UnitRecord record;
  UnitFaults faults;
  // The device written with CurrentDevice, and the one bound at initialise.
  std::optional<AudioObjectID> current_device;
  std::optional<InputDevice> device;
  std::optional<AudioStreamBasicDescription> adopted_format;
  std::uint32_t format_reads = 0;
  AURenderCallbackStruct callback{nullptr, nullptr};
  // False once the host was reset under it.
  bool attached = true;
  bool stop_requested = false;
  std::thread io_thread;
  std::thread::id io_thread_id;
  std::uint64_t requested = 0;
  std::uint64_t frame_position = 0;
  // When each delivery began, while the host keeps a delivery log.
  std::vector<std::chrono::steady_clock::time_point> delivery_times;
};

struct StreamState {
  StreamRecord record;
  StreamFaults faults;
  SampleBufferLayout layout;
  std::unique_ptr<screen_capture::StreamOutput> output;
  bool attached = true;
  bool queue_exit = false;
  bool delivering = false;
  std::thread queue;
  std::thread::id queue_id;
  std::uint64_t requested = 0;
  std::uint64_t frame_position = 0;
  // Reused for every delivery.
  std::vector<float> storage;
  std::vector<AudioBuffer> buffers;
  std::shared_ptr<const void> block = std::make_shared<int>(0);
  std::vector<std::chrono::steady_clock::time_point> delivery_times;
};

struct PendingFetch;

struct HostState {
  mutable std::mutex mutex;
  // Signalled on every change a waiter may look for.
  mutable std::condition_variable changed;

  std::vector<InputDevice> devices;
  std::optional<AudioObjectID> default_input;
  bool device_list_readable = true;
  UnitFaults voice_processing_faults;
  UnitFaults hardware_faults;
  std::vector<std::unique_ptr<UnitState>> units;
  // Units their owners still hold after a reset.
  std::vector<std::unique_ptr<UnitState>> orphans;
  UnitId next_unit = 1;

  std::vector<VirtualDisplay> displays;
  std::vector<Application> applications;
  ContentFetch content_fetch;
  std::uint64_t content_fetches = 0;
  // Fetches the platform will never answer.
  std::vector<std::shared_ptr<PendingFetch>> unanswered;

  SampleBufferLayout layout;
  StreamFaults stream_faults;
  std::vector<std::shared_ptr<StreamState>> streams;
  StreamId next_stream = 1;

  Pacing pacing = Pacing::RealTime;
  bool delivery_log = false;
  DeliveryObserver* observer = nullptr;

  std::size_t hanging = 0;
  std::uint64_t hang_generation = 0;

  long microphone_status = avfoundation::AVAuthorizationStatusNotDetermined;
  bool audio_media_type_available = true;
  PromptAnswer microphone_prompt = PromptAnswer::Unanswered;
  std::uint64_t microphone_requests = 0;
  bool screen_capture_allowed = false;
  PromptAnswer screen_capture_prompt = PromptAnswer::Unanswered;
  std::uint64_t screen_capture_requests = 0;
};

HostState& host();

// Carries out an action with the lock held; a hang or delay drops it while
// waiting. Returns true when the action fails.
bool perform(std::unique_lock<std::mutex>& lock, Action action);

const InputDevice* find_device(const HostState& state, AudioObjectID id);

// Ends the I/O thread of a unit; the lock is dropped while joining.
void stop_unit_thread(std::unique_lock<std::mutex>& lock, UnitState& unit);
// Ends the queue thread of a stream; the lock is dropped while joining.
void stop_stream_queue(std::unique_lock<std::mutex>& lock, StreamState& stream);

// When real-time pacing delivers next, one buffer period after `previous`. A
// device does not wait for a late reader: periods missed while the delivery
// thread was kept off the processor are skipped, not made up in a burst.
inline std::chrono::steady_clock::time_point next_delivery(std::chrono::steady_clock::time_point previous,
                                                            double period_seconds) {
  const auto next = previous + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                   std::chrono::duration<double>(period_seconds));
  const auto now = std::chrono::steady_clock::now();
  return next < now ? now : next;
}

}  // namespace tessaro_platform::detail
