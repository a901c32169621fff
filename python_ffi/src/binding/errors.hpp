// Turns the backend's error values into Python exceptions.
#pragma once

#include "backend/call_error.hpp"
#include "binding/python.hpp"

namespace python_ffi::binding {

PyObject* exception_type(backend::ErrorType type);
// Sets the exception and returns nullptr, for `return raise(error);`.
PyObject* raise(const backend::CallError& error);

}  // namespace python_ffi::binding
