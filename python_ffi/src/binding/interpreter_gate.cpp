#include "binding/interpreter_gate.hpp"

#include <atomic>
#include <chrono>
#include <thread>

namespace python_ffi::binding {
namespace {

std::atomic<bool> gate_closed{false};
std::atomic<int> attached_threads{0};
// The thread that closed the gate goes on to finalize the interpreter; it may
// always take the lock back.
std::atomic<std::thread::id> closing_thread{};

// A callable still running at exit gets this long to return.
constexpr std::chrono::seconds DRAIN_LIMIT{5};

}  // namespace

bool InterpreterGate::try_enter() {
  attached_threads.fetch_add(1);
  if (gate_closed.load() && closing_thread.load() != std::this_thread::get_id()) {
    attached_threads.fetch_sub(1);
    return false;
  }
  return true;
}

void InterpreterGate::leave() { attached_threads.fetch_sub(1); }

bool InterpreterGate::is_open() { return !gate_closed.load(); }

void InterpreterGate::close_and_drain() {
  closing_thread.store(std::this_thread::get_id());
  gate_closed.store(true);
  Py_BEGIN_ALLOW_THREADS;
  const auto limit = std::chrono::steady_clock::now() + DRAIN_LIMIT;
  while (attached_threads.load() > 0 && std::chrono::steady_clock::now() < limit) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  Py_END_ALLOW_THREADS;
}

AttachedThread::AttachedThread() {
  if (!InterpreterGate::try_enter()) return;
  state_ = PyGILState_Ensure();
  attached_ = true;
}

AttachedThread::~AttachedThread() {
  if (!attached_) return;
  PyGILState_Release(state_);
  InterpreterGate::leave();
}

void park_forever() {
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

}  // namespace python_ffi::binding
