// The release of a sink object, the same for both sink types: on a thread
// other than its owner's the native side is leaked with an unraisable error;
// without an interpreter an open sink is released with a message and nothing
// handed back; otherwise it is closed without giving the routes back.
#pragma once

#include <cstdio>
#include <memory>
#include <string>
#include <type_traits>

#include "backend/intentional_leak.hpp"
#include "binding/heap_type.hpp"
#include "binding/interpreter_gate.hpp"
#include "binding/python.hpp"

namespace python_ffi::module {

// `Object` has `weakrefs` and `native`; `Native` has `binding`. `name` is the
// class name without its leading underscore.
template <typename Object, typename IsOpen, typename Close>
void release_sink(PyObject* self, const char* name, IsOpen is_open, Close close_without_restore) {
  auto* object = reinterpret_cast<Object*>(self);
  if (object->weakrefs != nullptr) PyObject_ClearWeakRefs(self);
  std::unique_ptr<std::remove_pointer_t<decltype(object->native)>> native(object->native);
  object->native = nullptr;
  if (native && !native->binding.on_owner_thread()) {
    const std::string message =
        std::string("_") + name + " released on another thread than the one that created it; it was not closed";
    PyErr_SetString(PyExc_RuntimeError, message.c_str());
    PyErr_WriteUnraisable(nullptr);
    backend::mark_intentional_leak(native.release());
  } else if (native && is_open(*native) && !binding::InterpreterGate::is_open()) {
    // The sink's own threads still stop as its fields go.
    std::fprintf(stderr, "tessaro: %s dropped with Python runtime unavailable; sink cleanup skipped\n", name);
  } else if (native) {
    PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
    PyErr_Fetch(&type, &value, &traceback);
    try {
      close_without_restore(*native);
    } catch (...) {
      // A release reports nothing.
    }
    PyErr_Restore(type, value, traceback);
  }
  native.reset();
  binding::free_instance(self);
}

}  // namespace python_ffi::module
