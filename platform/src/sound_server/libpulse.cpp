/*
 * Loads the sound server's client library once per process with dlopen and resolves every listed
 * function by name. The result, or the words of the first failure, is kept and returned on each
 * later call.
 */
#include "libpulse.hpp"

#include <dlfcn.h>

#include <mutex>

namespace tessaro_platform::sound_server {

namespace {

struct Loaded {
  Libpulse functions;
  std::string failure;
  bool ok = false;
};

Loaded load() {
  Loaded loaded;
  // RTLD_NOW binds every symbol at open, so a broken library fails here and not in the middle of a
  // stream. RTLD_LOCAL keeps its symbols out of the global namespace.
  void* handle = dlopen("libpulse.so.0", RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* error = dlerror();
    loaded.failure = "no sound server: the client library libpulse.so.0 cannot be loaded (" +
                     std::string(error != nullptr ? error : "unknown error") + ")";
    return loaded;
  }
// Expands once per listed function, in list order. The first symbol that is missing returns at
// once with ok still false.
#define TESSARO_LIBPULSE_RESOLVE(name)                                                                \
  loaded.functions.name = reinterpret_cast<decltype(&::name)>(dlsym(handle, #name));                  \
  if (loaded.functions.name == nullptr) {                                                             \
    loaded.failure = "no sound server: libpulse.so.0 lacks " #name;                                   \
    return loaded;                                                                                    \
  }
  TESSARO_LIBPULSE_FUNCTIONS(TESSARO_LIBPULSE_RESOLVE)
#undef TESSARO_LIBPULSE_RESOLVE
  // Kept loaded for the life of the process: streams of it may outlive
  // any owner that could unload it.
  loaded.ok = true;
  return loaded;
}

}  // namespace

const Libpulse* libpulse(std::string& why) {
  // Initialised exactly once, even if the first calls race. A failed load is cached too, so it is
  // never retried, and the record is never freed.
  static const Loaded* const loaded = new Loaded(load());
  if (!loaded->ok) {
    why = loaded->failure;
    return nullptr;
  }
  return &loaded->functions;
}

}  // namespace tessaro_platform::sound_server
