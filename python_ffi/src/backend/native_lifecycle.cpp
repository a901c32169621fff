/*
 * Starts and stops a stream runtime and collects parked cleanups. Synthetic sources start and stop
 * in place, and native ones go through the header's deadline-bounded worker; both end as a
 * RuntimeOutcome. A parked entry is collected by waiting for its worker's result until the shared
 * deadline. What a finished start or a Ready entry left is then stopped under that same deadline,
 * and what a finished stop left is released. Entries that are still unfinished go into a new map,
 * together with the first error text met. abandon leaks a map instead of releasing it.
 */
#include "backend/native_lifecycle.hpp"

#include <type_traits>

#include "backend/intentional_leak.hpp"

namespace python_ffi::backend {
namespace {

using core_engine::engine::make_channel;

// Checked with if constexpr, so that only the matching branch is compiled for each alternative of
// the runtime variant.
template <typename Source>
constexpr bool IS_SYNTHETIC = std::is_same_v<Source, SyntheticSource>;

template <typename Source>
RuntimeOutcome to_runtime_outcome(LifecycleOutcome<Source> outcome) {
  // The kind and message carry over. runtime and cleanup stay empty unless the native outcome
  // holds a source or a parked worker, so an Unfinished outcome with a parked worker returns no
  // runtime.
  RuntimeOutcome result{outcome.kind, std::nullopt, std::move(outcome.message), std::nullopt};
  if (outcome.source) result.runtime = StreamRuntime{std::move(outcome.source)};
  if (outcome.cleanup) result.cleanup = PendingRuntimeCleanup{std::move(*outcome.cleanup)};
  return result;
}

// Synthetic sources never wait on the system, so they start and stop in place.
RuntimeOutcome run_synthetic_in_place(std::unique_ptr<SyntheticSource> source, LifecycleOperation operation) {
  // On failure the source stays in the returned runtime, so the caller still owns it.
  auto done = operation == LifecycleOperation::Start ? source->start() : source->stop();
  if (!done) return {OutcomeKind::Failed, StreamRuntime{std::move(source)}, done.error().message(), std::nullopt};
  return {OutcomeKind::Completed, StreamRuntime{std::move(source)}, {}, std::nullopt};
}

RuntimeOutcome run_stream_runtime_with_deadline(StreamRuntime runtime, LifecycleOperation operation,
                                                Deadline deadline) {
  // The runtime is moved into the visit, and Source is deduced from the unique_ptr alternative's
  // element_type.
  return std::visit(
      [&](auto&& source) -> RuntimeOutcome {
        using Source = typename std::remove_reference_t<decltype(source)>::element_type;
        if constexpr (IS_SYNTHETIC<Source>) {
          return run_synthetic_in_place(std::move(source), operation);
        } else {
          return to_runtime_outcome(run_native_with_deadline(std::move(source), operation, deadline));
        }
      },
      std::move(runtime));
}

// What collecting one parked entry came to.
template <typename Source>
struct Collected {
  // Still parked: the cleanup to keep.
  std::optional<PendingCleanup<Source>> parked;
  // The entry failed; its source has been released.
  std::optional<std::string> error;
};

template <typename Source>
std::optional<DeferredResult<Source>> wait_for_result(PendingCleanup<Source>& cleanup, Deadline deadline) {
  // Taking first collects a worker that has already finished, or a Ready entry whose slot was
  // filled up front, without waiting. The receive result is ignored: a timeout and a worker that
  // ended without a result both fall through to a take that comes back empty.
  if (auto result = cleanup.result_slot->take()) return result;
  if (LifecycleClock::now() < deadline) static_cast<void>(cleanup.completion.receive_until(deadline));
  return cleanup.result_slot->take();
}

template <typename Source>
Collected<Source> collect(PendingCleanup<Source> cleanup, Deadline deadline) {
  constexpr std::string_view label = lifecycle_label<Source>();
  auto result = wait_for_result(cleanup, deadline);
  // No result yet: the same entry is handed back to be parked again.
  if (!result) return {std::move(cleanup), std::nullopt};

  // A Stopping worker has already run the stop. Its source is released when `result` goes out of
  // scope, and only its error text matters.
  if (cleanup.phase == CleanupPhase::Stopping) {
    if (!result->error) return {};
    return {std::nullopt, "failed to finish stopping timed out " + std::string(label) + ": " + *result->error};
  }
  // A late start that failed left an idle source: nothing to stop.
  if (result->error) return {};
  // The stop runs under the same deadline. An Unfinished outcome with a new parked worker stays
  // parked, now in the Stopping phase; one without a parked worker becomes an error, and any
  // source it returned is released with `stopped`.
  auto stopped = stop_native_source_with_deadline(std::move(result->source), deadline);
  switch (stopped.kind) {
    case OutcomeKind::Completed:
      return {};
    case OutcomeKind::Failed:
      return {std::nullopt, "failed to stop timed out " + std::string(label) + ": " + stopped.message};
    case OutcomeKind::Unfinished:
      if (stopped.cleanup) return {std::move(stopped.cleanup), std::nullopt};
      return {std::nullopt, "failed to stop timed out " + std::string(label) + ": " + stopped.message};
  }
  return {};
}

// Always quotes the stop deadline. For example, stream "mic" gives "timed out waiting for cleanup
// of stream 'mic' before the 2s lifecycle deadline elapsed".
std::string cleanup_timeout_message(std::string_view stream_id) {
  return "timed out waiting for cleanup of stream '" + std::string(stream_id) + "' before the " +
         std::to_string(STOP_DEADLINE_SECS.count()) + "s lifecycle deadline elapsed";
}

}  // namespace

std::string deadline_message(LifecycleOperation operation, std::string_view label) {
  const bool start = operation == LifecycleOperation::Start;
  // For example, Start with "microphone source" gives "timed out starting microphone source before
  // the 10s lifecycle deadline elapsed".
  const auto seconds = start ? START_DEADLINE_SECS.count() : STOP_DEADLINE_SECS.count();
  return std::string("timed out ") + (start ? "starting " : "stopping ") + std::string(label) + " before the " +
         std::to_string(seconds) + "s lifecycle deadline elapsed";
}

RuntimeOutcome start_stream_runtime_with_deadline(StreamRuntime runtime, Deadline deadline) {
  return run_stream_runtime_with_deadline(std::move(runtime), LifecycleOperation::Start, deadline);
}

RuntimeOutcome stop_stream_runtime_with_deadline(StreamRuntime runtime, Deadline deadline) {
  return run_stream_runtime_with_deadline(std::move(runtime), LifecycleOperation::Stop, deadline);
}

// For native sources the local sender is destroyed when the lambda returns, and the slot is filled
// before parking, so collect takes the source at once. A synthetic source is released with the
// runtime.
std::optional<PendingRuntimeCleanup> pending_cleanup_from_ready_runtime(StreamRuntime runtime) {
  return std::visit(
      [](auto&& source) -> std::optional<PendingRuntimeCleanup> {
        using Source = typename std::remove_reference_t<decltype(source)>::element_type;
        if constexpr (IS_SYNTHETIC<Source>) {
          return std::nullopt;
        } else {
          // No worker: the sending end goes at once and the slot already
          // holds the idle source.
          auto [sender, receiver] = make_channel<Completion>(1);
          auto slot = std::make_shared<ResultSlot<Source>>();
          slot->result = DeferredResult<Source>{std::move(source), std::nullopt};
          return PendingRuntimeCleanup{PendingCleanup<Source>{std::move(receiver), std::move(slot), CleanupPhase::Ready}};
        }
      },
      std::move(runtime));
}

std::pair<PendingCleanupMap, std::optional<std::string>> cleanup_pending_cleanups_with_deadline(
    PendingCleanupMap pending, Deadline deadline) {
  // Entries that finish are dropped. Only the ones whose worker still has no result move here,
  // under their stream id.
  PendingCleanupMap still_parked;
  std::optional<std::string> first_error;
  for (auto& [stream_id, entry] : pending) {
    std::visit(
        [&](auto& cleanup) {
          // Every entry is moved out, so the input map ends up holding only moved-from cleanups.
          auto collected = collect(std::move(cleanup), deadline);
          if (collected.parked) {
            // first_error keeps whichever message comes first in the map's iteration order,
            // whether it is a timeout or a failure.
            if (!first_error) first_error = cleanup_timeout_message(stream_id);
            still_parked.insert_or_assign(stream_id, PendingRuntimeCleanup{std::move(*collected.parked)});
          } else if (collected.error && !first_error) {
            first_error = "failed to clean up timed out source for stream '" + stream_id + "': " + *collected.error;
          }
        },
        entry);
  }
  return {std::move(still_parked), std::move(first_error)};
}

void abandon(PendingCleanupMap pending) {
  // Deliberately leaked: the process is ending, and releasing a source may
  // wait on a platform stop that hangs.
  mark_intentional_leak(new PendingCleanupMap(std::move(pending)));
}

}  // namespace python_ffi::backend
