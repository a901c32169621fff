#include "module/wav_sink_backend.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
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
#include "binding/heap_type.hpp"
#include "binding/interpreter_gate.hpp"
#include "binding/py_ref.hpp"
#include "binding/thread_binding.hpp"
#include "module/sink_build.hpp"
#include "module/sink_release.hpp"
#include "outputs/wav_file.hpp"
#include "stats/stats.hpp"

namespace python_ffi::module {
namespace {

using binding::Borrow;
using binding::PyRef;
using binding::ValueName;
using core_engine::outputs::wav_file::WavFileOutput;
using core_engine::outputs::wav_file::WavOutputConfig;
using core_engine::outputs::wav_file::WavSinkMetricsSnapshot;

constexpr const char* TYPE_NAME = "_WavSinkBackend";

struct WavSinkNative {
  binding::BindingState binding;
  std::vector<std::string> route_ids;
  std::optional<WavSinkMetricsSnapshot> final_stats;
  std::optional<WavFileOutput> output;
};

struct PyWavSinkBackend {
  PyObject_HEAD
  PyObject* weakrefs;
  WavSinkNative* native;
};

PyTypeObject* wav_sink_type = nullptr;

WavSinkNative& native_of(PyObject* self) { return *reinterpret_cast<PyWavSinkBackend*>(self)->native; }

// Closes the duplicate descriptor unless the sink took it.
class OwnedFd {
 public:
  explicit OwnedFd(int fd) : fd_(fd) {}
  OwnedFd(const OwnedFd&) = delete;
  OwnedFd& operator=(const OwnedFd&) = delete;
  ~OwnedFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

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

PyObject* new_backend(std::vector<std::string> route_ids, WavFileOutput output) {
  PyRef self = PyRef::steal(reinterpret_cast<PyObject*>(binding::allocate<PyWavSinkBackend>(wav_sink_type)));
  if (!self) return nullptr;
  auto native = std::make_unique<WavSinkNative>();
  native->route_ids = std::move(route_ids);
  native->output.emplace(std::move(output));
  reinterpret_cast<PyWavSinkBackend*>(self.get())->native = native.release();
  return self.release();
}

PyObject* build_wav_sink(backend::EngineBackendCore& core, WavSinkRequest request) {
  if (!check_engine_and_routes(core, request.route_ids)) return nullptr;
  auto sample_format = binding::parse_sample_format(request.sample_format);
  if (!sample_format) return nullptr;
  const WavOutputConfig config{request.sample_rate, request.channels, *sample_format, request.mix_gain};
  if (auto valid = core_engine::outputs::wav_file::validate_config(config); !valid) {
    return binding::raise(backend::CallError::value_error(valid.error().message()));
  }
  if (request.fd < 0) return raise_dup_failure("file descriptor must be non-negative");
  const int duplicated = ::dup(request.fd);
  if (duplicated < 0) {
    const int error = errno;
    return raise_dup_failure(std::string(std::strerror(error)) + " (os error " + std::to_string(error) + ")");
  }
  OwnedFd duplicate(duplicated);

  auto consumers = start_routes(core, request.route_ids);
  if (!consumers) return nullptr;
  std::vector<core_engine::engine::RouteConsumer> ordered;
  ordered.reserve(consumers->size());
  for (auto& [route_id, consumer] : *consumers) ordered.push_back(std::move(consumer));

  auto output = binding::without_gil([&] {
    return WavFileOutput::try_spawn_file_mix_with_config(duplicate.release(), std::move(ordered), config);
  });
  if (!output) {
    auto failure = std::move(output).error();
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

bool convert_leading(const char* function, PyObject* engine, PyObject* sink_id, PyObject* route_ids, PyObject* fd,
                     CommonArguments& out) {
  if (!is_engine(engine)) {
    binding::raise_wrong_type(ValueName::argument(function, "engine"), ENGINE_TYPE_NAME, engine);
    return false;
  }
  if (!binding::to_string(sink_id, ValueName::argument(function, "sink_id"))) return false;
  auto routes = binding::to_string_list(route_ids, ValueName::argument(function, "route_ids"));
  if (!routes) return false;
  auto descriptor = binding::to_i32(fd, ValueName::argument(function, "fd"));
  if (!descriptor) return false;
  out.route_ids = std::move(*routes);
  out.fd = *descriptor;
  return true;
}

PyObject* build_from_arguments(const char* function, PyObject* engine, CommonArguments common, WavSinkRequest request) {
  auto engine_argument = take_engine_argument(engine, function, false);
  if (!engine_argument) return nullptr;
  request.route_ids = std::move(common.route_ids);
  request.fd = common.fd;
  return build_wav_sink(engine_argument->native->core, std::move(request));
}

struct StopOutcome {
  std::optional<std::string> error;
  std::vector<core_engine::engine::RouteConsumer> consumers;
  WavSinkMetricsSnapshot snapshot;
};

// Stops the writer, which finishes the file; runs without the lock.
StopOutcome stop_output(WavFileOutput output) {
  StopOutcome outcome;
  auto stopped = output.stop_with_consumers();
  if (stopped) {
    outcome.consumers = std::move(stopped).value();
  } else {
    auto failure = std::move(stopped).error();
    outcome.error = failure.error.message();
    outcome.consumers = std::move(failure.consumers);
  }
  outcome.snapshot = output.stats();
  return outcome;
}

// close_no_restore without the binding checks: also the release path.
void close_without_restore(WavSinkNative& native) {
  if (!native.output) return;
  WavFileOutput output = std::move(*native.output);
  native.output.reset();
  auto outcome = binding::without_gil([&] { return stop_output(std::move(output)); });
  native.final_stats = outcome.snapshot;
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
    WavSinkNative& native = native_of(self);
    if (!native.output) Py_RETURN_NONE;
    WavFileOutput output = std::move(*native.output);
    native.output.reset();
    const std::vector<std::string> route_ids = native.route_ids;
    auto outcome = binding::without_gil([&] { return stop_output(std::move(output)); });
    native.final_stats = outcome.snapshot;

    std::optional<std::string> restore_error;
    if (engine_argument) {
      auto restored =
          engine_argument->native->core.restore_route_consumers(pair_routes(route_ids, std::move(outcome.consumers)));
      if (!restored) restore_error = restored.error().rendered();
    }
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
    const WavSinkNative& native = native_of(self);
    if (native.output) return stats::wav_sink_stats(native.output->stats());
    return stats::wav_sink_stats(native.final_stats.value_or(WavSinkMetricsSnapshot{}));
  });
}

void sink_dealloc(PyObject* self) {
  release_sink<PyWavSinkBackend>(
      self, "WavSinkBackend", [](const WavSinkNative& native) { return static_cast<bool>(native.output); },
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
    {"__weaklistoffset__", T_PYSSIZET, offsetof(PyWavSinkBackend, weakrefs), READONLY, nullptr},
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

PyTypeObject* create_wav_sink_type() {
  PyType_Spec spec{"tessaro._tessaro._WavSinkBackend", sizeof(PyWavSinkBackend), 0, binding::NATIVE_ONLY_FLAGS,
                   sink_slots};
  wav_sink_type = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&spec));
  return wav_sink_type;
}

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
    auto rate = binding::to_u32(sample_rate, ValueName::argument(fn, "sample_rate"));
    if (!rate) return nullptr;
    auto channel_count = binding::to_u16(channels, ValueName::argument(fn, "channels"));
    if (!channel_count) return nullptr;
    auto format = binding::to_string(sample_format, ValueName::argument(fn, "sample_format"));
    if (!format) return nullptr;
    auto gain = binding::to_f32(mix_gain, ValueName::argument(fn, "mix_gain"));
    if (!gain) return nullptr;
    return build_from_arguments(fn, engine, std::move(common),
                                WavSinkRequest{{}, -1, *rate, *channel_count, std::move(*format), *gain});
  });
}

}  // namespace python_ffi::module
