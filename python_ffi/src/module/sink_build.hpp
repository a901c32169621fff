// What both sink builds share: the leading argument conversions, the
// engine-side steps, and the engine argument that sink functions and sink
// closes take.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "backend/engine_core.hpp"
#include "binding/python.hpp"
#include "binding/thread_binding.hpp"
#include "module/engine_backend.hpp"

namespace python_ffi::module {

// An engine passed as an argument, taken exclusively for the call.
struct EngineArgument {
  binding::Borrow borrow;
  EngineNative* native;
};

// Type check and exclusive use; on failure the error is set. When
// `as_argument_error`, every failure is a TypeError naming `engine`.
std::optional<EngineArgument> take_engine_argument(PyObject* engine, const char* function, bool as_argument_error);

// The arguments every sink function starts with, converted in signature
// order: `engine` (only its type is checked here), `sink_id` and `route_ids`.
// Returns the route ids; on failure the error is set.
std::optional<std::vector<std::string>> convert_engine_and_routes(const char* function, PyObject* engine,
                                                                  PyObject* sink_id, PyObject* route_ids);

// `sample_rate`, `channels` and `sample_format`, converted in that order.
struct FormatArguments {
  std::uint32_t sample_rate;
  std::uint16_t channels;
  std::string sample_format;
};
std::optional<FormatArguments> convert_format(const char* function, PyObject* sample_rate, PyObject* channels,
                                              PyObject* sample_format);

// The checks every sink build starts with.
bool check_engine_and_routes(backend::EngineBackendCore& core, const std::vector<std::string>& route_ids);

// Starts the sources behind the routes under the start deadline, with the
// interpreter lock released, and takes the route consumers.
std::optional<backend::RouteConsumerList> start_routes(backend::EngineBackendCore& core,
                                                       const std::vector<std::string>& route_ids);

// After a sink refused to start: hands the consumers back to the engine and
// raises `message`, with the restore's own failure appended if it fails too.
PyObject* raise_sink_creation_failure(backend::EngineBackendCore& core, std::string message,
                                      backend::RouteConsumerList consumers);

// Pairs route ids with consumers in order.
backend::RouteConsumerList pair_routes(const std::vector<std::string>& route_ids,
                                       std::vector<core_engine::engine::RouteConsumer> consumers);

}  // namespace python_ffi::module
