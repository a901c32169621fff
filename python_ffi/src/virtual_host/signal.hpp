// What a device or an application plays, as the tuple tessaro.testing.Signal
// hands over: (kind, frequency_hz, amplitude, start, step, samples, channels,
// loop), samples being None or a contiguous buffer of float32.
#pragma once

#include <optional>

#include "binding/convert.hpp"
#include "binding/python.hpp"
#include "tessaro_platform/virtual_host.hpp"

namespace python_ffi::virtual_host {

std::optional<tessaro_platform::virtual_host::Signal> to_signal(PyObject* value, const binding::ValueName& name);

// signal_values(signal, first_frame, frames, channels, sample_rate) -> bytes:
// frames x channels float32, interleaved, as the host computes them.
PyObject* signal_values(PyObject* module, PyObject* args);

}  // namespace python_ffi::virtual_host
