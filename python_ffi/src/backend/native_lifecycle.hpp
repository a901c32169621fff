// Native starts and stops under a deadline. Each runs on a detached worker
// thread; the caller waits for it only until the deadline. A worker that
// misses it keeps running, and a record of it is parked so that a later
// clean-up can collect its source when it finishes and stop and release it.
// Everything here runs with the interpreter lock released.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <variant>

#include "backend/stream_runtime.hpp"
#include "engine/channel.hpp"
#include "engine/controller.hpp"

namespace python_ffi::backend {

using LifecycleClock = std::chrono::steady_clock;
using Deadline = LifecycleClock::time_point;

inline constexpr std::chrono::seconds START_DEADLINE_SECS{10};
inline constexpr std::chrono::seconds STOP_DEADLINE_SECS{2};

enum class LifecycleOperation : std::uint8_t { Start, Stop };

enum class CleanupPhase : std::uint8_t { Starting = 0, Ready = 1, Stopping = 2 };

// What a worker leaves: its source, and the error text if the operation failed.
template <typename Source>
struct DeferredResult {
  std::unique_ptr<Source> source;
  std::optional<std::string> error;
};

// Written once by the worker, taken once by whoever collects it.
template <typename Source>
struct ResultSlot {
  std::mutex mutex;
  std::optional<DeferredResult<Source>> result;

  std::optional<DeferredResult<Source>> take() {
    const std::lock_guard lock(mutex);
    return std::exchange(result, std::nullopt);
  }
};

struct Completion {};

// A source a worker still holds, or one that still has to be stopped.
template <typename Source>
struct PendingCleanup {
  core_engine::engine::Receiver<Completion> completion;
  std::shared_ptr<ResultSlot<Source>> result_slot;
  CleanupPhase phase;
};

// Tagged with the source kind; synthetic sources are never parked.
using PendingRuntimeCleanup =
    std::variant<PendingCleanup<MicrophoneSource>, PendingCleanup<SystemAudioSource>, PendingCleanup<AppAudioSource>>;
using PendingCleanupMap = core_engine::engine::StringMap<PendingRuntimeCleanup>;

enum class OutcomeKind : std::uint8_t { Completed, Failed, Unfinished };

template <typename Source>
struct LifecycleOutcome {
  using Kind = OutcomeKind;
  Kind kind;
  // Present for Completed and Failed; for Unfinished only when no worker ran.
  std::unique_ptr<Source> source;
  // The error text of Failed, the message of Unfinished.
  std::string message;
  // Unfinished with a parked worker.
  std::optional<PendingCleanup<Source>> cleanup;
};

std::string deadline_message(LifecycleOperation operation, std::string_view label);

// Runs the source's start or stop on a worker and waits until the deadline.
template <typename Source>
LifecycleOutcome<Source> run_native_with_deadline(std::unique_ptr<Source> source, LifecycleOperation operation,
                                                  Deadline deadline) {
  using Outcome = LifecycleOutcome<Source>;
  constexpr std::string_view label = lifecycle_label<Source>();
  const auto left = deadline - LifecycleClock::now();
  if (left <= LifecycleClock::duration::zero()) {
    return Outcome{Outcome::Kind::Unfinished, std::move(source), deadline_message(operation, label), std::nullopt};
  }

  auto [sender, receiver] = core_engine::engine::make_channel<Completion>(1);
  auto slot = std::make_shared<ResultSlot<Source>>();
  try {
    std::thread([source = std::move(source), sender = std::move(sender), slot, operation]() mutable {
      try {
        auto done = operation == LifecycleOperation::Start ? source->start() : source->stop();
        DeferredResult<Source> result{std::move(source), std::nullopt};
        if (!done) result.error = done.error().message();
        {
          const std::lock_guard lock(slot->mutex);
          slot->result = std::move(result);
        }
        static_cast<void>(sender.try_send(Completion{}));
      } catch (...) {
        // Ends without a result; the waiting side sees the disconnection.
      }
    }).detach();
  } catch (const std::system_error& error) {
    throw std::system_error(error.code(), "failed to spawn thread");
  }

  auto from_slot = [&slot]() -> std::optional<Outcome> {
    auto result = slot->take();
    if (!result) return std::nullopt;
    if (result->error) return Outcome{Outcome::Kind::Failed, std::move(result->source), std::move(*result->error), {}};
    return Outcome{Outcome::Kind::Completed, std::move(result->source), {}, std::nullopt};
  };

  auto signal = receiver.receive_until(deadline);
  if (signal) {
    if (auto outcome = from_slot()) return std::move(*outcome);
    throw std::logic_error(operation == LifecycleOperation::Start
                               ? "source start completion should be available after readiness signal"
                               : "source stop completion should be available after readiness signal");
  }
  if (signal.error() == core_engine::engine::ReceiveError::Disconnected) {
    if (auto outcome = from_slot()) return std::move(*outcome);
    return Outcome{Outcome::Kind::Unfinished, nullptr,
                   std::string(label) + (operation == LifecycleOperation::Start ? " start" : " stop") +
                       " worker disconnected unexpectedly",
                   std::nullopt};
  }
  const CleanupPhase phase = operation == LifecycleOperation::Start ? CleanupPhase::Starting : CleanupPhase::Stopping;
  return Outcome{Outcome::Kind::Unfinished, nullptr, deadline_message(operation, label),
                 PendingCleanup<Source>{std::move(receiver), std::move(slot), phase}};
}

template <typename Source>
LifecycleOutcome<Source> start_native_source_with_deadline(std::unique_ptr<Source> source, Deadline deadline) {
  return run_native_with_deadline(std::move(source), LifecycleOperation::Start, deadline);
}

template <typename Source>
LifecycleOutcome<Source> stop_native_source_with_deadline(std::unique_ptr<Source> source, Deadline deadline) {
  return run_native_with_deadline(std::move(source), LifecycleOperation::Stop, deadline);
}

// A whole runtime's start or stop, with the same three outcomes.
struct RuntimeOutcome {
  using Kind = OutcomeKind;
  Kind kind;
  // As in LifecycleOutcome: the runtime back for Completed and Failed.
  std::optional<StreamRuntime> runtime;
  std::string message;
  std::optional<PendingRuntimeCleanup> cleanup;
};

// Synthetic sources start and stop in place; native ones on a worker.
RuntimeOutcome start_stream_runtime_with_deadline(StreamRuntime runtime, Deadline deadline);
RuntimeOutcome stop_stream_runtime_with_deadline(StreamRuntime runtime, Deadline deadline);

// A source that is idle but still has to be stopped, parked as `Ready`; a
// synthetic runtime is released instead.
std::optional<PendingRuntimeCleanup> pending_cleanup_from_ready_runtime(StreamRuntime runtime);

// Collects what parked workers left and stops it. Returns the entries still
// unfinished and the first error text.
std::pair<PendingCleanupMap, std::optional<std::string>> cleanup_pending_cleanups_with_deadline(
    PendingCleanupMap pending, Deadline deadline);

// For a release without the interpreter: leaves every parked worker and its
// source alone for the rest of the process.
void abandon(PendingCleanupMap pending);

}  // namespace python_ffi::backend
