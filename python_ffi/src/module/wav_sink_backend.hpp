// `_WavSinkBackend` and the functions that build it: routes recorded into a
// WAV file on a duplicate of a descriptor the caller supplies.
#pragma once

#include "binding/python.hpp"

namespace python_ffi::module {

PyTypeObject* create_wav_sink_type();

// _create_wav_sink(engine, sink_id, route_ids, fd, mix_gain)
PyObject* create_wav_sink(PyObject* module, PyObject* args, PyObject* kwargs);
// _create_wav_sink_with_config(engine, sink_id, route_ids, fd, sample_rate, channels, sample_format, mix_gain)
PyObject* create_wav_sink_with_config(PyObject* module, PyObject* args, PyObject* kwargs);

}  // namespace python_ffi::module
