/*
 * Shared by the sink creation and close paths, these helpers turn Python arguments into native
 * values, borrow the engine, and run the engine-side steps of a sink build in order. A build first
 * converts arguments with convert_engine_and_routes and convert_format, then takes the engine with
 * take_engine_argument. It then calls check_engine_and_routes and start_routes. If the sink then
 * fails to start, it calls raise_sink_creation_failure so the consumers go back to the engine.
 * Each failure path sets a Python error and returns an empty optional, false or nullptr.
 */
#include "module/sink_build.hpp"

#include <utility>

#include "backend/lifecycle.hpp"
#include "binding/convert.hpp"
#include "binding/errors.hpp"
#include "binding/interpreter_gate.hpp"
#include "binding/py_ref.hpp"

namespace python_ffi::module {
namespace {

// Replaces the pending error with a TypeError naming the engine argument of `function`, and keeps
// the old error's text as the detail. If the old error has no value, or its text cannot be
// produced, the detail becomes "cannot be used".
void restate_as_argument_error(const char* function) {
  PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  binding::PyRef text = binding::PyRef::steal(value != nullptr ? PyObject_Str(value) : nullptr);
  Py_XDECREF(type);
  Py_XDECREF(value);
  Py_XDECREF(traceback);
  // `detail` points into `text`, which lives until the end of the function, so it is still valid
  // when the message is built below. A failed PyObject_Str or UTF-8 conversion leaves its own
  // error pending, which the next line clears before a new one is set.
  const char* detail = text ? PyUnicode_AsUTF8AndSize(text.get(), nullptr) : nullptr;
  if (detail == nullptr) PyErr_Clear();
  const std::string message = binding::ValueName::argument(function, "engine").text() + ": " +
                              (detail != nullptr ? detail : "cannot be used");
  PyErr_SetString(PyExc_TypeError, message.c_str());
}

}  // namespace

// The borrow is moved into the result, so the engine stays exclusively held for as long as the
// caller keeps the EngineArgument. Without `as_argument_error`, a failed borrow keeps the error
// the Borrow itself set.
std::optional<EngineArgument> take_engine_argument(PyObject* engine, const char* function, bool as_argument_error) {
  if (!is_engine(engine)) {
    binding::raise_wrong_type(binding::ValueName::argument(function, "engine"), ENGINE_TYPE_NAME, engine);
    return std::nullopt;
  }
  EngineNative& native = engine_native(engine);
  binding::Borrow borrow(native.binding, ENGINE_TYPE_NAME, binding::Borrow::Mode::Exclusive);
  if (!borrow.ok()) {
    if (as_argument_error) restate_as_argument_error(function);
    return std::nullopt;
  }
  return EngineArgument{std::move(borrow), &native};
}

std::optional<std::vector<std::string>> convert_engine_and_routes(const char* function, PyObject* engine,
                                                                  PyObject* sink_id, PyObject* route_ids) {
  if (!is_engine(engine)) {
    binding::raise_wrong_type(binding::ValueName::argument(function, "engine"), ENGINE_TYPE_NAME, engine);
    return std::nullopt;
  }
  // `sink_id` is converted only so that a bad value is reported in signature order; the converted
  // string is dropped.
  if (!binding::to_string(sink_id, binding::ValueName::argument(function, "sink_id"))) return std::nullopt;
  return binding::to_string_list(route_ids, binding::ValueName::argument(function, "route_ids"));
}

// Conversion stops at the first bad argument, so only that argument's error is raised.
std::optional<FormatArguments> convert_format(const char* function, PyObject* sample_rate, PyObject* channels,
                                              PyObject* sample_format) {
  auto rate = binding::to_u32(sample_rate, binding::ValueName::argument(function, "sample_rate"));
  if (!rate) return std::nullopt;
  auto channel_count = binding::to_u16(channels, binding::ValueName::argument(function, "channels"));
  if (!channel_count) return std::nullopt;
  auto format = binding::to_string(sample_format, binding::ValueName::argument(function, "sample_format"));
  if (!format) return std::nullopt;
  return FormatArguments{*rate, *channel_count, std::move(*format)};
}

// The engine must be open before route availability is asked, so a closed engine reports that
// first.
bool check_engine_and_routes(backend::EngineBackendCore& core, const std::vector<std::string>& route_ids) {
  if (auto open = core.ensure_open(); !open) {
    binding::raise(open.error());
    return false;
  }
  if (auto available = core.ensure_route_consumers_available(route_ids); !available) {
    binding::raise(available.error());
    return false;
  }
  return true;
}

// The stream states are taken out of the core before the start and put back after it. The start
// can block until START_DEADLINE_SECS, so it runs with the interpreter lock released and other
// Python threads keep running.
std::optional<backend::RouteConsumerList> start_routes(backend::EngineBackendCore& core,
                                                       const std::vector<std::string>& route_ids) {
  auto stream_ids = core.stream_ids_for_routes(route_ids);
  if (!stream_ids) {
    binding::raise(stream_ids.error());
    return std::nullopt;
  }
  auto states = core.take_stream_states(stream_ids.value());
  if (!states) {
    binding::raise(states.error());
    return std::nullopt;
  }
  auto started = binding::without_gil([&] {
    return backend::start_stream_states_with_timeout(std::move(states).value(), backend::START_DEADLINE_SECS);
  });
  if (!started) {
    // On a failed start the failure goes to the core, and the error the core returns is what gets
    // raised.
    binding::raise(core.absorb_start_failure(std::move(started).error()));
    return std::nullopt;
  }
  // Consumers are taken only after the started states are back in the core.
  core.restore_stream_states(std::move(started).value());
  auto consumers = core.take_route_consumers(route_ids);
  if (!consumers) {
    binding::raise(consumers.error());
    return std::nullopt;
  }
  return std::move(consumers).value();
}

// Always returns the result of raising. For example, a failed restore yields "failed to create wav
// sink: X; additionally failed to restore route consumers: Y" when the caller passes the first
// part.
PyObject* raise_sink_creation_failure(backend::EngineBackendCore& core, std::string message,
                                      backend::RouteConsumerList consumers) {
  if (auto restored = core.restore_route_consumers(std::move(consumers)); !restored) {
    message += "; additionally failed to restore route consumers: " + restored.error().rendered();
  }
  return binding::raise(backend::CallError::runtime_error(std::move(message)));
}

backend::RouteConsumerList pair_routes(const std::vector<std::string>& route_ids,
                                       std::vector<core_engine::engine::RouteConsumer> consumers) {
  backend::RouteConsumerList pairs;
  pairs.reserve(consumers.size());
  // Pairs stop at the shorter list: 3 route ids and 2 consumers give 2 pairs, the first two ids
  // each with the consumer at the same index.
  for (std::size_t i = 0; i < consumers.size() && i < route_ids.size(); ++i) {
    pairs.emplace_back(route_ids[i], std::move(consumers[i]));
  }
  return pairs;
}

}  // namespace python_ffi::module
