#include "../dispatch/unavailable_host.hpp"

namespace tessaro_platform {
Host& sound_server_host() {
  static Host* const instance = new UnavailableHost("no sound server: not built");
  return *instance;
}
}  // namespace tessaro_platform
