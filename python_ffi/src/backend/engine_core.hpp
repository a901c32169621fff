// The engine backend without Python: the controller, the native side of every
// stream, the routes made from them, the poison record and the closed flag,
// with the operations the engine object and the sink builds are made of.
// Errors come back as the Python errors they will become.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "backend/call_error.hpp"
#include "backend/lifecycle.hpp"
#include "backend/source_factory.hpp"
#include "backend/stream_runtime.hpp"
#include "engine/controller.hpp"
#include "metrics.hpp"
#include "result.hpp"

namespace python_ffi::backend {

using core_engine::Result;
using core_engine::engine::AudioEngineController;
using core_engine::engine::RealTimePipeline;
using core_engine::engine::RouteConsumer;
using core_engine::engine::StringMap;

inline constexpr std::size_t COMMAND_CAPACITY = 32;
inline constexpr std::size_t PROCESSOR_CAPACITY = 32;
inline constexpr std::size_t ROUTE_CAPACITY = 16;

// What an engine's buffers hold, chosen when it is made.
struct EngineCapacities {
  // Values of the master format in each route's ring (4096: 43 ms of 48 kHz
  // stereo), rounded up to whole frames.
  std::size_t ring = 4096;
  // Chunks each ASR sink's Python callable may fall behind by.
  std::size_t chunk_queue = 32;
};
inline constexpr std::uint64_t MAX_RING_CAPACITY = std::uint64_t{1} << 31;
inline constexpr std::uint64_t MAX_CHUNK_QUEUE_CAPACITY = 65536;

using RouteConsumerList = std::vector<std::pair<std::string, RouteConsumer>>;

// What a close hands to the close worker, which runs without the lock.
struct CloseWork {
  PendingCleanupMap pending_cleanups;
  StringMap<StreamRuntimeState> runtimes;
};

class EngineBackendCore {
 public:
  explicit EngineBackendCore(EngineCapacities capacities = {});

  std::size_t ring_capacity() const { return controller_.ring_capacity(); }
  std::size_t chunk_queue_capacity() const { return chunk_queue_capacity_; }

  Result<void, CallError> ensure_open() const;

  // create_stream in two halves around the source creation, which runs with
  // the interpreter lock released.
  Result<RealTimePipeline, CallError> register_stream(std::string_view stream_id);
  // Removes the controller stream again after its source failed.
  CallError rollback_failed_stream_creation(std::string_view stream_id, CallError error);
  void insert_stream_runtime(std::string stream_id, StreamRuntime runtime);

  Result<void, CallError> add_gain_processor(std::string_view stream_id, std::string processor_id, float gain);
  Result<void, CallError> route(std::string route_id, std::string_view stream_id);

  std::map<std::string, core_engine::metrics::StreamMetricsSnapshot> get_stats() const { return controller_.get_stats(); }

  // The engine-side half of a sink build, called in this order.
  Result<void, CallError> ensure_route_consumers_available(const std::vector<std::string>& route_ids) const;
  Result<std::vector<std::string>, CallError> stream_ids_for_routes(const std::vector<std::string>& route_ids) const;
  Result<StreamStateList, CallError> take_stream_states(const std::vector<std::string>& stream_ids);
  void restore_stream_states(StreamStateList states);
  Result<RouteConsumerList, CallError> take_route_consumers(const std::vector<std::string>& route_ids);
  Result<void, CallError> restore_route_consumers(RouteConsumerList consumers);
  // Puts a failed start's states back, parks what it left running and
  // records its poison; returns the error to raise.
  CallError absorb_start_failure(StartStreamsError failure);

  // close in two halves around the close worker.
  // A closed engine still has work while parked sources remain.
  bool close_has_work() const { return !closed_ || !pending_cleanups_.empty(); }
  CloseWork begin_close();
  // Returns the error to raise, if any.
  std::optional<CallError> finish_close(CloseWorkerResult worker_result);

  // For a release without the interpreter: native sources, whose stop may
  // hang, are left running and parked ones are left alone; the rest is
  // released as usual.
  void abandon_native_sources();

  bool closed() const { return closed_; }
  const std::optional<BackendPoisonState>& poison() const { return poison_; }
  bool has_stream_runtime(std::string_view stream_id) const;
  bool has_pending_cleanup(std::string_view stream_id) const;

 private:
  AudioEngineController controller_;
  std::size_t chunk_queue_capacity_;
  std::optional<BackendPoisonState> poison_;
  StringMap<StreamRuntimeState> stream_runtimes_;
  PendingCleanupMap pending_cleanups_;
  StringMap<std::string> route_streams_;
  bool closed_ = false;
};

}  // namespace python_ffi::backend
