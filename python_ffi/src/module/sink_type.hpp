// The Python side of a sink backend class, the same for the WAV and the ASR
// sink: the object, its `stats`, `close` and `close_no_restore` methods, its
// release and the creation of its type. `Kind` supplies what differs:
//
//   NAME, QUALIFIED_NAME  the class name, bare and with its module
//   Native                with `binding`, `sink` (the running sink, empty
//                         once closed) and `final_stats`
//   stop_sink(sink)       stops the sink; called without the lock, returns an
//                         outcome whose `stats` become `final_stats`
//   finish_close(native, outcome, engine)
//                         once `close` has stopped the sink: hands its routes
//                         back to `engine` if one was given, raises what failed
//   stats_of(native)      the result of `stats()`
#pragma once

#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "backend/intentional_leak.hpp"
#include "binding/call_guard.hpp"
#include "binding/heap_type.hpp"
#include "binding/interpreter_gate.hpp"
#include "binding/python.hpp"
#include "binding/thread_binding.hpp"
#include "module/sink_build.hpp"

namespace python_ffi::module {

template <typename Kind>
class SinkType {
 public:
  using Native = typename Kind::Native;

  static PyTypeObject* create() {
    static PyMethodDef methods[] = {
        {"stats", sink_stats, METH_NOARGS, "stats($self)\n--\n\n"},
        {"close", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(sink_close)), METH_VARARGS | METH_KEYWORDS,
         "close($self, engine=None)\n--\n\n"},
        {"close_no_restore", sink_close_no_restore, METH_NOARGS, "close_no_restore($self)\n--\n\n"},
        {nullptr, nullptr, 0, nullptr},
    };
    static PyMemberDef members[] = {
        {"__weaklistoffset__", T_PYSSIZET, offsetof(Object, weakrefs), READONLY, nullptr},
        {nullptr, 0, 0, 0, nullptr},
    };
    static PyType_Slot slots[] = {
        {Py_tp_dealloc, reinterpret_cast<void*>(sink_dealloc)},
        {Py_tp_methods, methods},
        {Py_tp_members, members},
        {Py_tp_doc, const_cast<char*>("")},
        {0, nullptr},
    };
    PyType_Spec spec{Kind::QUALIFIED_NAME, sizeof(Object), 0, binding::NATIVE_ONLY_FLAGS, slots};
    type = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&spec));
    return type;
  }

  // A new object owning `native`, or nullptr with the error set.
  static PyObject* wrap(std::unique_ptr<Native> native) {
    Object* object = binding::allocate<Object>(type);
    if (object == nullptr) return nullptr;
    object->native = native.release();
    return reinterpret_cast<PyObject*>(object);
  }

 private:
  struct Object {
    PyObject_HEAD
    PyObject* weakrefs;
    Native* native;
  };

  static inline PyTypeObject* type = nullptr;

  static Native& native_of(PyObject* self) { return *reinterpret_cast<Object*>(self)->native; }

  // Takes the running sink out and stops it with the lock released.
  static auto stop(Native& native) {
    auto sink = std::move(*native.sink);
    native.sink.reset();
    auto outcome = binding::without_gil([&] { return Kind::stop_sink(std::move(sink)); });
    native.final_stats = std::move(outcome.stats);
    return outcome;
  }

  // close_no_restore without the binding checks: also the release path.
  static void close_without_restore(Native& native) {
    if (native.sink) stop(native);
  }

  static PyObject* sink_close(PyObject* self, PyObject* args, PyObject* kwargs) {
    return binding::guarded([&]() -> PyObject* {
      static const char* keywords[] = {"engine", nullptr};
      PyObject* engine = Py_None;
      if (PyArg_ParseTupleAndKeywords(args, kwargs, "|O:close", const_cast<char**>(keywords), &engine) == 0) {
        return nullptr;
      }
      binding::Borrow taken(native_of(self).binding, Kind::NAME, binding::Borrow::Mode::Exclusive);
      if (!taken.ok()) return nullptr;
      const bool engine_given = engine != Py_None;
      std::optional<EngineArgument> engine_argument =
          engine_given ? take_engine_argument(engine, "close", true) : std::nullopt;
      if (engine_given && !engine_argument) return nullptr;
      Native& native = native_of(self);
      if (!native.sink) Py_RETURN_NONE;
      auto outcome = stop(native);
      return Kind::finish_close(native, std::move(outcome), engine_argument);
    });
  }

  static PyObject* sink_close_no_restore(PyObject* self, PyObject* /*unused*/) {
    return binding::guarded([&]() -> PyObject* {
      binding::Borrow taken(native_of(self).binding, Kind::NAME, binding::Borrow::Mode::Exclusive);
      if (!taken.ok()) return nullptr;
      close_without_restore(native_of(self));
      Py_RETURN_NONE;
    });
  }

  static PyObject* sink_stats(PyObject* self, PyObject* /*unused*/) {
    return binding::guarded([&]() -> PyObject* {
      binding::Borrow taken(native_of(self).binding, Kind::NAME, binding::Borrow::Mode::Shared);
      if (!taken.ok()) return nullptr;
      return Kind::stats_of(native_of(self));
    });
  }

  // On a thread other than its owner's the native side is leaked with an
  // unraisable error; without an interpreter an open sink is released with a
  // message and nothing handed back; otherwise it is closed without giving
  // the routes back.
  static void sink_dealloc(PyObject* self) {
    auto* object = reinterpret_cast<Object*>(self);
    if (object->weakrefs != nullptr) PyObject_ClearWeakRefs(self);
    std::unique_ptr<Native> native(object->native);
    object->native = nullptr;
    if (native && !native->binding.on_owner_thread()) {
      const std::string message =
          std::string(Kind::NAME) + " released on another thread than the one that created it; it was not closed";
      PyErr_SetString(PyExc_RuntimeError, message.c_str());
      PyErr_WriteUnraisable(nullptr);
      backend::mark_intentional_leak(native.release());
    } else if (native && native->sink && !binding::InterpreterGate::is_open()) {
      // The sink's own threads still stop as its fields go. The message names
      // the class without its leading underscore.
      std::fprintf(stderr, "tessaro: %s dropped with Python runtime unavailable; sink cleanup skipped\n",
                   Kind::NAME + 1);
    } else if (native) {
      PyObject *error_type = nullptr, *value = nullptr, *traceback = nullptr;
      PyErr_Fetch(&error_type, &value, &traceback);
      try {
        close_without_restore(*native);
      } catch (...) {
        // A release reports nothing.
      }
      PyErr_Restore(error_type, value, traceback);
    }
    native.reset();
    binding::free_instance(self);
  }
};

}  // namespace python_ffi::module
