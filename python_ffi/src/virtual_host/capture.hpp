// Displays, running applications, the content fetch and the screen-capture
// streams. In Python terms:
//
//   add_display(display_id, width, height); remove_display(display_id)
//   add_application(pid, name, bundle_id, signal, is_current_process); remove_application(pid)
//   set_content_fetch(kind, description); content_fetches() -> int
//   set_sample_buffer_layout(output_type, planes, frames, has_buffer_list)
//       planes: a list of (number_channels, frames_short, null_data, zero_length, extra_bytes, misaligned)
//   set_stream_faults(start, stop, refuse_output)
//   fail_stream(stream_id, description, code)
//   streams() -> list of dicts; last_stream() -> int or None
#pragma once

#include "binding/python.hpp"

namespace python_ffi::virtual_host {

PyObject* add_display(PyObject* module, PyObject* args);
PyObject* remove_display(PyObject* module, PyObject* args);
PyObject* add_application(PyObject* module, PyObject* args);
PyObject* remove_application(PyObject* module, PyObject* args);
PyObject* set_content_fetch(PyObject* module, PyObject* args);
PyObject* content_fetches(PyObject* module, PyObject* unused);
PyObject* set_sample_buffer_layout(PyObject* module, PyObject* args);
PyObject* set_stream_faults(PyObject* module, PyObject* args);
PyObject* fail_stream(PyObject* module, PyObject* args);
PyObject* streams(PyObject* module, PyObject* unused);
PyObject* last_stream(PyObject* module, PyObject* unused);

}  // namespace python_ffi::virtual_host
