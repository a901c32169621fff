/*
 * Implements the engine backend without Python: each operation forwards to the
 * AudioEngineController and turns engine errors into RuntimeError CallErrors. Alongside the
 * controller it keeps its own maps of stream runtimes, route-to-stream links and parked cleanups.
 * Stream creation and sink builds are split into halves so the binding can release the interpreter
 * lock between them: register_stream comes first, then insert_stream_runtime or the rollback.
 * Route consumers and stream states are taken out for a build and put back on failure. A failed
 * start may leave poison, which makes ensure_open report an error. Close runs begin_close, then
 * the worker, then finish_close.
 */
#include "backend/engine_core.hpp"

#include <algorithm>
#include <stdexcept>
#include <memory>
#include <type_traits>
#include <variant>

#include "backend/intentional_leak.hpp"
#include "format.hpp"
#include "gain_node.hpp"

namespace python_ffi::backend {
namespace {

using core_engine::Err;
using core_engine::Ok;
using core_engine::engine::EngineError;

// Every engine error becomes a RuntimeError that carries only the engine's message text.
CallError engine_error(const EngineError& error) { return CallError::runtime_error(error.message()); }

// Puts the separator only between items: {"a","b"} joined with ", " gives "a, b", and an empty
// list gives an empty string.
std::string join(const std::vector<std::string>& items, std::string_view separator) {
  std::string joined;
  for (const auto& item : items) {
    if (!joined.empty()) joined += separator;
    joined += item;
  }
  return joined;
}

// An odd ring would let a write that finds it nearly full end inside a frame,
// and every value after it would land in the other channel.
std::size_t whole_frames(std::size_t values) {
  constexpr std::size_t channels = core_engine::format::MASTER_FORMAT.channels;
  // With 2 channels, 4095 becomes 4095 + (2 - 1) % 2 = 4096, while 4096 stays 4096 + (2 - 0) % 2 =
  // 4096; the outer modulo leaves a count that is already whole unchanged.
  return values + (channels - values % channels) % channels;
}

}  // namespace

// The chunk queue is raised to at least 1, so a requested 0 still leaves room for one chunk.
EngineBackendCore::EngineBackendCore(EngineCapacities capacities)
    : controller_(COMMAND_CAPACITY, whole_frames(capacities.ring)),
      chunk_queue_capacity_(std::max<std::size_t>(capacities.chunk_queue, 1)) {}

Result<void, CallError> EngineBackendCore::ensure_open() const {
  // Closed is checked before poison, so a closed engine reports that it is closed even if it was
  // also poisoned.
  if (closed_) return Err{CallError::runtime_error("audio engine backend is closed")};
  if (!poison_) return Ok{};
  // Poison that lists timed-out streams names them, since their sources were parked rather than
  // stopped.
  if (!poison_->timed_out_streams.empty()) {
    return Err{CallError::runtime_error("audio engine backend is unusable after a native startup timeout: " +
                                        poison_->message + " (timed out stream(s): " +
                                        join(poison_->timed_out_streams, ", ") + ")")};
  }
  return Err{CallError::runtime_error("audio engine backend is unusable after a native startup failure: " +
                                      poison_->message)};
}

Result<RealTimePipeline, CallError> EngineBackendCore::register_stream(std::string_view stream_id) {
  // The controller stream comes first; its source is created afterwards, and if that fails the
  // stream must be removed through rollback_failed_stream_creation.
  auto pipeline = controller_.create_stream(stream_id, PROCESSOR_CAPACITY, ROUTE_CAPACITY);
  if (!pipeline) return Err{engine_error(pipeline.error())};
  return std::move(pipeline).value();
}

CallError EngineBackendCore::rollback_failed_stream_creation(std::string_view stream_id, CallError error) {
  auto removed = controller_.remove_stream(stream_id);
  // When the removal works, the original error is returned unchanged; otherwise both texts are
  // joined into one RuntimeError, such as "ValueError: ...; additionally failed to roll back
  // controller stream 's': ...".
  if (removed) return error;
  return CallError::runtime_error(error.rendered() + "; additionally failed to roll back controller stream '" +
                                  std::string(stream_id) + "': " + removed.error().message());
}

void EngineBackendCore::insert_stream_runtime(std::string stream_id, StreamRuntime runtime) {
  // A new runtime is recorded as not started; an existing entry with the same id is replaced and
  // its old state is destroyed.
  stream_runtimes_.insert_or_assign(std::move(stream_id), StreamRuntimeState{std::move(runtime), false});
}

Result<void, CallError> EngineBackendCore::add_gain_processor(std::string_view stream_id, std::string processor_id,
                                                              float gain) {
  auto added = controller_.add_processor(stream_id, std::make_unique<core_engine::processor::GainProcessorNode>(std::move(processor_id), gain));
  if (!added) return Err{engine_error(added.error())};
  return Ok{};
}

Result<void, CallError> EngineBackendCore::route(std::string route_id, std::string_view stream_id) {
  // The controller is asked first, so route_streams_ records only routes it accepted; reusing a
  // route id points it at the newest stream.
  auto routed = controller_.route(stream_id, route_id);
  if (!routed) return Err{engine_error(routed.error())};
  route_streams_.insert_or_assign(std::move(route_id), std::string(stream_id));
  return Ok{};
}

Result<void, CallError> EngineBackendCore::ensure_route_consumers_available(
    const std::vector<std::string>& route_ids) const {
  if (route_ids.empty()) return Err{CallError::value_error("routes must not be empty")};
  // Each name is compared with the names before it, so ["a","b","a"] fails at the third entry.
  for (auto route_id = route_ids.begin(); route_id != route_ids.end(); ++route_id) {
    // A route has one reading end, so it can feed a sink once.
    if (std::find(route_ids.begin(), route_id, *route_id) != route_id) {
      return Err{CallError::value_error("route '" + *route_id + "' is named more than once")};
    }
  }
  // Duplicates are checked before availability, so a repeated name is reported as repeated even if
  // the route does not exist.
  for (const auto& route_id : route_ids) {
    if (!controller_.has_output_consumer(route_id)) {
      return Err{CallError::value_error("route '" + route_id + "' is not available")};
    }
  }
  return Ok{};
}

Result<std::vector<std::string>, CallError> EngineBackendCore::stream_ids_for_routes(
    const std::vector<std::string>& route_ids) const {
  std::vector<std::string> stream_ids;
  for (const auto& route_id : route_ids) {
    auto entry = route_streams_.find(route_id);
    if (entry == route_streams_.end()) return Err{CallError::value_error("route '" + route_id + "' is not registered")};
    // A stream fed by several routes is listed once, in first-seen order: r1→s, r2→t, r3→s gives
    // [s, t].
    if (std::find(stream_ids.begin(), stream_ids.end(), entry->second) == stream_ids.end()) {
      stream_ids.push_back(entry->second);
    }
  }
  return stream_ids;
}

Result<StreamStateList, CallError> EngineBackendCore::take_stream_states(const std::vector<std::string>& stream_ids) {
  // All ids are checked before any is removed, so a missing id leaves the map whole. The ids must
  // be distinct, as stream_ids_for_routes returns them; a repeated id would find its node already
  // extracted and reach the throw.
  for (const auto& stream_id : stream_ids) {
    if (!stream_runtimes_.contains(stream_id)) {
      return Err{CallError::value_error("stream '" + stream_id + "' is not registered")};
    }
  }
  StreamStateList states;
  states.reserve(stream_ids.size());
  for (const auto& stream_id : stream_ids) {
    auto node = stream_runtimes_.extract(stream_id);
    if (node.empty()) throw std::logic_error("stream state presence checked before removal");
    // Key and state are moved out of the extracted node, so the build alone owns them until they
    // are restored.
    states.emplace_back(std::move(node.key()), std::move(node.mapped()));
  }
  return states;
}

void EngineBackendCore::restore_stream_states(StreamStateList states) {
  for (auto& [stream_id, state] : states) stream_runtimes_.insert_or_assign(std::move(stream_id), std::move(state));
}

Result<RouteConsumerList, CallError> EngineBackendCore::take_route_consumers(const std::vector<std::string>& route_ids) {
  // Empty, repeated or unavailable routes are rejected before any consumer is taken, so those
  // cases take nothing from the controller.
  if (auto available = ensure_route_consumers_available(route_ids); !available) return Err{std::move(available).error()};
  RouteConsumerList consumers;
  consumers.reserve(route_ids.size());
  for (const auto& route_id : route_ids) {
    auto consumer = controller_.take_output_consumer(route_id);
    if (!consumer) {
      // The same route named twice: hand back what was taken so far.
      auto restored = restore_route_consumers(std::move(consumers));
      (void)restored;
      return Err{CallError::value_error("route '" + route_id + "' is not available")};
    }
    consumers.emplace_back(route_id, std::move(*consumer));
  }
  return consumers;
}

Result<void, CallError> EngineBackendCore::restore_route_consumers(RouteConsumerList consumers) {
  // Consumers go back in list order, and the first failure ends the loop.
  for (auto& [route_id, consumer] : consumers) {
    auto restored = controller_.restore_output_consumer(route_id, std::move(consumer));
    // The consumers not restored yet are released with the list.
    if (!restored) return Err{engine_error(restored.error())};
  }
  return Ok{};
}

CallError EngineBackendCore::absorb_start_failure(StartStreamsError failure) {
  // The states are put back first, so the backend again owns every runtime the failed start held;
  // each parked cleanup replaces any older entry for the same stream.
  restore_stream_states(std::move(failure.states));
  for (auto& [stream_id, cleanup] : failure.pending_cleanups) {
    pending_cleanups_.insert_or_assign(stream_id, std::move(cleanup));
  }
  // An empty failure.poison leaves poison_ empty, so a start whose roll-back worked keeps the
  // engine usable.
  poison_ = std::move(failure.poison);
  return CallError::runtime_error(std::move(failure.message));
}

CloseWork EngineBackendCore::begin_close() {
  CloseWork work;
  // Parked cleanups are handed over on every call, even after closing, which is why close_has_work
  // stays true while any remain; runtimes are taken only on the first close.
  work.pending_cleanups = std::exchange(pending_cleanups_, {});
  if (!closed_) work.runtimes = std::exchange(stream_runtimes_, {});
  return work;
}

std::optional<CallError> EngineBackendCore::finish_close(CloseWorkerResult worker_result) {
  // The worker's still-parked set replaces the map as a whole, so a later close tries them again.
  pending_cleanups_ = std::move(worker_result.pending_cleanups);
  auto& worker_error = worker_result.error;
  if (!closed_) {
    route_streams_.clear();
    closed_ = true;
  }
  // A poisoned engine, or a worker that reported nothing, raises no close error.
  if (poison_ || !worker_error) return std::nullopt;
  // A TimeoutError needs both phrases in the text; any other text becomes a RuntimeError.
  const bool deadline_missed = worker_error->find("timed out") != std::string::npos &&
                               worker_error->find("lifecycle deadline") != std::string::npos;
  return CallError{deadline_missed ? ErrorType::TimeoutError : ErrorType::RuntimeError, std::move(*worker_error)};
}

void EngineBackendCore::abandon_native_sources() {
  for (auto& entry : stream_runtimes_) {
    std::visit(
        [](auto& source) {
          using Source = typename std::remove_reference_t<decltype(source)>::element_type;
          // A native source is released from its owning pointer and marked as an intentional leak,
          // so its stop never runs; a SyntheticSource stays owned and is destroyed with the map.
          if constexpr (!std::is_same_v<Source, SyntheticSource>) mark_intentional_leak(source.release());
        },
        entry.second.runtime);
  }
  // Parked cleanups are taken out and passed to abandon, which leaves pending_cleanups_ empty.
  abandon(std::exchange(pending_cleanups_, {}));
}

bool EngineBackendCore::has_stream_runtime(std::string_view stream_id) const {
  return stream_runtimes_.find(std::string(stream_id)) != stream_runtimes_.end();
}

bool EngineBackendCore::has_pending_cleanup(std::string_view stream_id) const {
  return pending_cleanups_.find(std::string(stream_id)) != pending_cleanups_.end();
}

}  // namespace python_ffi::backend
