/*
 * Turns a stream's configuration variant into a StreamRuntime. The visit picks the create overload
 * for the config's kind, which builds the source around the moved pipeline and boxes it behind a
 * unique_ptr. The synthetic config's 64-bit fields are clamped to the engine's narrower types.
 * Creation failures become a ValueError for synthetic sources and a RuntimeError for native ones,
 * each prefixed with the source's name.
 */
#include "backend/source_factory.hpp"

#include <chrono>
#include <cstddef>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace python_ffi::backend {
namespace {

using core_engine::Err;
using core_engine::Result;
using core_engine::engine::RealTimePipeline;
using core_engine::sources::synthetic::SyntheticSourceConfig;

std::chrono::milliseconds to_duration(std::uint64_t ms) {
  // Clamps to the largest count the millisecond rep holds instead of letting the cast wrap. For
  // example, UINT64_MAX milliseconds becomes the maximum duration, not a negative one.
  constexpr auto max_ms = static_cast<std::uint64_t>(std::numeric_limits<std::chrono::milliseconds::rep>::max());
  return std::chrono::milliseconds(static_cast<std::chrono::milliseconds::rep>(ms < max_ms ? ms : max_ms));
}

std::size_t to_size(std::uint64_t value) {
  // Compiled in only where size_t is narrower than 64 bits. On a 32-bit size_t, 5000000000 becomes
  // 4294967295.
  if constexpr (sizeof(std::size_t) < sizeof(std::uint64_t)) {
    if (value > std::numeric_limits<std::size_t>::max()) return std::numeric_limits<std::size_t>::max();
  }
  return static_cast<std::size_t>(value);
}

Result<StreamRuntime, CallError> create(RealTimePipeline pipeline, const SyntheticStreamConfig& config) {
  SyntheticSourceConfig source_config;
  source_config.frames_per_callback = to_size(config.frames_per_callback);
  source_config.callback_count = to_size(config.callback_count);
  source_config.start_value = config.start_value;
  source_config.step_value = config.step_value;
  source_config.interval = to_duration(config.interval_ms);
  source_config.start_delay = to_duration(config.start_delay_ms);
  auto source = SyntheticSource::create(std::move(pipeline), source_config);
  // The synthetic source's error text is kept after the prefix, as in "failed to create synthetic
  // source: ...".
  if (!source) return Err{CallError::value_error("failed to create synthetic source: " + source.error().message())};
  return StreamRuntime{std::make_unique<SyntheticSource>(std::move(source).value())};
}

template <typename Source, typename Error>
Result<StreamRuntime, CallError> wrap_native(Result<Source, Error> source, std::string_view what) {
  if (!source) {
    return Err{CallError::runtime_error("failed to create " + std::string(what) + ": " + source.error().message())};
  }
  return StreamRuntime{std::make_unique<Source>(std::move(source).value())};
}

Result<StreamRuntime, CallError> create(RealTimePipeline pipeline, const MicrophoneStreamConfig& config) {
  return wrap_native(MicrophoneSource::create(std::move(pipeline), {config.device_id, config.vpio_enabled}),
                     "microphone source");
}

Result<StreamRuntime, CallError> create(RealTimePipeline pipeline, const SystemAudioStreamConfig& config) {
  return wrap_native(SystemAudioSource::create(std::move(pipeline), {config.display_id}), "system audio source");
}

Result<StreamRuntime, CallError> create(RealTimePipeline pipeline, const ApplicationAudioStreamConfig& config) {
  return wrap_native(AppAudioSource::create(std::move(pipeline), {config.pids, config.display_id}),
                     "application audio source");
}

}  // namespace

Result<StreamRuntime, CallError> create_stream_runtime(RealTimePipeline pipeline, const StreamSourceConfig& config) {
  // The lambda captures the pipeline by reference, and the visit calls it exactly once, so the
  // pipeline is moved into only the one overload chosen.
  return std::visit([&pipeline](const auto& kind_config) { return create(std::move(pipeline), kind_config); },
                    config);
}

}  // namespace python_ffi::backend
