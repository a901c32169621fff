/*
 * Builds the Python `_WavSinkBackend` object, which mixes engine routes into a WAV file written on
 * a duplicate of a descriptor the caller passes. Both creation functions parse their arguments,
 * convert them in signature order, and only then borrow the engine exclusively. build_wav_sink
 * then checks the engine, validates the format and duplicates the descriptor. It starts the routes
 * and spawns the writer with the interpreter lock released, and gives the consumers back if the
 * spawn fails. WavSinkKind plugs this sink into SinkType: stop_sink stops the writer, finish_close
 * hands routes back and raises failures, and stats_of reads live or final statistics.
 */
#include "module/wav_sink_backend.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>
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
#include "binding/thread_binding.hpp"
#include "module/sink_build.hpp"
#include "module/sink_type.hpp"
#include "outputs/wav_file.hpp"
#include "stats/stats.hpp"

namespace python_ffi::module {
namespace {

using binding::ValueName;
using core_engine::outputs::wav_file::WavFileOutput;
using core_engine::outputs::wav_file::WavOutputConfig;
using core_engine::outputs::wav_file::WavSinkMetricsSnapshot;

// `route_ids` is kept so the consumers returned at close can be paired back with their ids. `sink`
// is empty once closed, and `final_stats` holds the statistics taken when it stopped.
struct WavSinkNative {
  binding::BindingState binding;
  std::vector<std::string> route_ids;
  std::optional<WavSinkMetricsSnapshot> final_stats;
  std::optional<WavFileOutput> sink;
};

// `consumers` is filled whether or not the stop succeeded, so the routes can be returned in either
// case.
struct StopOutcome {
  std::optional<std::string> error;
  std::vector<core_engine::engine::RouteConsumer> consumers;
  WavSinkMetricsSnapshot stats;
};

// What the shared class plumbing (module/sink_type.hpp) needs of this sink.
struct WavSinkKind {
  static constexpr const char* NAME = "_WavSinkBackend";
  static constexpr const char* QUALIFIED_NAME = "tessaro._tessaro._WavSinkBackend";
  using Native = WavSinkNative;

