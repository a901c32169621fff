#include "backend/lifecycle.hpp"

#include <algorithm>
#include <iterator>
#include <utility>

namespace python_ffi::backend {
namespace {

using core_engine::Err;
using core_engine::Result;
using Deadline = LifecycleClock::time_point;

// Starts one runtime; returns the error text on failure. Synthetic sources
// start in place: their start never waits on the system.
struct StartRuntime {
  Deadline deadline;
  std::optional<std::string> operator()(std::unique_ptr<SyntheticSource>& source) const {
    auto started = source->start();
    if (!started) return started.error().message();
    return std::nullopt;
  }
};

struct StopRuntime {
  Deadline deadline;
  std::optional<std::string> operator()(std::unique_ptr<SyntheticSource>& source) const {
    auto stopped = source->stop();
    if (!stopped) return stopped.error().message();
    return std::nullopt;
  }
};

std::optional<std::string> start_runtime(StreamRuntime& runtime, Deadline deadline) {
  return std::visit(StartRuntime{deadline}, runtime);
}

std::optional<std::string> stop_runtime(StreamRuntime& runtime, Deadline deadline) {
  return std::visit(StopRuntime{deadline}, runtime);
}

// Undoes the starts of this build, newest first. The first failure ends the
// roll-back and leaves the older starts started.
std::optional<BackendPoisonState> rollback_started_states_with_deadline(StreamStateList& states,
                                                                        const std::vector<std::string>& started_ids,
                                                                        Deadline deadline) {
  for (auto id = started_ids.rbegin(); id != started_ids.rend(); ++id) {
    auto entry = std::find_if(states.begin(), states.end(), [&](const auto& state) { return state.first == *id; });
    if (entry == states.end()) continue;
    if (auto error = stop_runtime(entry->second.runtime, deadline)) {
      entry->second.started = true;
      return BackendPoisonState{"failed to roll back source for stream '" + *id + "': " + *error, {}};
    }
    entry->second.started = false;
  }
  return std::nullopt;
}

}  // namespace

Result<StreamStateList, StartStreamsError> start_stream_states_with_timeout(StreamStateList states,
                                                                            LifecycleClock::duration timeout) {
  const Deadline deadline = LifecycleClock::now() + timeout;
  std::vector<std::string> started_ids;
  for (auto& [id, state] : states) {
    if (state.started) continue;
    auto error = start_runtime(state.runtime, deadline);
    if (!error) {
      state.started = true;
      started_ids.push_back(id);
      continue;
    }
    std::string message = "failed to start source for stream '" + id + "': " + *error;
    auto rollback_failure = rollback_started_states_with_deadline(states, started_ids, deadline);
    if (!rollback_failure) return Err{StartStreamsError{std::move(message), std::move(states), std::nullopt}};
    std::string combined = message + "; " + rollback_failure->message;
    BackendPoisonState poison{combined, std::move(rollback_failure->timed_out_streams)};
    return Err{StartStreamsError{std::move(combined), std::move(states), std::move(poison)}};
  }
  return states;
}

std::optional<std::string> run_engine_close_worker(core_engine::engine::StringMap<StreamRuntimeState> runtimes) {
  const Deadline deadline = LifecycleClock::now() + STOP_DEADLINE_SECS;
  StreamStateList ordered;
  ordered.reserve(runtimes.size());
  for (auto& entry : runtimes) ordered.emplace_back(entry.first, std::move(entry.second));
  runtimes.clear();
  std::stable_sort(ordered.begin(), ordered.end(), [](const auto& a, const auto& b) {
    return stop_order_key(a.second.runtime) < stop_order_key(b.second.runtime);
  });

  std::optional<std::string> first_error;
  for (auto& [id, state] : ordered) {
    if (!state.started) continue;
    // A synthetic source that failed to stop has nothing left to collect: it
    // is released with the rest.
    if (auto error = stop_runtime(state.runtime, deadline); error && !first_error) {
      first_error = "failed to stop source: " + *error;
    }
  }
  return first_error;
}

}  // namespace python_ffi::backend
