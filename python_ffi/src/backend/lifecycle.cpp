/*
 * Starts the not-yet-started states of a sink build one at a time under a single deadline. When a
 * start fails, it stops the ones this call started, newest first, and puts each state back at its
 * place in the list. Each step ends as Completed, Failed or Unfinished. An unfinished start, or a
 * roll-back that fails, produces poison and may park a cleanup for the stream. The close worker
 * first collects earlier parked cleanups, then stops started runtimes in stop_order_key order
 * under one deadline, parking whatever does not stop and keeping the first error text.
 */
#include "backend/lifecycle.hpp"

#include <algorithm>
#include <iterator>

namespace python_ffi::backend {
namespace {

using core_engine::Err;
using core_engine::Result;

// The poison and parked cleanups from the first roll-back step that did not complete.
struct RollbackFailure {
  BackendPoisonState poison;
  PendingCleanupMap parked;
};

// Sorts, then erases adjacent duplicates: {"b","a","b"} becomes {"a","b"}.
void sort_unique(std::vector<std::string>& ids) {
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
}

auto index_of(StreamStateList& states, const std::string& id) {
  return std::find_if(states.begin(), states.end(), [&](const auto& state) { return state.first == id; });
}

// Undoes the starts of this build, newest first. The first failure ends the
// roll-back and leaves the older starts started.
std::optional<RollbackFailure> rollback_started_states_with_deadline(StreamStateList& states,
                                                                     const std::vector<std::string>& started_ids,
                                                                     Deadline deadline) {
  for (auto id = started_ids.rbegin(); id != started_ids.rend(); ++id) {
    auto entry = index_of(states, *id);
    // An id no longer in the list is skipped.
    if (entry == states.end()) continue;
    // The index is kept so the stopped state goes back at the same position, which keeps the list
    // order for a later start.
    const auto index = std::distance(states.begin(), entry);
    StreamRuntimeState state = std::move(entry->second);
    states.erase(entry);

    auto stopped = stop_stream_runtime_with_deadline(std::move(state.runtime), deadline);
    // put_back dereferences stopped.runtime; the path that did not complete checks it first.
    auto put_back = [&](bool started) {
      states.insert(states.begin() + index, {*id, StreamRuntimeState{std::move(*stopped.runtime), started}});
    };
    if (stopped.kind == OutcomeKind::Completed) {
      put_back(false);
      continue;
    }
    // A runtime that failed to stop is put back as still started, so the close worker, which stops
    // only started runtimes, will try again.
    if (stopped.runtime) put_back(true);
    RollbackFailure failure{{"failed to roll back source for stream '" + *id + "': " + stopped.message, {}}, {}};
    // Only a parked cleanup marks the stream as timed out; a plain stop failure poisons the engine
    // without naming the stream.
    if (stopped.cleanup) {
      failure.poison.timed_out_streams.push_back(*id);
      failure.parked.insert_or_assign(*id, std::move(*stopped.cleanup));
    }
    return failure;
  }
  return std::nullopt;
}

// A start that failed cleanly: the engine stays usable if the roll-back works.
StartStreamsError after_failed_start(StreamStateList states, const std::vector<std::string>& started_ids,
                                     Deadline deadline, std::string message) {
  auto rollback = rollback_started_states_with_deadline(states, started_ids, deadline);
  // A roll-back that worked yields no poison; otherwise the messages are joined as "start error;
  // roll-back error".
  if (!rollback) return {std::move(message), std::move(states), std::nullopt, {}};
  std::string combined = message + "; " + rollback->poison.message;
  BackendPoisonState poison{combined, std::move(rollback->poison.timed_out_streams)};
  return {std::move(combined), std::move(states), std::move(poison), std::move(rollback->parked)};
}

// A start that did not finish always poisons the engine.
StartStreamsError after_unfinished_start(StreamStateList states, const std::vector<std::string>& started_ids,
                                         Deadline deadline, std::string message, PendingCleanupMap parked,
                                         std::vector<std::string> timed_out) {
  auto rollback = rollback_started_states_with_deadline(states, started_ids, deadline);
  if (rollback) {
    // Roll-back parks and timeouts are merged into those of the unfinished start, with roll-back
    // entries replacing any for the same id.
    for (auto& [id, cleanup] : rollback->parked) parked.insert_or_assign(id, std::move(cleanup));
    timed_out.insert(timed_out.end(), rollback->poison.timed_out_streams.begin(),
                     rollback->poison.timed_out_streams.end());
    message += "; " + rollback->poison.message;
  }
  // Keeps BackendPoisonState's rule that timed_out_streams is sorted and has no duplicates.
  sort_unique(timed_out);
  BackendPoisonState poison{message, std::move(timed_out)};
  return {std::move(message), std::move(states), std::move(poison), std::move(parked)};
}

}  // namespace

Result<StreamStateList, StartStreamsError> start_stream_states_with_timeout(StreamStateList states,
                                                                            LifecycleClock::duration timeout) {
  // One deadline covers every start and any roll-back: with a 5 s timeout, a start that takes 4 s
  // leaves 1 s for all that follows.
  const Deadline deadline = LifecycleClock::now() + timeout;
  std::vector<std::string> started_ids;
  for (std::size_t j = 0; j < states.size(); ++j) {
    // States started by an earlier build are left as they are.
    if (states[j].second.started) continue;
    std::string id = states[j].first;
    StreamRuntimeState state = std::move(states[j].second);
    // The state is erased before its start and reinserted at index j, so j still points at it
    // afterwards and ++j moves on to the next entry.
    states.erase(states.begin() + static_cast<std::ptrdiff_t>(j));

    auto started = start_stream_runtime_with_deadline(std::move(state.runtime), deadline);
    const auto at = states.begin() + static_cast<std::ptrdiff_t>(j);
    std::string message = "failed to start source for stream '" + id + "': " + started.message;
    switch (started.kind) {
      case OutcomeKind::Completed:
        states.insert(at, {id, StreamRuntimeState{std::move(*started.runtime), true}});
        started_ids.push_back(std::move(id));
        continue;
      case OutcomeKind::Failed:
        states.insert(at, {id, StreamRuntimeState{std::move(*started.runtime), false}});
        return Err{after_failed_start(std::move(states), started_ids, deadline, std::move(message))};
      case OutcomeKind::Unfinished: {
        // An unfinished start may give back no runtime, in which case the stream's state leaves
        // the list.
        if (started.runtime) states.insert(at, {id, StreamRuntimeState{std::move(*started.runtime), false}});
        PendingCleanupMap parked;
        std::vector<std::string> timed_out;
        if (started.cleanup) {
          parked.insert_or_assign(id, std::move(*started.cleanup));
          timed_out.push_back(id);
        }
        return Err{after_unfinished_start(std::move(states), started_ids, deadline, std::move(message),
                                          std::move(parked), std::move(timed_out))};
      }
    }
  }
  return states;
}

CloseWorkerResult run_engine_close_worker(PendingCleanupMap pending,
                                          core_engine::engine::StringMap<StreamRuntimeState> runtimes) {
  // One deadline covers both the collection of parked cleanups and every stop.
  const Deadline deadline = LifecycleClock::now() + STOP_DEADLINE_SECS;
  auto [parked, first_error] = cleanup_pending_cleanups_with_deadline(std::move(pending), deadline);

  StreamStateList ordered;
  ordered.reserve(runtimes.size());
  for (auto& entry : runtimes) ordered.emplace_back(entry.first, std::move(entry.second));
  runtimes.clear();
  // stable_sort keeps map iteration order among runtimes with equal keys.
  std::stable_sort(ordered.begin(), ordered.end(), [](const auto& a, const auto& b) {
    return stop_order_key(a.second.runtime) < stop_order_key(b.second.runtime);
  });

  for (auto& [id, state] : ordered) {
    // An idle source needs no stop; it is released with the list.
    if (!state.started) continue;
    auto stopped = stop_stream_runtime_with_deadline(std::move(state.runtime), deadline);
    if (stopped.kind == OutcomeKind::Completed) continue;
    if (stopped.runtime) {
      // A runtime that failed to stop is parked when it can be turned into a ready cleanup.
      if (auto ready = pending_cleanup_from_ready_runtime(std::move(*stopped.runtime))) {
        parked.insert_or_assign(id, std::move(*ready));
      }
    }
    // A cleanup returned by the stop replaces one made from the runtime under the same id.
    if (stopped.cleanup) parked.insert_or_assign(id, std::move(*stopped.cleanup));
    // Only the first failure's text is kept; later ones still park but are not reported.
    if (!first_error) first_error = "failed to stop source: " + stopped.message;
  }
  return {std::move(first_error), std::move(parked)};
}

}  // namespace python_ffi::backend
