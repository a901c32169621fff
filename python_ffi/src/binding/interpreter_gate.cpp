/*
 * Keeps a process-wide gate made of two atomics. A thread counts itself in with try_enter before
 * taking the interpreter lock and out with leave. close_and_drain shuts the gate, waits up to five
 * seconds for the count to reach zero, then drops every reference left in ThreadHeldReferences.
 * Once the gate is closed, only the closing thread may enter. AttachedThread pairs entering with
 * PyGILState_Ensure, and register_atexit_hook makes atexit call close_and_drain.
 */
#include "binding/interpreter_gate.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "binding/py_ref.hpp"
#include "binding/thread_exit.hpp"

namespace python_ffi::binding {
namespace {

std::atomic<bool> gate_closed{false};
std::atomic<int> attached_threads{0};
// The thread that closed the gate goes on to finalize the interpreter; it may
// always take the lock back.
std::atomic<std::thread::id> closing_thread{};

// Guarded by the interpreter lock.
std::vector<PyObject*>& held_references() {
  // Never deleted, so the vector stays usable however static teardown is ordered.
  static auto* held = new std::vector<PyObject*>();
  return *held;
}

// A callable still running at exit gets this long to return.
constexpr std::chrono::seconds DRAIN_LIMIT{5};

}  // namespace

bool InterpreterGate::try_enter() {
  // The count goes up before the flag is read. close_and_drain sets the flag before reading the
  // count, so either it waits for this thread or this thread sees the gate closed and undoes its
  // increment.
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
  // The lock is released while waiting, so that attached threads can finish their Python work and
  // detach.
  Py_BEGIN_ALLOW_THREADS;
  const auto limit = std::chrono::steady_clock::now() + DRAIN_LIMIT;
  while (attached_threads.load() > 0 && std::chrono::steady_clock::now() < limit) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  Py_END_ALLOW_THREADS;
  ThreadHeldReferences::release_all();
}

void ThreadHeldReferences::add(PyObject* object) {
  Py_INCREF(object);
  held_references().push_back(object);
}

void ThreadHeldReferences::release(PyObject* object) {
  auto& held = held_references();
  auto entry = std::find(held.begin(), held.end(), object);
  // Once release_all has emptied the list, a late release finds nothing, so no reference is
  // dropped twice.
  if (entry == held.end()) return;
  held.erase(entry);
  call_python([object] { Py_DECREF(object); });
}

void ThreadHeldReferences::release_all() {
  // Emptying the list before any decref means a release reached from Python code run by a decref
  // finds nothing to drop again.
  auto held = std::exchange(held_references(), {});
  for (PyObject* object : held) Py_DECREF(object);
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

namespace {

PyObject* close_gate_at_exit(PyObject* /*module*/, PyObject* /*unused*/) {
  InterpreterGate::close_and_drain();
  Py_RETURN_NONE;
}

PyMethodDef gate_hook = {"_close_interpreter_gate", close_gate_at_exit, METH_NOARGS, nullptr};

}  // namespace

bool InterpreterGate::register_atexit_hook() {
  static bool registered = false;
  if (registered) return true;
  PyRef atexit = PyRef::steal(PyImport_ImportModule("atexit"));
  if (!atexit) return false;
  PyRef hook = PyRef::steal(PyCFunction_New(&gate_hook, nullptr));
  if (!hook) return false;
  PyRef result = PyRef::steal(PyObject_CallMethod(atexit.get(), "register", "O", hook.get()));
  if (!result) return false;
  registered = true;
  return true;
}

}  // namespace python_ffi::binding
