/*
 * Orders stream runtimes for stopping by source kind.
 */
#include "backend/stream_runtime.hpp"

namespace python_ffi::backend {

int stop_order_key(const StreamRuntime& runtime) {
  // 1 for system and application audio, 2 for microphone and synthetic.
  return std::holds_alternative<std::unique_ptr<SystemAudioSource>>(runtime) ||
                 std::holds_alternative<std::unique_ptr<AppAudioSource>>(runtime)
             ? 1
             : 2;
}

}  // namespace python_ffi::backend
