// Our threads and the end of the interpreter. Up to Python 3.13 a thread that
// asks for the interpreter lock while the interpreter finalizes is ended from
// under its C++ frames; from 3.14 it is parked for ever. So an atexit hook
// closes this gate before finalization begins, waits (with the lock released)
// for the threads that are already attached to detach, and from then on no
// thread of ours asks for the lock again.
#pragma once

#include <optional>
#include <utility>

#include "binding/python.hpp"

namespace python_ffi::binding {

class InterpreterGate {
 public:
  // False once the gate is closed; otherwise the caller must `leave` later.
  static bool try_enter();
  static void leave();
  static bool is_open();
  // The atexit hook: called with the lock held.
  static void close_and_drain();
  // Registers close_and_drain with atexit, once: atexit hooks run before
  // finalization begins, while threads may still take the lock safely. False
  // with the Python error set on failure.
  static bool register_atexit_hook();
};

// Strong references that threads of ours hold. A thread that Python did not
// create can only release one while attached; once the gate is closed it
// never attaches again, so the gate drops what is still held here. Without
// that, a callable held by such a thread would keep its globals, and every
// object in them, alive through the interpreter's finalization. Every call
// needs the interpreter lock.
class ThreadHeldReferences {
 public:
  // Takes a new reference to `object`.
  static void add(PyObject* object);
  // Drops one reference registered for `object`, unless the gate already did.
  static void release(PyObject* object);
  static void release_all();
};

// Attaches a thread that Python did not create, for as long as it lives.
// Evaluates to false when the interpreter is going away; nothing Python may
// then be touched.
class AttachedThread {
 public:
  AttachedThread();
  AttachedThread(const AttachedThread&) = delete;
  AttachedThread& operator=(const AttachedThread&) = delete;
  ~AttachedThread();
  explicit operator bool() const { return attached_; }

 private:
  bool attached_ = false;
  PyGILState_STATE state_{};
};

// Never returns: for a thread that must not take the interpreter lock again.
[[noreturn]] void park_forever();

// Takes the lock back at the end of a released section, unless the
// interpreter is finalizing, when the thread is parked until the process
// ends instead of being ended from under its C++ frames.
class ReleasedGil {
 public:
  ReleasedGil() : saved_(PyEval_SaveThread()) {}
  ReleasedGil(const ReleasedGil&) = delete;
  ReleasedGil& operator=(const ReleasedGil&) = delete;
  ~ReleasedGil() {
    if (!InterpreterGate::try_enter()) park_forever();
    PyEval_RestoreThread(saved_);
    InterpreterGate::leave();
  }

 private:
  PyThreadState* saved_;
};

// Runs `work` on a Python thread with the interpreter lock released. `work`
// must not touch any Python object; an exception it throws arrives with the
// lock held again.
template <typename Work>
auto without_gil(Work&& work) {
  ReleasedGil released;
  return std::forward<Work>(work)();
}

}  // namespace python_ffi::binding
