// Starting every source of a sink build under one deadline, with roll-back of
// what was started when one of them fails, and the engine's close worker.
// Everything here runs with the interpreter lock released and takes its
// inputs by move.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "backend/native_lifecycle.hpp"
#include "backend/stream_runtime.hpp"
#include "engine/controller.hpp"
#include "result.hpp"

namespace python_ffi::backend {

// Makes an engine unusable until it is closed.
struct BackendPoisonState {
  std::string message;
  // Sorted and without duplicates: the streams whose worker was parked.
  std::vector<std::string> timed_out_streams;
};

struct StartStreamsError {
  std::string message;
  // Every state still held, to be put back into the backend.
  StreamStateList states;
  std::optional<BackendPoisonState> poison;
  // Sources parked during this start.
  PendingCleanupMap pending_cleanups;
};

// Starts every entry not started yet, in list order. States started by an
// earlier sink build are neither restarted nor rolled back.
core_engine::Result<StreamStateList, StartStreamsError> start_stream_states_with_timeout(
    StreamStateList states, LifecycleClock::duration timeout);

struct CloseWorkerResult {
  std::optional<std::string> error;
  // What is still parked, to be collected by a later close.
  PendingCleanupMap pending_cleanups;
};

// Collects earlier parked sources, then stops every started runtime,
// screen-capture sources first, and releases them. What misses the deadline
// or fails to stop is parked. The error is the first text of the pass.
CloseWorkerResult run_engine_close_worker(PendingCleanupMap pending,
                                          core_engine::engine::StringMap<StreamRuntimeState> runtimes);

}  // namespace python_ffi::backend
