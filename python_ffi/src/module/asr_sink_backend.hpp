// `_AsrSinkBackend` and `_create_asr_sink`: routes cut into fixed-size chunks
// and handed, as NumPy arrays, to a Python callable.
#pragma once

#include "binding/python.hpp"

namespace python_ffi::module {

PyTypeObject* create_asr_sink_type();

// _create_asr_sink(engine, sink_id, route_ids, sample_rate, channels, sample_format, chunk_frames, callback)
PyObject* create_asr_sink(PyObject* module, PyObject* args, PyObject* kwargs);

}  // namespace python_ffi::module
