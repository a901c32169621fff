/*
 * Backs the Python ASR sink class. _create_asr_sink converts its arguments, checks the engine and
 * routes, takes the routes' consumers and starts an AsrSink whose PythonAsrCallback forwards
 * chunks to the callable; SinkType wraps the result. On close, stop_sink stops the sink without
 * the lock, and finish_close hands the consumers back to the engine. stats_of builds a dict of
 * per-input stats keyed by input id.
 */
#include "module/asr_sink_backend.hpp"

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
#include "binding/interpreter_gate.hpp"
#include "binding/py_ref.hpp"
#include "binding/thread_binding.hpp"
#include "module/asr_callback.hpp"
#include "module/sink_build.hpp"
#include "module/sink_type.hpp"
#include "outputs/asr_sink.hpp"
#include "stats/stats.hpp"

namespace python_ffi::module {
namespace {

using binding::PyRef;
using binding::ValueName;
using core_engine::outputs::asr_sink::AsrInputMetricsSnapshot;
using core_engine::outputs::asr_sink::AsrSink;
using core_engine::outputs::asr_sink::AsrSinkConfig;
using core_engine::outputs::asr_sink::AsrSinkInput;

// The native state behind each Python instance; stats_of reads final_stats whenever sink is empty.
struct AsrSinkNative {
  binding::BindingState binding;
  std::map<std::string, AsrInputMetricsSnapshot> final_stats;
  std::optional<AsrSink> sink;
};

// What stop_sink collects without the lock for finish_close: an error message if stopping failed,
// otherwise the inputs to give back, and the stats in either case.
struct StopOutcome {
  std::optional<std::string> error;
  std::vector<AsrSinkInput> inputs;
  std::map<std::string, AsrInputMetricsSnapshot> stats;
};

// What the shared class plumbing (module/sink_type.hpp) needs of this sink.
struct AsrSinkKind {
  static constexpr const char* NAME = "_AsrSinkBackend";
  static constexpr const char* QUALIFIED_NAME = "tessaro._tessaro._AsrSinkBackend";
  using Native = AsrSinkNative;

  static StopOutcome stop_sink(AsrSink sink);
  static PyObject* finish_close(AsrSinkNative& native, StopOutcome outcome,
                                const std::optional<EngineArgument>& engine);
  static PyObject* stats_of(const AsrSinkNative& native);
};

using AsrSinkType = SinkType<AsrSinkKind>;

// Moves each input's id and consumer into the pair list that the engine core takes back.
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
  auto native = std::make_unique<AsrSinkNative>();
  native->sink.emplace(std::move(sink));
  return AsrSinkType::wrap(std::move(native));
}

// Every check runs before start_routes takes the consumers, so a rejected argument leaves the
// routes untouched. A spawn failure after that point passes the consumers to
// raise_sink_creation_failure.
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
  // If spawn fails or throws before taken is set, this guard drops the reference added above. Its
  // destructor runs after without_gil has taken the lock back.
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
    // From here on, the callback worker owns the reference and releases it when it ends.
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

// Stops the sink; its worker releases the callback, which lets the callback
// worker drain the queue. Runs without the lock, so that it can.
StopOutcome AsrSinkKind::stop_sink(AsrSink sink) {
  StopOutcome outcome;
  // Stats are read after stopping, whether or not the stop succeeded.
  auto stopped = sink.stop();
  if (stopped) {
    outcome.inputs = std::move(stopped).value();
  } else {
    outcome.error = stopped.error().message();
  }
  outcome.stats = sink.stats();
  return outcome;
}

// A sink that failed to stop has no inputs to hand back.
PyObject* AsrSinkKind::finish_close(AsrSinkNative& /*native*/, StopOutcome outcome,
                                    const std::optional<EngineArgument>& engine) {
  // A failed stop leaves no inputs, so it is reported before any restore is tried.
  if (outcome.error) return binding::raise(backend::CallError::runtime_error("failed to stop asr sink: " + *outcome.error));
  // Without an engine to return them to, the consumers are dropped along with the outcome.
  if (!engine) Py_RETURN_NONE;
  auto restored = engine->native->core.restore_route_consumers(to_route_consumers(std::move(outcome.inputs)));
  if (!restored) {
    return binding::raise(
        backend::CallError::runtime_error("failed to restore asr sink routes: " + restored.error().rendered()));
  }
  Py_RETURN_NONE;
}

PyObject* AsrSinkKind::stats_of(const AsrSinkNative& native) {
  // Live stats while the sink exists, otherwise the snapshot kept at close; either way the loop
  // works on its own copy.
  const auto snapshots = native.sink ? native.sink->stats() : native.final_stats;
  PyRef result = PyRef::steal(PyDict_New());
  if (!result) return nullptr;
  for (const auto& [input_id, snapshot] : snapshots) {
    PyRef stats = PyRef::steal(stats::asr_input_stats(snapshot));
    if (!stats) return nullptr;
    PyRef key = PyRef::steal(PyUnicode_FromStringAndSize(input_id.data(), static_cast<Py_ssize_t>(input_id.size())));
    // Any failed step returns nullptr with the Python error set, and result's destructor drops the
    // partial dict.
    if (!key || PyDict_SetItem(result.get(), key.get(), stats.get()) < 0) return nullptr;
  }
  return result.release();
}

}  // namespace

PyTypeObject* create_asr_sink_type() { return AsrSinkType::create(); }

// Arguments are converted in order and the first failure returns with its error set;
// take_engine_argument runs only after every plain conversion has passed.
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
    auto routes = convert_engine_and_routes(fn, engine, sink_id, route_ids);
    if (!routes) return nullptr;
    auto format = convert_format(fn, sample_rate, channels, sample_format);
    if (!format) return nullptr;
    // Only the u64 range is checked here; AsrSink::validate_config judges the value later, and a
    // rejection becomes ValueError.
    auto frames = binding::to_u64(chunk_frames, ValueName::argument(fn, "chunk_frames"));
    if (!frames) return nullptr;
    auto engine_argument = take_engine_argument(engine, fn, false);
    if (!engine_argument) return nullptr;
    AsrSinkConfig config;
    config.chunk_frames = *frames;
    config.sample_rate = format->sample_rate;
    config.channels = format->channels;
    // The callback is passed on unchecked; build_asr_sink takes the worker's own reference to it.
    return build_asr_sink(engine_argument->native->core,
                          AsrSinkRequest{std::move(*routes), config, std::move(format->sample_format)}, callback);
  });
}

}  // namespace python_ffi::module
