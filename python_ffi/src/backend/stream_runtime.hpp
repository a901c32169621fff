// The native side of one stream as the engine backend keeps it: the capture
// source created for it and whether that source has been started.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "sources/synthetic.hpp"

namespace python_ffi::backend {

using core_engine::sources::synthetic::SyntheticSource;

// One alternative per source kind. Sources sit behind a pointer so that a
// runtime can be moved in and out of containers.
using StreamRuntime = std::variant<std::unique_ptr<SyntheticSource>>;

struct StreamRuntimeState {
  StreamRuntime runtime;
  // True from a successful start until a successful stop, and after a stop
  // that failed (the source may still run).
  bool started = false;
};

// Stream id and state, in the order a sink build names its streams.
using StreamStateList = std::vector<std::pair<std::string, StreamRuntimeState>>;

// Screen-capture sources stop before microphone and synthetic ones.
int stop_order_key(const StreamRuntime& runtime);

}  // namespace python_ffi::backend
