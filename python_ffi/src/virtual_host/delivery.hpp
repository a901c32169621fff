// The host's reset, its pacing, delivery on demand and hung operations. In
// Python terms:
//
//   reset()
//   set_pacing(mode)
//   deliver_unit_buffers(unit_id, count, timeout_ms) -> bool
//   deliver_stream_buffers(stream_id, count, timeout_ms) -> bool
//   set_delivery_log(enabled)
//   unit_delivery_times(unit_id) -> list of monotonic nanoseconds
//   stream_delivery_times(stream_id) -> list of monotonic nanoseconds
//   hanging_operations() -> int
//   wait_hanging_operations(count, timeout_ms) -> bool
//   release_hangs()
#pragma once

#include "binding/python.hpp"

namespace python_ffi::virtual_host {

PyObject* reset(PyObject* module, PyObject* unused);
PyObject* set_pacing(PyObject* module, PyObject* args);
PyObject* deliver_unit_buffers(PyObject* module, PyObject* args);
PyObject* deliver_stream_buffers(PyObject* module, PyObject* args);
PyObject* set_delivery_log(PyObject* module, PyObject* args);
PyObject* unit_delivery_times(PyObject* module, PyObject* args);
PyObject* stream_delivery_times(PyObject* module, PyObject* args);
PyObject* hanging_operations(PyObject* module, PyObject* unused);
PyObject* wait_hanging_operations(PyObject* module, PyObject* args);
PyObject* release_hangs(PyObject* module, PyObject* unused);

}  // namespace python_ffi::virtual_host
