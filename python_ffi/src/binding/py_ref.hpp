// An owned reference to a Python object. Create, copy and destroy it only
// while holding the interpreter lock.
#pragma once

#include <utility>

#include "binding/python.hpp"
#include "binding/thread_exit.hpp"

namespace python_ffi::binding {

class PyRef {
 public:
  PyRef() = default;
  static PyRef steal(PyObject* object) { return PyRef(object); }
  static PyRef borrow(PyObject* object) {
    Py_XINCREF(object);
    return PyRef(object);
  }

  PyRef(PyRef&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
  PyRef& operator=(PyRef&& other) noexcept {
    if (this != &other) {
      drop();
      object_ = std::exchange(other.object_, nullptr);
    }
    return *this;
  }
  PyRef(const PyRef&) = delete;
  PyRef& operator=(const PyRef&) = delete;
  ~PyRef() { drop(); }

  PyObject* get() const { return object_; }
  // Hands the reference to the caller.
  PyObject* release() { return std::exchange(object_, nullptr); }
  explicit operator bool() const { return object_ != nullptr; }

 private:
  explicit PyRef(PyObject* object) : object_(object) {}
  // Dropping the last reference can run Python code (__del__).
  void drop() {
    call_python([this] { Py_XDECREF(object_); });
  }
  PyObject* object_ = nullptr;
};

}  // namespace python_ffi::binding
