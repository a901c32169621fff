// Starting every source of a sink build under one deadline, with roll-back of
// what was started when one of them fails, and the engine's close worker.
// Everything here runs with the interpreter lock released and takes its
// inputs by move.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "backend/stream_runtime.hpp"
#include "engine/controller.hpp"
#include "result.hpp"

namespace python_ffi::backend {

using LifecycleClock = std::chrono::steady_clock;

inline constexpr std::chrono::seconds START_DEADLINE_SECS{10};
inline constexpr std::chrono::seconds STOP_DEADLINE_SECS{2};

// Makes an engine unusable until it is closed.
struct BackendPoisonState {
  std::string message;
  // Sorted and without duplicates.
  std::vector<std::string> timed_out_streams;
};

struct StartStreamsError {
  std::string message;
  // Every state still held, to be put back into the backend.
  StreamStateList states;
  std::optional<BackendPoisonState> poison;
};

// Starts every entry not started yet, in list order. States started by an
// earlier sink build are neither restarted nor rolled back.
core_engine::Result<StreamStateList, StartStreamsError> start_stream_states_with_timeout(
    StreamStateList states, LifecycleClock::duration timeout);

// Stops every started runtime and releases them all, screen-capture sources
// first. Returns the first error text.
std::optional<std::string> run_engine_close_worker(core_engine::engine::StringMap<StreamRuntimeState> runtimes);

}  // namespace python_ffi::backend
