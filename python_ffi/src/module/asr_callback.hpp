// Carries ASR chunks from the sink's worker thread, which never runs Python,
// to a Python callable: on_chunk copies each chunk into a bounded queue, and
// a callback worker thread takes the interpreter lock, wraps the chunk in a
// new NumPy array and calls the callable with (input id, frames, array).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "binding/python.hpp"
#include "engine/channel.hpp"
#include "outputs/asr_sink.hpp"

namespace python_ffi::module {

inline constexpr std::chrono::milliseconds CALLBACK_WORKER_EXIT_WAIT{500};
inline constexpr std::chrono::milliseconds CALLBACK_WORKER_EXIT_POLL{5};

// One queued chunk, owned.
struct AsrWorkerPayload {
  std::variant<std::vector<float>, std::vector<std::int16_t>> samples;
  std::string input_id;
  std::uint64_t frames = 0;
};

class PythonAsrCallback final : public core_engine::outputs::asr_sink::AsrSinkCallback {
 public:
  // Takes over one reference to `callable`, registered with
  // ThreadHeldReferences. Up to `queue_capacity` chunks wait for the
  // callable; more are dropped. Needs no interpreter lock. Throws
  // std::system_error when the worker thread cannot be started.
  static std::unique_ptr<PythonAsrCallback> spawn(PyObject* callable, std::size_t queue_capacity);

  PythonAsrCallback(const PythonAsrCallback&) = delete;
  PythonAsrCallback& operator=(const PythonAsrCallback&) = delete;
  PythonAsrCallback(PythonAsrCallback&&) = delete;
  PythonAsrCallback& operator=(PythonAsrCallback&&) = delete;
  // Lets the worker drain the queue and end, waiting for it at most
  // CALLBACK_WORKER_EXIT_WAIT; a worker still busy after that is detached.
  ~PythonAsrCallback() override;

  // Never waits: a chunk that finds the queue full (or the worker gone) is
  // discarded, and false tells the sink to count it.
  bool on_chunk(const core_engine::outputs::asr_sink::AsrChunk& chunk) override;

 private:
  PythonAsrCallback() = default;

  std::optional<core_engine::engine::Sender<AsrWorkerPayload>> sender_;
  std::optional<std::thread> worker_;
  std::shared_ptr<std::atomic<bool>> worker_finished_;
};

}  // namespace python_ffi::module
