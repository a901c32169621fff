// The native side of one stream as the engine backend keeps it: the capture
// source created for it and whether that source has been started.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "sources/app_audio.hpp"
#include "sources/microphone.hpp"
#include "sources/synthetic.hpp"
#include "sources/system_audio.hpp"

namespace python_ffi::backend {

using core_engine::sources::app_audio::AppAudioSource;
using core_engine::sources::microphone::MicrophoneSource;
using core_engine::sources::synthetic::SyntheticSource;
using core_engine::sources::system_audio::SystemAudioSource;

// One alternative per source kind. Sources sit behind a pointer so that a
// runtime can be moved between containers and threads.
using StreamRuntime = std::variant<std::unique_ptr<SyntheticSource>, std::unique_ptr<MicrophoneSource>,
                                   std::unique_ptr<SystemAudioSource>, std::unique_ptr<AppAudioSource>>;

struct StreamRuntimeState {
  StreamRuntime runtime;
  // True from a successful start until a successful stop, and after a stop
  // that failed or did not finish (the source may still run).
  bool started = false;
};

// Stream id and state, in the order a sink build names its streams.
using StreamStateList = std::vector<std::pair<std::string, StreamRuntimeState>>;

// The name a native source kind goes by in lifecycle messages.
template <typename Source>
constexpr std::string_view lifecycle_label();
template <>
constexpr std::string_view lifecycle_label<MicrophoneSource>() {
  return "microphone source";
}
template <>
constexpr std::string_view lifecycle_label<SystemAudioSource>() {
  return "system audio source";
}
template <>
constexpr std::string_view lifecycle_label<AppAudioSource>() {
  return "application audio source";
}

// Screen-capture sources stop before microphone and synthetic ones.
int stop_order_key(const StreamRuntime& runtime);

}  // namespace python_ffi::backend
