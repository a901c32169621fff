// tessaro._tessaro: the engine, its two sink kinds, their statistics and the
// platform functions. In Python terms:
//
//   class _AudioEngineBackend:       create_stream, add_processor, route, get_stats, close
//   class _AsrSinkBackend:           stats, close(engine=None), close_no_restore
//   class _WavSinkBackend:           stats, close(engine=None), close_no_restore
//   class LatencyStats, PipelineStats, ProcessorStats, StreamStats, AsrInputStats, WavSinkStats
//   def list_microphones(), list_displays(), list_applications()
//   def screen_capture_access(prompt=False), microphone_access(prompt=False)
//   def _create_asr_sink(engine, sink_id, route_ids, sample_rate, channels, sample_format, chunk_frames, callback)
//   def _create_wav_sink(engine, sink_id, route_ids, fd, mix_gain)
//   def _create_wav_sink_with_config(engine, sink_id, route_ids, fd, sample_rate, channels, sample_format, mix_gain)
#include "binding/interpreter_gate.hpp"
#include "binding/py_ref.hpp"
#include "binding/python.hpp"
#include "module/asr_sink_backend.hpp"
#include "module/engine_backend.hpp"
#include "module/platform_functions.hpp"
#include "module/wav_sink_backend.hpp"
#include "stats/stats.hpp"

namespace python_ffi::module {
namespace {

using binding::PyRef;

template <typename Function>
PyCFunction as_method(Function function) {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(function));
}

// In registration order.
PyMethodDef module_functions[] = {
    {"list_microphones", list_microphones, METH_NOARGS, "list_microphones()\n--\n\n"},
    {"list_displays", list_displays, METH_NOARGS, "list_displays()\n--\n\n"},
    {"list_applications", list_applications, METH_NOARGS, "list_applications()\n--\n\n"},
    {"screen_capture_access", as_method(screen_capture_access), METH_VARARGS | METH_KEYWORDS,
     "screen_capture_access(prompt=False)\n--\n\n"},
    {"microphone_access", as_method(microphone_access), METH_VARARGS | METH_KEYWORDS,
     "microphone_access(prompt=False)\n--\n\n"},
    {"_create_asr_sink", as_method(create_asr_sink), METH_VARARGS | METH_KEYWORDS,
     "_create_asr_sink(engine, sink_id, route_ids, sample_rate, channels, sample_format, chunk_frames, "
     "callback)\n--\n\n"},
    {"_create_wav_sink", as_method(create_wav_sink), METH_VARARGS | METH_KEYWORDS,
     "_create_wav_sink(engine, sink_id, route_ids, fd, mix_gain)\n--\n\n"},
    {"_create_wav_sink_with_config", as_method(create_wav_sink_with_config), METH_VARARGS | METH_KEYWORDS,
     "_create_wav_sink_with_config(engine, sink_id, route_ids, fd, sample_rate, channels, sample_format, "
     "mix_gain)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

// The type's creation reference stays with the builders that use it.
bool add_type(PyObject* module, PyTypeObject* type) { return type != nullptr && PyModule_AddType(module, type) == 0; }

int exec_module(PyObject* module) {
  if (!PyModule_Check(module)) {
    PyErr_SetString(PyExc_TypeError, "tessaro._tessaro can only initialise a module object");
    return -1;
  }
  if (!binding::InterpreterGate::register_atexit_hook()) return -1;
  if (!add_type(module, create_engine_type())) return -1;
  if (!add_type(module, create_asr_sink_type())) return -1;
  if (!add_type(module, create_wav_sink_type())) return -1;
  if (!stats::create_types() || !stats::add_types(module)) return -1;
  PyRef name = PyRef::steal(PyUnicode_FromString("tessaro._tessaro"));
  if (!name) return -1;
  for (PyMethodDef* function = module_functions; function->ml_name != nullptr; ++function) {
    PyRef callable = PyRef::steal(PyCFunction_NewEx(function, nullptr, name.get()));
    if (!callable || PyModule_AddObjectRef(module, function->ml_name, callable.get()) < 0) return -1;
  }
  return 0;
}

PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
    {0, nullptr},
};

PyModuleDef module_definition = {
    PyModuleDef_HEAD_INIT, "_tessaro", "", 0, nullptr, module_slots, nullptr, nullptr, nullptr,
};

}  // namespace
}  // namespace python_ffi::module

PyMODINIT_FUNC PyInit__tessaro() { return PyModuleDef_Init(&python_ffi::module::module_definition); }
