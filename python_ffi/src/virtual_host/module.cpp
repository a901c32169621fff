// tessaro._virtual_host: the control functions of the virtual host, the
// in-process test double of the platform that tessaro._tessaro captures from
// once it is selected (select_host("virtual")).
// tessaro.testing is the documented layer over it; these functions take
// positional arguments only, in the shapes documented beside each group:
//
//   devices.hpp      input devices, unit faults, unit records
//   capture.hpp      displays, applications, content fetch, stream layouts, faults and records
//   delivery.hpp     reset, pacing, delivery on demand, hangs
//   permissions.hpp  microphone and screen-recording permissions
//   signal.hpp       signal_values: what a signal plays
//   host_choice.hpp  select_host, current_host: which host the process uses
//
// Every call into the host runs with the interpreter lock released.
#include <string>

#include "binding/interpreter_gate.hpp"
#include "binding/py_ref.hpp"
#include "binding/python.hpp"
#include "tessaro_platform/screen_capture.hpp"
#include "tessaro_platform/virtual_host.hpp"
#include "virtual_host/capture.hpp"
#include "virtual_host/delivery.hpp"
#include "virtual_host/devices.hpp"
#include "virtual_host/host_choice.hpp"
#include "virtual_host/permissions.hpp"
#include "virtual_host/signal.hpp"

namespace python_ffi::virtual_host {
namespace {

using binding::PyRef;

#define TESSARO_VARARGS(name, signature) \
  { #name, name, METH_VARARGS, #name signature "\n--\n\n" }
#define TESSARO_NOARGS(name) \
  { #name, name, METH_NOARGS, #name "()\n--\n\n" }

PyMethodDef module_functions[] = {
    TESSARO_VARARGS(select_host, "(name, /)"),
    TESSARO_NOARGS(current_host),
    TESSARO_NOARGS(reset),
    TESSARO_VARARGS(set_input_device,
                    "(device_id, name, sample_rate, channels, sample_format, packed, interleaved, buffer_frames, "
                    "adopts_requested_format, signal, /)"),
    TESSARO_VARARGS(remove_input_device, "(device_id, /)"),
    TESSARO_VARARGS(set_default_input_device, "(device_id, /)"),
    TESSARO_VARARGS(set_device_list_readable, "(readable, /)"),
    TESSARO_VARARGS(set_unit_faults,
                    "(kind, start, stop, component_missing, instance_status, initialize_status, render_status, /)"),
    TESSARO_NOARGS(units),
    TESSARO_NOARGS(last_unit),
    TESSARO_VARARGS(add_display, "(display_id, width, height, /)"),
    TESSARO_VARARGS(remove_display, "(display_id, /)"),
    TESSARO_VARARGS(add_application, "(pid, name, bundle_id, signal, is_current_process, /)"),
    TESSARO_VARARGS(remove_application, "(pid, /)"),
    TESSARO_VARARGS(set_content_fetch, "(kind, description, /)"),
    TESSARO_NOARGS(content_fetches),
    TESSARO_VARARGS(set_sample_buffer_layout, "(output_type, planes, frames, has_buffer_list, /)"),
    TESSARO_VARARGS(set_stream_faults, "(start, stop, refuse_output, /)"),
    TESSARO_VARARGS(fail_stream, "(stream_id, description, code, /)"),
    TESSARO_NOARGS(streams),
    TESSARO_NOARGS(last_stream),
    TESSARO_VARARGS(set_pacing, "(mode, /)"),
    TESSARO_VARARGS(deliver_unit_buffers, "(unit_id, count, timeout_ms, /)"),
    TESSARO_VARARGS(deliver_stream_buffers, "(stream_id, count, timeout_ms, /)"),
    TESSARO_VARARGS(set_delivery_log, "(enabled, /)"),
    TESSARO_VARARGS(unit_delivery_times, "(unit_id, /)"),
    TESSARO_VARARGS(stream_delivery_times, "(stream_id, /)"),
    TESSARO_NOARGS(hanging_operations),
    TESSARO_VARARGS(wait_hanging_operations, "(count, timeout_ms, /)"),
    TESSARO_NOARGS(release_hangs),
    TESSARO_VARARGS(set_microphone_status, "(status, /)"),
    TESSARO_VARARGS(set_audio_media_type_available, "(available, /)"),
    TESSARO_VARARGS(set_microphone_prompt_answer, "(answer, /)"),
    TESSARO_NOARGS(microphone_requests),
    TESSARO_VARARGS(set_screen_capture_allowed, "(allowed, /)"),
    TESSARO_VARARGS(set_screen_capture_prompt_answer, "(answer, /)"),
    TESSARO_NOARGS(screen_capture_requests),
    TESSARO_VARARGS(signal_values, "(signal, first_frame, frames, channels, sample_rate, /)"),
    {nullptr, nullptr, 0, nullptr},
};

#undef TESSARO_VARARGS
#undef TESSARO_NOARGS

int exec_module(PyObject* module) {
  if (!binding::InterpreterGate::register_atexit_hook()) return -1;
  const std::string denied(tessaro_platform::virtual_host::SCREEN_RECORDING_DENIED);
  if (PyModule_AddStringConstant(module, "SCREEN_RECORDING_DENIED", denied.c_str()) < 0) return -1;
  return PyModule_AddIntConstant(module, "CONTENT_FETCH_TIMEOUT_SECS",
                                 tessaro_platform::screen_capture::CONTENT_FETCH_TIMEOUT_SECS);
}

PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
    {0, nullptr},
};

PyModuleDef module_definition = {
    PyModuleDef_HEAD_INIT,
    "_virtual_host",
    "Control functions of the virtual host; use tessaro.testing.",
    0,
    module_functions,
    module_slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace
}  // namespace python_ffi::virtual_host

PyMODINIT_FUNC PyInit__virtual_host() { return PyModuleDef_Init(&python_ffi::virtual_host::module_definition); }
