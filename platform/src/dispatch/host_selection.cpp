// Which host answers the layer's calls, and the guard that keeps it from
// changing under live audio units and capture streams.
#include <atomic>
#include <cstdlib>
#include <mutex>
#include <string>
#include <string_view>

#include "tessaro_platform/host.hpp"
#include "tessaro_platform/status.hpp"
#include "unavailable_host.hpp"

namespace tessaro_platform {

namespace {

Host& host_of(HostKind kind) { return kind == HostKind::Virtual ? virtual_platform_host() : sound_server_host(); }

std::string_view kind_name(HostKind kind) { return kind == HostKind::Virtual ? "virtual" : "sound_server"; }

// The host TESSARO_HOST asks for; an unknown name gets a host that refuses
// every call with that reason rather than a silent choice.
Host& initial_host(HostKind& kind) {
  const char* value = std::getenv(HOST_VARIABLE);
  const std::string_view name = value == nullptr ? std::string_view() : std::string_view(value);
  kind = HostKind::SoundServer;
  if (name.empty() || name == "sound_server") return sound_server_host();
  if (name == "virtual") {
    kind = HostKind::Virtual;
    return virtual_platform_host();
  }
  static Host* const refusing = new UnavailableHost(std::string(HOST_VARIABLE) + "=" + std::string(name) +
                                                    " names no host; use \"virtual\" or \"sound_server\"");
  return *refusing;
}

struct Selection {
  std::mutex mutex;
  HostKind kind = HostKind::SoundServer;
  std::atomic<Host*> current{nullptr};
  // Audio units and capture streams alive, all of the current host.
  std::size_t live_objects = 0;

  Selection() { current.store(&initial_host(kind), std::memory_order_release); }
};

Selection& selection() {
  // Never destroyed: detached lifecycle threads may still call in at exit.
  static Selection* const state = new Selection();
  return *state;
}

}  // namespace

Host::~Host() = default;

Host& current_host() { return *selection().current.load(std::memory_order_acquire); }

HostKind current_host_kind() {
  Selection& state = selection();
  const std::lock_guard<std::mutex> lock(state.mutex);
  return state.kind;
}

std::optional<std::string> select_host(HostKind kind) {
  Selection& state = selection();
  const std::lock_guard<std::mutex> lock(state.mutex);
  Host& wanted = host_of(kind);
  if (&wanted == state.current.load(std::memory_order_relaxed)) return std::nullopt;
  if (state.live_objects != 0) {
    return "cannot switch to the " + std::string(kind_name(kind)) + " host while " +
           std::to_string(state.live_objects) + " native stream object(s) of the current host exist; close them first";
  }
  state.kind = kind;
  state.current.store(&wanted, std::memory_order_release);
  return std::nullopt;
}

Host& acquire_host_for_object() {
  Selection& state = selection();
  const std::lock_guard<std::mutex> lock(state.mutex);
  ++state.live_objects;
  return *state.current.load(std::memory_order_relaxed);
}

void release_host_object() {
  Selection& state = selection();
  const std::lock_guard<std::mutex> lock(state.mutex);
  if (state.live_objects > 0) --state.live_objects;
}

}  // namespace tessaro_platform

namespace tessaro_platform {

std::optional<std::string> status_description(OSStatus status) { return current_host().describe_status(status); }

}  // namespace tessaro_platform