  static StopOutcome stop_sink(WavFileOutput output);
  static PyObject* finish_close(WavSinkNative& native, StopOutcome outcome,
                                const std::optional<EngineArgument>& engine);
  static PyObject* stats_of(const WavSinkNative& native);
};

using WavSinkType = SinkType<WavSinkKind>;

// Closes the duplicate descriptor unless the sink took it.
class OwnedFd {
 public:
  // Owns the duplicated descriptor until release(). After that, an early return such as a failed
  // route start closes it instead of leaking it.
  explicit OwnedFd(int fd) : fd_(fd) {}
  OwnedFd(const OwnedFd&) = delete;
  OwnedFd& operator=(const OwnedFd&) = delete;
  ~OwnedFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  // Hands the descriptor over and leaves -1, so the destructor no longer closes it.
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// Sets OSError and returns nullptr, so callers can return its result directly.
PyObject* raise_dup_failure(const std::string& reason) {
  const std::string message = "failed to duplicate file descriptor: " + reason;
  PyErr_SetString(PyExc_OSError, message.c_str());
  return nullptr;
}

struct WavSinkRequest {
  std::vector<std::string> route_ids;
  int fd;
  std::uint32_t sample_rate;
  std::uint16_t channels;
  std::string sample_format;
  float mix_gain;
};

// The object owns the running writer from here on; `final_stats` stays empty until close.
PyObject* new_backend(std::vector<std::string> route_ids, WavFileOutput output) {
  auto native = std::make_unique<WavSinkNative>();
  native->route_ids = std::move(route_ids);
  native->sink.emplace(std::move(output));
  return WavSinkType::wrap(std::move(native));
}

// Every check that needs no started route runs before any route is started. These are engine
// state, sample format, config validity and the descriptor, so a bad argument never leaves routes
// taken.
PyObject* build_wav_sink(backend::EngineBackendCore& core, WavSinkRequest request) {
  if (!check_engine_and_routes(core, request.route_ids)) return nullptr;
  auto sample_format = binding::parse_sample_format(request.sample_format);
  if (!sample_format) return nullptr;
  const WavOutputConfig config{request.sample_rate, request.channels, *sample_format, request.mix_gain};
  if (auto valid = core_engine::outputs::wav_file::validate_config(config); !valid) {
    return binding::raise(backend::CallError::value_error(valid.error().message()));
  }
  // A negative descriptor is refused with its own message instead of being passed to dup.
  if (request.fd < 0) return raise_dup_failure("file descriptor must be non-negative");
  const int duplicated = ::dup(request.fd);
  if (duplicated < 0) {
    // errno is copied at once, because building the message calls functions that may change it; an
    // invalid descriptor gives, for example, "Bad file descriptor (os error 9)".
    const int error = errno;
    return raise_dup_failure(std::string(std::strerror(error)) + " (os error " + std::to_string(error) + ")");
  }
  // The writer gets its own descriptor, so the caller's descriptor stays theirs to close.
  OwnedFd duplicate(duplicated);

  auto consumers = start_routes(core, request.route_ids);
  if (!consumers) return nullptr;
  // The writer takes consumers in route order without their ids. On failure, pair_routes re-pairs
  // them with `request.route_ids` in the same order.
  std::vector<core_engine::engine::RouteConsumer> ordered;
  ordered.reserve(consumers->size());
  for (auto& [route_id, consumer] : *consumers) ordered.push_back(std::move(consumer));

  // The spawn runs with the interpreter lock released.
  auto output = binding::without_gil([&] {
    return WavFileOutput::try_spawn_file_mix_with_config(duplicate.release(), std::move(ordered), config);
  });
  if (!output) {
    auto failure = std::move(output).error();
    // The failure carries the consumers back, so the engine gets its routes again before the error
    // is raised.
    return raise_sink_creation_failure(core, "failed to create wav sink: " + failure.error.message(),
                                       pair_routes(request.route_ids, std::move(failure.consumers)));
  }
  return new_backend(std::move(request.route_ids), std::move(output).value());
}

// The arguments both creation functions share, converted in signature order.
struct CommonArguments {
  std::vector<std::string> route_ids;
  int fd = -1;
};

// Fills `out` only after every conversion has succeeded; a failure leaves it unchanged and the
// error set.
bool convert_leading(const char* function, PyObject* engine, PyObject* sink_id, PyObject* route_ids, PyObject* fd,
                     CommonArguments& out) {
  auto routes = convert_engine_and_routes(function, engine, sink_id, route_ids);
  if (!routes) return false;
  auto descriptor = binding::to_i32(fd, ValueName::argument(function, "fd"));
  if (!descriptor) return false;
  out.route_ids = std::move(*routes);
  out.fd = *descriptor;
  return true;
}

// The engine is borrowed only after all arguments are converted, so a conversion error never holds
// it. `false` keeps the Borrow's own error when the engine is busy.
PyObject* build_from_arguments(const char* function, PyObject* engine, CommonArguments common, WavSinkRequest request) {
  auto engine_argument = take_engine_argument(engine, function, false);
  if (!engine_argument) return nullptr;
  request.route_ids = std::move(common.route_ids);
  request.fd = common.fd;
  return build_wav_sink(engine_argument->native->core, std::move(request));
}

// Stops the writer, which finishes the file.
StopOutcome WavSinkKind::stop_sink(WavFileOutput output) {
  // A failed stop still gives its consumers, and its message becomes `outcome.error`.
  StopOutcome outcome;
  auto stopped = output.stop_with_consumers();
  if (stopped) {
    outcome.consumers = std::move(stopped).value();
  } else {
    auto failure = std::move(stopped).error();
    outcome.error = failure.error.message();
    outcome.consumers = std::move(failure.consumers);
  }
  // Statistics are read after the stop, so they include the finalize step.
  outcome.stats = output.stats();
  return outcome;
}

// The routes go back even when the writer failed to stop.
PyObject* WavSinkKind::finish_close(WavSinkNative& native, StopOutcome outcome,
                                    const std::optional<EngineArgument>& engine) {
  std::optional<std::string> restore_error;
  // Routes are restored only when an engine was passed to close; otherwise the consumers are
  // dropped with the outcome.
  if (engine) {
    auto restored =
        engine->native->core.restore_route_consumers(pair_routes(native.route_ids, std::move(outcome.consumers)));
    if (!restored) restore_error = restored.error().rendered();
  }
  // Both failures go into one RuntimeError, stop first, for example "failed to stop wav sink: A;
  // additionally failed to restore wav sink routes: B".
  if (outcome.error && restore_error) {
    return binding::raise(backend::CallError::runtime_error("failed to stop wav sink: " + *outcome.error +
                                                            "; additionally failed to restore wav sink routes: " +
                                                            *restore_error));
  }
  if (restore_error) {
    return binding::raise(backend::CallError::runtime_error("failed to restore wav sink routes: " + *restore_error));
  }
  if (outcome.error) return binding::raise(backend::CallError::runtime_error("failed to stop wav sink: " + *outcome.error));
  Py_RETURN_NONE;
}

PyObject* WavSinkKind::stats_of(const WavSinkNative& native) {
  // Live statistics while the writer runs, the ones saved at stop after close, and an all-default
  // snapshot if neither exists.
  if (native.sink) return stats::wav_sink_stats(native.sink->stats());
  return stats::wav_sink_stats(native.final_stats.value_or(WavSinkMetricsSnapshot{}));
}

}  // namespace

PyTypeObject* create_wav_sink_type() { return WavSinkType::create(); }

PyObject* create_wav_sink(PyObject* /*module*/, PyObject* args, PyObject* kwargs) {
  return binding::guarded([&]() -> PyObject* {
    constexpr const char* fn = "_create_wav_sink";
    static const char* keywords[] = {"engine", "sink_id", "route_ids", "fd", "mix_gain", nullptr};
    PyObject *engine = nullptr, *sink_id = nullptr, *route_ids = nullptr, *fd = nullptr, *mix_gain = nullptr;
    if (PyArg_ParseTupleAndKeywords(args, kwargs, "OOOOO:_create_wav_sink", const_cast<char**>(keywords), &engine,
                                    &sink_id, &route_ids, &fd, &mix_gain) == 0) {
      return nullptr;
    }
    CommonArguments common;
    if (!convert_leading(fn, engine, sink_id, route_ids, fd, common)) return nullptr;
    auto gain = binding::to_f32(mix_gain, ValueName::argument(fn, "mix_gain"));
    if (!gain) return nullptr;
    // The plain variant fixes the format at 48000 Hz, 2 channels, "f32"; only the gain comes from
    // the caller.
    return build_from_arguments(fn, engine, std::move(common), WavSinkRequest{{}, -1, 48000, 2, "f32", *gain});
  });
}

PyObject* create_wav_sink_with_config(PyObject* /*module*/, PyObject* args, PyObject* kwargs) {
  return binding::guarded([&]() -> PyObject* {
    constexpr const char* fn = "_create_wav_sink_with_config";
    static const char* keywords[] = {"engine",   "sink_id",       "route_ids", "fd", "sample_rate",
                                     "channels", "sample_format", "mix_gain",  nullptr};
    PyObject *engine = nullptr, *sink_id = nullptr, *route_ids = nullptr, *fd = nullptr, *sample_rate = nullptr,
             *channels = nullptr, *sample_format = nullptr, *mix_gain = nullptr;
    if (PyArg_ParseTupleAndKeywords(args, kwargs, "OOOOOOOO:_create_wav_sink_with_config",
                                    const_cast<char**>(keywords), &engine, &sink_id, &route_ids, &fd, &sample_rate,
                                    &channels, &sample_format, &mix_gain) == 0) {
      return nullptr;
    }
    CommonArguments common;
    if (!convert_leading(fn, engine, sink_id, route_ids, fd, common)) return nullptr;
    // Format arguments are converted after `fd` and before `mix_gain`, matching the signature
    // order.
    auto format = convert_format(fn, sample_rate, channels, sample_format);
    if (!format) return nullptr;
    auto gain = binding::to_f32(mix_gain, ValueName::argument(fn, "mix_gain"));
    if (!gain) return nullptr;
    return build_from_arguments(
        fn, engine, std::move(common),
        WavSinkRequest{{}, -1, format->sample_rate, format->channels, std::move(format->sample_format), *gain});
  });
}

}  // namespace python_ffi::module
