// Builds the capture source of a new stream from its kind's configuration.
// Runs with the interpreter lock released: native sources talk to the
// platform while they are created.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <variant>
#include <vector>

#include "backend/call_error.hpp"
#include "backend/stream_runtime.hpp"
#include "engine/pipeline.hpp"
#include "result.hpp"

namespace python_ffi::backend {

struct SyntheticStreamConfig {
  std::uint64_t frames_per_callback = 160;
  std::uint64_t callback_count = 4;
  float start_value = 0.0F;
  float step_value = 1.0F;
  std::uint64_t interval_ms = 0;
  std::uint64_t start_delay_ms = 0;
};

struct MicrophoneStreamConfig {
  // Absent: the default input device.
  std::optional<std::uint32_t> device_id;
  bool vpio_enabled = true;
};

struct SystemAudioStreamConfig {
  std::optional<std::uint32_t> display_id;
};

struct ApplicationAudioStreamConfig {
  std::vector<std::uint32_t> pids;
  std::optional<std::uint32_t> display_id;
};

using StreamSourceConfig =
    std::variant<SyntheticStreamConfig, MicrophoneStreamConfig, SystemAudioStreamConfig, ApplicationAudioStreamConfig>;

// The pipeline moves into the source; on failure it is released with it. The
// error is the one Python sees ("failed to create ... source: ...").
core_engine::Result<StreamRuntime, CallError> create_stream_runtime(core_engine::engine::RealTimePipeline pipeline,
                                                                    const StreamSourceConfig& config);

}  // namespace python_ffi::backend
