#include "module/asr_sink_backend.hpp"

#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "binding/call_guard.hpp"
#include "binding/config.hpp"
#include "binding/convert.hpp"
#include "binding/errors.hpp"
#include "binding/heap_type.hpp"
#include "binding/interpreter_gate.hpp"
#include "binding/py_ref.hpp"
#include "binding/thread_binding.hpp"
#include "module/asr_callback.hpp"
#include "module/sink_build.hpp"
#include "module/sink_release.hpp"
#include "outputs/asr_sink.hpp"
#include "stats/stats.hpp"

namespace python_ffi::module {
namespace {

using binding::Borrow;
using binding::PyRef;
using binding::ValueName;
using core_engine::outputs::asr_sink::AsrInputMetricsSnapshot;
using core_engine::outputs::asr_sink::AsrSink;
using core_engine::outputs::asr_sink::AsrSinkConfig;
using core_engine::outputs::asr_sink::AsrSinkInput;

constexpr const char* TYPE_NAME = "_AsrSinkBackend";

struct AsrSinkNative {
  binding::BindingState binding;
  std::map<std::string, AsrInputMetricsSnapshot> final_stats;
  std::optional<AsrSink> sink;
};

struct PyAsrSinkBackend {
  PyObject_HEAD
  PyObject* weakrefs;
  AsrSinkNative* native;
};

PyTypeObject* asr_sink_type = nullptr;

AsrSinkNative& native_of(PyObject* self) { return *reinterpret_cast<PyAsrSinkBackend*>(self)->native; }

backend::RouteConsumerList to_route_consumers(std::vector<AsrSinkInput> inputs) {
  backend::RouteConsumerList pairs;
  pairs.reserve(inputs.size());
  for (auto& input : inputs) pairs.emplace_back(std::move(input.id), std::move(input.consumer));
  return pairs;
}

struct AsrSinkRequest {
  std::vector<std::string> route_ids;
  AsrSinkConfig config;
  std::string sample_format;
};

PyObject* new_backend(AsrSink sink) {
  PyRef self = PyRef::steal(reinterpret_cast<PyObject*>(binding::allocate<PyAsrSinkBackend>(asr_sink_type)));
  if (!self) return nullptr;
  auto native = std::make_unique<AsrSinkNative>();
  native->sink.emplace(std::move(sink));
  reinterpret_cast<PyAsrSinkBackend*>(self.get())->native = native.release();
  return self.release();
}

PyObject* build_asr_sink(backend::EngineBackendCore& core, AsrSinkRequest request, PyObject* callable) {
  if (!check_engine_and_routes(core, request.route_ids)) return nullptr;
  auto sample_format = binding::parse_sample_format(request.sample_format);
  if (!sample_format) return nullptr;
  request.config.sample_format = *sample_format;
  if (auto valid = AsrSink::validate_config(request.config); !valid) {
    return binding::raise(backend::CallError::value_error(valid.error().message()));
  }
  auto consumers = start_routes(core, request.route_ids);
  if (!consumers) return nullptr;

  // The callback worker's own reference; released here unless the worker
  // took it.
  binding::ThreadHeldReferences::add(callable);
  struct WorkerReference {
    PyObject* callable;
    bool taken = false;
    explicit WorkerReference(PyObject* object) : callable(object) {}
    WorkerReference(const WorkerReference&) = delete;
    WorkerReference& operator=(const WorkerReference&) = delete;
    ~WorkerReference() {
      if (!taken) binding::ThreadHeldReferences::release(callable);
    }
  } worker_reference{callable};
  const std::size_t queue_capacity = core.chunk_queue_capacity();
  auto sink = binding::without_gil([&] {
    std::vector<AsrSinkInput> inputs;
    inputs.reserve(consumers->size());
    for (auto& [route_id, consumer] : *consumers) inputs.push_back(AsrSinkInput{route_id, std::move(consumer)});
    auto callback = PythonAsrCallback::spawn(callable, queue_capacity);
    worker_reference.taken = true;
    return AsrSink::try_spawn(std::move(inputs), request.config, std::move(callback));
  });
  if (!sink) {
    auto failure = std::move(sink).error();
    return raise_sink_creation_failure(core, "failed to create asr sink: " + failure.error.message(),
                                       to_route_consumers(std::move(failure.inputs)));
  }
  return new_backend(std::move(sink).value());
}

struct StopOutcome {
  std::optional<std::string> error;
  std::vector<AsrSinkInput> inputs;
  std::map<std::string, AsrInputMetricsSnapshot> stats;
};

// Stops the sink; its worker releases the callback, which lets the callback
// worker drain the queue. Runs without the lock, so that it can.
StopOutcome stop_sink(AsrSink sink) {
  StopOutcome outcome;
  auto stopped = sink.stop();
  if (stopped) {
    outcome.inputs = std::move(stopped).value();
  } else {
    outcome.error = stopped.error().message();
  }
  outcome.stats = sink.stats();
  return outcome;
}

void close_without_restore(AsrSinkNative& native) {
  if (!native.sink) return;
  AsrSink sink = std::move(*native.sink);
  native.sink.reset();
  auto outcome = binding::without_gil([&] { return stop_sink(std::move(sink)); });
  native.final_stats = std::move(outcome.stats);
}

PyObject* sink_close(PyObject* self, PyObject* args, PyObject* kwargs) {
  return binding::guarded([&]() -> PyObject* {
    static const char* keywords[] = {"engine", nullptr};
    PyObject* engine = Py_None;
    if (PyArg_ParseTupleAndKeywords(args, kwargs, "|O:close", const_cast<char**>(keywords), &engine) == 0) {
      return nullptr;
    }
    Borrow taken(native_of(self).binding, TYPE_NAME, Borrow::Mode::Exclusive);
    if (!taken.ok()) return nullptr;
    const bool engine_given = engine != Py_None;
    std::optional<EngineArgument> engine_argument =
        engine_given ? take_engine_argument(engine, "close", true) : std::nullopt;
    if (engine_given && !engine_argument) return nullptr;
    AsrSinkNative& native = native_of(self);
    if (!native.sink) Py_RETURN_NONE;
    AsrSink sink = std::move(*native.sink);
    native.sink.reset();
    auto outcome = binding::without_gil([&] { return stop_sink(std::move(sink)); });
    native.final_stats = std::move(outcome.stats);
    if (outcome.error) return binding::raise(backend::CallError::runtime_error("failed to stop asr sink: " + *outcome.error));
    if (!engine_argument) Py_RETURN_NONE;
    auto restored = engine_argument->native->core.restore_route_consumers(to_route_consumers(std::move(outcome.inputs)));
    if (!restored) {
      return binding::raise(
          backend::CallError::runtime_error("failed to restore asr sink routes: " + restored.error().rendered()));
    }
    Py_RETURN_NONE;
  });
}

PyObject* sink_close_no_restore(PyObject* self, PyObject* /*unused*/) {
  return binding::guarded([&]() -> PyObject* {
    Borrow taken(native_of(self).binding, TYPE_NAME, Borrow::Mode::Exclusive);
    if (!taken.ok()) return nullptr;
    close_without_restore(native_of(self));
    Py_RETURN_NONE;
  });
}

PyObject* sink_stats(PyObject* self, PyObject* /*unused*/) {
  return binding::guarded([&]() -> PyObject* {
    Borrow taken(native_of(self).binding, TYPE_NAME, Borrow::Mode::Shared);
    if (!taken.ok()) return nullptr;
    const AsrSinkNative& native = native_of(self);
    const auto snapshots = native.sink ? native.sink->stats() : native.final_stats;
    PyRef result = PyRef::steal(PyDict_New());
    if (!result) return nullptr;
    for (const auto& [input_id, snapshot] : snapshots) {
      PyRef stats = PyRef::steal(stats::asr_input_stats(snapshot));
      if (!stats) return nullptr;
      PyRef key = PyRef::steal(PyUnicode_FromStringAndSize(input_id.data(), static_cast<Py_ssize_t>(input_id.size())));
      if (!key || PyDict_SetItem(result.get(), key.get(), stats.get()) < 0) return nullptr;
    }
    return result.release();
  });
}

void sink_dealloc(PyObject* self) {
  release_sink<PyAsrSinkBackend>(
      self, "AsrSinkBackend", [](const AsrSinkNative& native) { return static_cast<bool>(native.sink); },
      [](auto& native) { close_without_restore(native); });
}

PyMethodDef sink_methods[] = {
    {"stats", sink_stats, METH_NOARGS, "stats($self)\n--\n\n"},
    {"close", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(sink_close)), METH_VARARGS | METH_KEYWORDS,
     "close($self, engine=None)\n--\n\n"},
    {"close_no_restore", sink_close_no_restore, METH_NOARGS, "close_no_restore($self)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

PyMemberDef sink_members[] = {
    {"__weaklistoffset__", T_PYSSIZET, offsetof(PyAsrSinkBackend, weakrefs), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyType_Slot sink_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(sink_dealloc)},
    {Py_tp_methods, sink_methods},
    {Py_tp_members, sink_members},
    {Py_tp_doc, const_cast<char*>("")},
    {0, nullptr},
};

}  // namespace

PyTypeObject* create_asr_sink_type() {
  PyType_Spec spec{"tessaro._tessaro._AsrSinkBackend", sizeof(PyAsrSinkBackend), 0, binding::NATIVE_ONLY_FLAGS,
                   sink_slots};
  asr_sink_type = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&spec));
  return asr_sink_type;
}

