// The boundary between Python and C++: no C++ exception may cross into the
// interpreter. A broken invariant met inside a call (thrown as
// std::logic_error) and any other C++ failure become a RuntimeError of that
// call instead of ending the process.
#pragma once

#include <exception>
#include <new>

#include "binding/python.hpp"

namespace python_ffi::binding {

template <typename Body>
auto guarded(Body&& body) noexcept -> decltype(body()) {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::exception& error) {
    PyErr_SetString(PyExc_RuntimeError, error.what());
  } catch (...) {
    PyErr_SetString(PyExc_RuntimeError, "unexpected native failure");
  }
  return decltype(body()){};
}

}  // namespace python_ffi::binding
