/*
 * Maps each backend error category to the built-in Python exception of the same kind and sets it
 * with the error's message, so a failing call can end in one return.
 */
#include "binding/errors.hpp"

namespace python_ffi::binding {

PyObject* exception_type(backend::ErrorType type) {
  using backend::ErrorType;
  switch (type) {
    case ErrorType::TypeError:
      return PyExc_TypeError;
    case ErrorType::ValueError:
      return PyExc_ValueError;
    case ErrorType::OverflowError:
      return PyExc_OverflowError;
    case ErrorType::RuntimeError:
      return PyExc_RuntimeError;
    case ErrorType::TimeoutError:
      return PyExc_TimeoutError;
    case ErrorType::OSError:
      return PyExc_OSError;
  }
  // Reached only for a value outside the listed enumerators; RuntimeError is then used.
  return PyExc_RuntimeError;
}

PyObject* raise(const backend::CallError& error) {
  PyErr_SetString(exception_type(error.type), error.message.c_str());
  return nullptr;
}

}  // namespace python_ffi::binding
