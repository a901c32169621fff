// Pieces shared by the module's heap types: creation from a spec, instance
// allocation, and the garbage-collector protocol for types whose instances
// hold Python objects in plain PyObject* fields.
#pragma once

#include "binding/python.hpp"

namespace python_ffi::binding {

inline constexpr const char* MODULE_NAME = "tessaro._tessaro";

// Classes Python cannot call: only native code makes their instances, and
// none can be subclassed or changed.
inline constexpr unsigned long NATIVE_ONLY_FLAGS =
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION | Py_TPFLAGS_IMMUTABLETYPE;

// A new instance with every field zeroed, or nullptr with the error set.
template <typename Object>
Object* allocate(PyTypeObject* type) {
  return reinterpret_cast<Object*>(PyType_GenericAlloc(type, 0));
}

// Frees the memory of a heap-type instance and drops its type reference.
inline void free_instance(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  auto free_slot = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
  free_slot(self);
  Py_DECREF(type);
}

// traverse, clear and dealloc for a type whose instances own the given
// PyObject* fields.
template <typename Object, PyObject* Object::*... Fields>
struct OwnedFields {
  static int traverse(PyObject* self, visitproc visit, void* arg) {
    Py_VISIT(reinterpret_cast<PyObject*>(Py_TYPE(self)));
    Object* object = reinterpret_cast<Object*>(self);
    int result = 0;
    ((result = result != 0 ? result : (object->*Fields != nullptr ? visit(object->*Fields, arg) : 0)), ...);
    return result;
  }
  static int clear(PyObject* self) {
    Object* object = reinterpret_cast<Object*>(self);
    (clear_field(object->*Fields), ...);
    return 0;
  }
  static void clear_field(PyObject*& field) { Py_CLEAR(field); }
  static void dealloc(PyObject* self) {
    PyObject_GC_UnTrack(self);
    clear(self);
    free_instance(self);
  }
};

}  // namespace python_ffi::binding
