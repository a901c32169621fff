// The module functions that list what can be captured and report the capture
// permissions.
#pragma once

#include "binding/python.hpp"

namespace python_ffi::module {

PyObject* list_microphones(PyObject* module, PyObject* unused);
PyObject* list_displays(PyObject* module, PyObject* unused);
PyObject* list_applications(PyObject* module, PyObject* unused);
PyObject* screen_capture_access(PyObject* module, PyObject* args, PyObject* kwargs);
PyObject* microphone_access(PyObject* module, PyObject* args, PyObject* kwargs);

}  // namespace python_ffi::module
