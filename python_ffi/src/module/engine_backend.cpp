/*
 * Defines the Python type that wraps one EngineBackendCore. Each method parses its arguments,
 * takes a borrow on the object's binding state, checks that the core is still open, then calls
 * into the core and turns core errors into Python exceptions. Stream creation reads a config dict
 * for the source kind into a StreamSourceConfig, registers the stream, builds its runtime through
 * without_gil, and rolls the registration back on failure. Closing hands pending cleanups and
 * runtimes to a worker and finishes in the core. The same close runs on deallocation unless the
 * object is released off its owner thread or after the interpreter gate has closed.
 */
#include "module/engine_backend.hpp"

#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>

#include "backend/intentional_leak.hpp"
#include "backend/lifecycle.hpp"
#include "backend/source_factory.hpp"
#include "binding/call_guard.hpp"
#include "binding/config.hpp"
#include "binding/convert.hpp"
#include "binding/errors.hpp"
#include "binding/heap_type.hpp"
#include "binding/interpreter_gate.hpp"
#include "binding/py_ref.hpp"
#include "stats/stats.hpp"

namespace python_ffi::module {
namespace {

using backend::StreamSourceConfig;
using binding::Borrow;
using binding::PyRef;
using binding::ValueName;

// Instance layout: weakrefs backs __weaklistoffset__, and native is owned by the instance, created
// in engine_new and deleted in engine_dealloc.
struct PyAudioEngineBackend {
  PyObject_HEAD
  PyObject* weakrefs;
  EngineNative* native;
};

// Set by create_engine_type; until then is_engine returns false for every object.
PyTypeObject* engine_type = nullptr;

// Casts without a type check, so self must be an instance of this type whose native is still set.
EngineNative& native_of(PyObject* self) { return *reinterpret_cast<PyAudioEngineBackend*>(self)->native; }

// Mutating methods take Exclusive and get_stats takes Shared. When a borrow fails, the method
// returns nullptr without setting an error itself.
Borrow borrow(PyObject* self, Borrow::Mode mode) { return Borrow(native_of(self).binding, ENGINE_TYPE_NAME, mode); }

// Starts from a default SyntheticStreamConfig, so each missing key keeps that field's default,
// while interval_ms and start_delay_ms default to 0. The first key that fails to read stops the
// parse with its error set.
std::optional<StreamSourceConfig> read_synthetic(PyObject* config) {
  constexpr const char* fn = "create_stream";
  backend::SyntheticStreamConfig read;
  auto frames = binding::dict_u64_with_default(config, fn, "frames_per_callback", read.frames_per_callback);
  if (!frames.ok) return std::nullopt;
  auto count = binding::dict_u64_with_default(config, fn, "callback_count", read.callback_count);
  if (!count.ok) return std::nullopt;
  auto start = binding::dict_f32_with_default(config, fn, "start_value", read.start_value);
  if (!start.ok) return std::nullopt;
  auto step = binding::dict_f32_with_default(config, fn, "step_value", read.step_value);
  if (!step.ok) return std::nullopt;
  auto interval = binding::dict_u64_with_default(config, fn, "interval_ms", 0);
  if (!interval.ok) return std::nullopt;
  auto delay = binding::dict_u64_with_default(config, fn, "start_delay_ms", 0);
  if (!delay.ok) return std::nullopt;
  return backend::SyntheticStreamConfig{frames.value, count.value, start.value, step.value, interval.value, delay.value};
}

std::optional<StreamSourceConfig> read_microphone(PyObject* config) {
  auto device = binding::dict_optional_u32(config, "create_stream", "device_id");
  if (!device.ok) return std::nullopt;
  auto vpio = binding::dict_bool_with_default(config, "create_stream", "vpio_enabled", true);
  if (!vpio.ok) return std::nullopt;
  return backend::MicrophoneStreamConfig{device.value, vpio.value};
}

std::optional<StreamSourceConfig> read_system_audio(PyObject* config) {
  auto display = binding::dict_optional_u32(config, "create_stream", "display_id");
  if (!display.ok) return std::nullopt;
  return backend::SystemAudioStreamConfig{display.value};
}

// display_id is read before the empty check, so a bad display_id is reported ahead of an empty
// pids list.
std::optional<StreamSourceConfig> read_application_audio(PyObject* config) {
  auto pids = binding::dict_u32_list(config, "create_stream", "pids");
  if (!pids.ok) return std::nullopt;
  auto display = binding::dict_optional_u32(config, "create_stream", "display_id");
  if (!display.ok) return std::nullopt;
  if (pids.value.empty()) {
    PyErr_SetString(PyExc_ValueError, "application_audio source requires at least one pid in 'pids'");
    return std::nullopt;
  }
  return backend::ApplicationAudioStreamConfig{std::move(pids.value), display.value};
}

// Matches the kind name exactly. Any other name, including one that differs only in case, raises a
// ValueError quoting it.
std::optional<StreamSourceConfig> read_source_config(const std::string& kind, PyObject* config) {
  if (kind == "synthetic") return read_synthetic(config);
  if (kind == "microphone") return read_microphone(config);
  if (kind == "system_audio") return read_system_audio(config);
  if (kind == "application_audio") return read_application_audio(config);
  const std::string message = "unsupported source_kind '" + kind + "'";
  PyErr_SetString(PyExc_ValueError, message.c_str());
  return std::nullopt;
}

PyObject* create_stream(PyObject* self, PyObject* args, PyObject* kwargs) {
  return binding::guarded([&]() -> PyObject* {
    static const char* keywords[] = {"stream_id", "source_kind", "config", nullptr};
    PyObject* stream_id_arg = nullptr;
    PyObject* kind_arg = nullptr;
    PyObject* config = nullptr;
    if (PyArg_ParseTupleAndKeywords(args, kwargs, "OOO:create_stream", const_cast<char**>(keywords), &stream_id_arg,
                                    &kind_arg, &config) == 0) {
      return nullptr;
    }
    auto stream_id = binding::to_string(stream_id_arg, ValueName::argument("create_stream", "stream_id"));
    if (!stream_id) return nullptr;
    auto kind = binding::to_string(kind_arg, ValueName::argument("create_stream", "source_kind"));
    if (!kind) return nullptr;
    if (!binding::require_dict(config, ValueName::argument("create_stream", "config"))) return nullptr;
    // Argument types are checked before the borrow, so a bad argument fails without touching the
    // engine.
    Borrow taken = borrow(self, Borrow::Mode::Exclusive);
    if (!taken.ok()) return nullptr;
    auto& core = native_of(self).core;
    if (auto open = core.ensure_open(); !open) return binding::raise(open.error());

    // The config is read only after ensure_open, so on a closed engine the closed error is raised
    // even when the config is also bad.
    auto source_config = read_source_config(*kind, config);
    if (!source_config) return nullptr;
    // register_stream yields the pipeline that the runtime consumes. If building the runtime
    // fails, rollback_failed_stream_creation undoes the registration and returns the error to
    // raise.
    auto pipeline = core.register_stream(*stream_id);
    if (!pipeline) return binding::raise(pipeline.error());
    auto runtime = binding::without_gil([&] {
      return backend::create_stream_runtime(std::move(pipeline).value(), *source_config);
    });
    if (!runtime) return binding::raise(core.rollback_failed_stream_creation(*stream_id, std::move(runtime).error()));
    // Only a runtime that was built is inserted, keyed by the moved stream id.
    core.insert_stream_runtime(std::move(*stream_id), std::move(runtime).value());
    Py_RETURN_NONE;
  });
}

PyObject* add_processor(PyObject* self, PyObject* args, PyObject* kwargs) {
  return binding::guarded([&]() -> PyObject* {
    static const char* keywords[] = {"stream_id", "processor_id", "processor_kind", "config", nullptr};
    PyObject* stream_id_arg = nullptr;
    PyObject* processor_id_arg = nullptr;
    PyObject* kind_arg = nullptr;
    PyObject* config = nullptr;
    if (PyArg_ParseTupleAndKeywords(args, kwargs, "OOOO:add_processor", const_cast<char**>(keywords), &stream_id_arg,
                                    &processor_id_arg, &kind_arg, &config) == 0) {
      return nullptr;
    }
    auto stream_id = binding::to_string(stream_id_arg, ValueName::argument("add_processor", "stream_id"));
    if (!stream_id) return nullptr;
    auto processor_id = binding::to_string(processor_id_arg, ValueName::argument("add_processor", "processor_id"));
    if (!processor_id) return nullptr;
    auto kind = binding::to_string(kind_arg, ValueName::argument("add_processor", "processor_kind"));
    if (!kind) return nullptr;
    if (!binding::require_dict(config, ValueName::argument("add_processor", "config"))) return nullptr;
    Borrow taken = borrow(self, Borrow::Mode::Exclusive);
    if (!taken.ok()) return nullptr;
    auto& core = native_of(self).core;
    if (auto open = core.ensure_open(); !open) return binding::raise(open.error());
    // gain is the only accepted processor kind, and its gain key defaults to 1.0 when absent.
    if (*kind != "gain") {
      const std::string message = "unsupported processor_kind '" + *kind + "'";
      PyErr_SetString(PyExc_ValueError, message.c_str());
      return nullptr;
    }
    auto gain = binding::dict_f32_with_default(config, "add_processor", "gain", 1.0F);
    if (!gain.ok) return nullptr;
    // processor_id is moved into the core only here, after the kind and the gain value have both
    // passed.
    if (auto added = core.add_gain_processor(*stream_id, std::move(*processor_id), gain.value); !added) {
      return binding::raise(added.error());
    }
    Py_RETURN_NONE;
  });
}

PyObject* route(PyObject* self, PyObject* args, PyObject* kwargs) {
  return binding::guarded([&]() -> PyObject* {
    static const char* keywords[] = {"route_id", "stream_id", nullptr};
    PyObject* route_id_arg = nullptr;
    PyObject* stream_id_arg = nullptr;
    if (PyArg_ParseTupleAndKeywords(args, kwargs, "OO:route", const_cast<char**>(keywords), &route_id_arg,
                                    &stream_id_arg) == 0) {
      return nullptr;
    }
    auto route_id = binding::to_string(route_id_arg, ValueName::argument("route", "route_id"));
    if (!route_id) return nullptr;
    auto stream_id = binding::to_string(stream_id_arg, ValueName::argument("route", "stream_id"));
    if (!stream_id) return nullptr;
    Borrow taken = borrow(self, Borrow::Mode::Exclusive);
    if (!taken.ok()) return nullptr;
    auto& core = native_of(self).core;
    if (auto open = core.ensure_open(); !open) return binding::raise(open.error());
    // The core takes ownership of route_id and looks the stream up by its id; its error, if any,
    // is raised as returned.
    if (auto routed = core.route(std::move(*route_id), *stream_id); !routed) return binding::raise(routed.error());
    Py_RETURN_NONE;
  });
}

PyObject* get_stats(PyObject* self, PyObject* /*unused*/) {
  return binding::guarded([&]() -> PyObject* {
    // Shared borrow, since reading stats does not change the engine.
    Borrow taken = borrow(self, Borrow::Mode::Shared);
    if (!taken.ok()) return nullptr;
    PyRef result = PyRef::steal(PyDict_New());
    if (!result) return nullptr;
    // Each stream id becomes a str key mapped to a stats object. On any failure, the PyRef drops
    // the partly filled dict.
    for (const auto& [stream_id, snapshot] : native_of(self).core.get_stats()) {
      PyRef stats = PyRef::steal(stats::stream_stats(snapshot));
      if (!stats) return nullptr;
      PyRef key = PyRef::steal(PyUnicode_FromStringAndSize(stream_id.data(), static_cast<Py_ssize_t>(stream_id.size())));
      if (!key || PyDict_SetItem(result.get(), key.get(), stats.get()) < 0) return nullptr;
    }
    return result.release();
  });
}

// Stops every stream; the error to raise, if any.
std::optional<backend::CallError> close_engine(backend::EngineBackendCore& core) {
  // When close_has_work is false, nothing is handed to the worker and no error results.
  if (!core.close_has_work()) return std::nullopt;
  // begin_close hands over the pending cleanups and runtimes. The worker runs them through
  // without_gil, and finish_close turns the worker's result into the error to raise, if any.
  auto work = core.begin_close();
  auto worker_result = binding::without_gil([&] {
    return backend::run_engine_close_worker(std::move(work.pending_cleanups), std::move(work.runtimes));
  });
  return core.finish_close(std::move(worker_result));
}

PyObject* close(PyObject* self, PyObject* /*unused*/) {
  return binding::guarded([&]() -> PyObject* {
    Borrow taken = borrow(self, Borrow::Mode::Exclusive);
    if (!taken.ok()) return nullptr;
    if (auto error = close_engine(native_of(self).core)) return binding::raise(*error);
    Py_RETURN_NONE;
  });
}

// A capacity keyword: an int from 1 to `max`. A bool is the wrong type even
// though it is an int; anything out of range is a ValueError naming it.
std::optional<std::size_t> read_capacity(PyObject* value, const char* keyword, std::uint64_t max) {
  // Errors name the keyword as an argument of _AudioEngineBackend, for example ring_capacity.
  const ValueName name = ValueName::argument(ENGINE_TYPE_NAME, keyword);
  // Checked before conversion because True would otherwise convert to 1 and pass.
  if (PyBool_Check(value)) {
    binding::raise_wrong_type(name, "an integer", value);
    return std::nullopt;
  }
  auto converted = binding::to_u64(value, name);
  if (!converted) {
    // Negative or beyond 64 bits: out of range like the rest.
    if (PyErr_ExceptionMatches(PyExc_OverflowError) == 0) return std::nullopt;
    PyErr_Clear();
  }
  // Worked cases with a max of 100: 0 and 101 fail here, an overflow arrives with converted empty
  // and fails too, and 64 returns 64.
  if (!converted || *converted == 0 || *converted > max) {
    PyErr_Format(PyExc_ValueError, "%s must be between 1 and %llu, not %R", name.text().c_str(),
                 static_cast<unsigned long long>(max), value);
    return std::nullopt;
  }
  return static_cast<std::size_t>(*converted);
}

PyObject* engine_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return binding::guarded([&]() -> PyObject* {
    static const char* keywords[] = {"ring_capacity", "chunk_queue_capacity", nullptr};
    PyObject* ring_arg = nullptr;
    PyObject* queue_arg = nullptr;
    // The format makes both capacities optional and keyword-only; an omitted one leaves the
    // default from EngineCapacities.
    if (PyArg_ParseTupleAndKeywords(args, kwargs, "|$OO:_AudioEngineBackend", const_cast<char**>(keywords), &ring_arg,
                                    &queue_arg) == 0) {
      return nullptr;
    }
    backend::EngineCapacities capacities;
    if (ring_arg != nullptr) {
      auto ring = read_capacity(ring_arg, "ring_capacity", backend::MAX_RING_CAPACITY);
      if (!ring) return nullptr;
      capacities.ring = *ring;
    }
    if (queue_arg != nullptr) {
      auto queue = read_capacity(queue_arg, "chunk_queue_capacity", backend::MAX_CHUNK_QUEUE_CAPACITY);
      if (!queue) return nullptr;
      capacities.chunk_queue = *queue;
    }
    // Allocation happens only after both capacities are valid, so a bad value never creates an
    // instance.
    PyRef self = PyRef::steal(reinterpret_cast<PyObject*>(binding::allocate<PyAudioEngineBackend>(type)));
    if (!self) return nullptr;
    // Ownership of the new EngineNative passes to the instance and ends in engine_dealloc.
    reinterpret_cast<PyAudioEngineBackend*>(self.get())->native = new EngineNative(capacities);
    return self.release();
  });
}

void engine_dealloc(PyObject* self) {
  auto* object = reinterpret_cast<PyAudioEngineBackend*>(self);
  // Weak references are cleared first, before the native state is torn down.
  if (object->weakrefs != nullptr) PyObject_ClearWeakRefs(self);
  // The unique_ptr takes the native state and the field is nulled. Each branch below then either
  // releases it on purpose or leaves it for reset to delete.
  std::unique_ptr<EngineNative> native(object->native);
  object->native = nullptr;
  // Off the owner thread, the error is reported as unraisable and the native state is leaked
  // rather than closed or deleted.
  if (native && !native->binding.on_owner_thread()) {
    // Closing here would stop sources from a thread that does not own them.
    PyErr_SetString(PyExc_RuntimeError,
                    "_AudioEngineBackend released on another thread than the one that created it; it was not closed");
    PyErr_WriteUnraisable(nullptr);
    backend::mark_intentional_leak(native.release());
  } else if (native && !binding::InterpreterGate::is_open()) {
    // A closed engine has nothing left to stop, so nothing is skipped.
    if (native->core.close_has_work()) std::fputs(
        "tessaro: AudioEngineBackend dropped with Python runtime unavailable; native sources may outlive the "
        "process\n",
                                              stderr);
    // With the interpreter gate closed, no close runs: the core drops its native sources, and the
    // warning goes to stderr only when a close would still have had work.
    native->core.abandon_native_sources();
  } else if (native) {
    // Any current exception is saved so the close inside dealloc cannot replace it, and it is put
    // back afterwards.
    PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
    PyErr_Fetch(&type, &value, &traceback);
    try {
      // The returned close error is ignored, and any C++ exception is caught so none escapes
      // dealloc.
      static_cast<void>(close_engine(native->core));
    } catch (...) {
      // Errors of a close on release are discarded.
    }
    PyErr_Restore(type, value, traceback);
  }
  native.reset();
  binding::free_instance(self);
}

// Keyword methods take three parameters, so they are cast through a plain function pointer to fit
// PyCFunction. Each docstring's first line is a text signature ending in --.
PyMethodDef engine_methods[] = {
    {"create_stream", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(create_stream)),
     METH_VARARGS | METH_KEYWORDS, "create_stream($self, stream_id, source_kind, config)\n--\n\n"},
    {"add_processor", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(add_processor)),
     METH_VARARGS | METH_KEYWORDS, "add_processor($self, stream_id, processor_id, processor_kind, config)\n--\n\n"},
    {"route", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(route)), METH_VARARGS | METH_KEYWORDS,
     "route($self, route_id, stream_id)\n--\n\n"},
    {"get_stats", get_stats, METH_NOARGS, "get_stats($self)\n--\n\n"},
    {"close", close, METH_NOARGS, "close($self)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

// Tells the type where the weak-reference list lives, which is how a type built by PyType_FromSpec
// supports weak references.
PyMemberDef engine_members[] = {
    {"__weaklistoffset__", T_PYSSIZET, offsetof(PyAudioEngineBackend, weakrefs), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyType_Slot engine_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(engine_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(engine_dealloc)},
    {Py_tp_methods, engine_methods},
    {Py_tp_members, engine_members},
    {Py_tp_doc, const_cast<char*>("_AudioEngineBackend(*, ring_capacity=4096, chunk_queue_capacity=32)\n--\n\n")},
    {0, nullptr},
};

}  // namespace

// Stores the new type for is_engine. The result is nullptr with an error set if creation fails.
PyTypeObject* create_engine_type() {
  // Immutable type, so attributes cannot be set on the class from Python.
  PyType_Spec spec{"tessaro._tessaro._AudioEngineBackend", sizeof(PyAudioEngineBackend), 0,
                   Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE, engine_slots};
  engine_type = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&spec));
  return engine_type;
}

bool is_engine(PyObject* object) { return engine_type != nullptr && PyObject_TypeCheck(object, engine_type) != 0; }

// Precondition: engine passes is_engine, since native_of casts without checking.
EngineNative& engine_native(PyObject* engine) { return native_of(engine); }

}  // namespace python_ffi::module
