// Input devices and the audio units made on them. In Python terms:
//
//   set_input_device(device_id, name, sample_rate, channels, sample_format, packed, interleaved,
//                    buffer_frames, adopts_requested_format, signal)
//   remove_input_device(device_id); set_default_input_device(device_id_or_None)
//   set_device_list_readable(readable)
//   set_unit_faults(kind, start, stop, component_missing, instance_status, initialize_status, render_status)
//   units() -> list of dicts; last_unit() -> int or None
#pragma once

#include "binding/python.hpp"

namespace python_ffi::virtual_host {

PyObject* set_input_device(PyObject* module, PyObject* args);
PyObject* remove_input_device(PyObject* module, PyObject* args);
PyObject* set_default_input_device(PyObject* module, PyObject* args);
PyObject* set_device_list_readable(PyObject* module, PyObject* args);
PyObject* set_unit_faults(PyObject* module, PyObject* args);
PyObject* units(PyObject* module, PyObject* unused);
PyObject* last_unit(PyObject* module, PyObject* unused);

}  // namespace python_ffi::virtual_host