PyObject* create_asr_sink(PyObject* /*module*/, PyObject* args, PyObject* kwargs) {
  return binding::guarded([&]() -> PyObject* {
    constexpr const char* fn = "_create_asr_sink";
    static const char* keywords[] = {"engine",        "sink_id",      "route_ids", "sample_rate", "channels",
                                     "sample_format", "chunk_frames", "callback",  nullptr};
    PyObject *engine = nullptr, *sink_id = nullptr, *route_ids = nullptr, *sample_rate = nullptr, *channels = nullptr,
             *sample_format = nullptr, *chunk_frames = nullptr, *callback = nullptr;
    if (PyArg_ParseTupleAndKeywords(args, kwargs, "OOOOOOOO:_create_asr_sink", const_cast<char**>(keywords), &engine,
                                    &sink_id, &route_ids, &sample_rate, &channels, &sample_format, &chunk_frames,
                                    &callback) == 0) {
      return nullptr;
    }
    if (!is_engine(engine)) {
      binding::raise_wrong_type(ValueName::argument(fn, "engine"), ENGINE_TYPE_NAME, engine);
      return nullptr;
    }
    if (!binding::to_string(sink_id, ValueName::argument(fn, "sink_id"))) return nullptr;
    auto routes = binding::to_string_list(route_ids, ValueName::argument(fn, "route_ids"));
    if (!routes) return nullptr;
    auto rate = binding::to_u32(sample_rate, ValueName::argument(fn, "sample_rate"));
    if (!rate) return nullptr;
    auto channel_count = binding::to_u16(channels, ValueName::argument(fn, "channels"));
    if (!channel_count) return nullptr;
    auto format = binding::to_string(sample_format, ValueName::argument(fn, "sample_format"));
    if (!format) return nullptr;
    auto frames = binding::to_u64(chunk_frames, ValueName::argument(fn, "chunk_frames"));
    if (!frames) return nullptr;
    auto engine_argument = take_engine_argument(engine, fn, false);
    if (!engine_argument) return nullptr;
    AsrSinkConfig config;
    config.chunk_frames = *frames;
    config.sample_rate = *rate;
    config.channels = *channel_count;
    return build_asr_sink(engine_argument->native->core, AsrSinkRequest{std::move(*routes), config, std::move(*format)},
                          callback);
  });
}

}  // namespace python_ffi::module
