// The capture permissions as the platform reports them. In Python terms:
//
//   set_microphone_status(raw_status); set_audio_media_type_available(available)
//   set_microphone_prompt_answer(answer); microphone_requests() -> int
//   set_screen_capture_allowed(allowed); set_screen_capture_prompt_answer(answer)
//   screen_capture_requests() -> int
#pragma once

#include "binding/python.hpp"

namespace python_ffi::virtual_host {

PyObject* set_microphone_status(PyObject* module, PyObject* args);
PyObject* set_audio_media_type_available(PyObject* module, PyObject* args);
PyObject* set_microphone_prompt_answer(PyObject* module, PyObject* args);
PyObject* microphone_requests(PyObject* module, PyObject* unused);
PyObject* set_screen_capture_allowed(PyObject* module, PyObject* args);
PyObject* set_screen_capture_prompt_answer(PyObject* module, PyObject* args);
PyObject* screen_capture_requests(PyObject* module, PyObject* unused);

}  // namespace python_ffi::virtual_host
