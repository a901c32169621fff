// Which host answers the platform layer in this process. In Python terms:
//
//   select_host(name)    name "virtual" or "sound_server"; RuntimeError while
//                        native streams of the current host exist
//   current_host() -> str
#pragma once

#include "binding/python.hpp"

namespace python_ffi::virtual_host {

PyObject* select_host(PyObject* module, PyObject* args);
PyObject* current_host(PyObject* module, PyObject* unused);

}  // namespace python_ffi::virtual_host
