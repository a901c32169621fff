// The sound server's client library, loaded at run time: the wheel imports,
// and the virtual host works, on a machine without it. Only the functions
// the host uses are resolved; the headers give their types.
#pragma once

#include <pulse/pulseaudio.h>

#include <string>

namespace tessaro_platform::sound_server {

#define TESSARO_LIBPULSE_FUNCTIONS(X)  \
  X(pa_threaded_mainloop_new)          \
  X(pa_threaded_mainloop_free)         \
  X(pa_threaded_mainloop_start)        \
  X(pa_threaded_mainloop_stop)         \
  X(pa_threaded_mainloop_lock)         \
  X(pa_threaded_mainloop_unlock)       \
  X(pa_threaded_mainloop_get_api)      \
  X(pa_threaded_mainloop_wait)         \
  X(pa_threaded_mainloop_signal)       \
  X(pa_proplist_new)                   \
  X(pa_proplist_free)                  \
  X(pa_proplist_sets)                  \
  X(pa_proplist_gets)                  \
  X(pa_context_new_with_proplist)      \
  X(pa_context_unref)                  \
  X(pa_context_connect)                \
  X(pa_context_disconnect)             \
  X(pa_context_get_state)              \
  X(pa_context_errno)                  \
  X(pa_context_set_state_callback)     \
  X(pa_context_set_subscribe_callback) \
  X(pa_context_subscribe)              \
  X(pa_context_get_server_info)        \
  X(pa_context_get_source_info_list)   \
  X(pa_context_get_sink_info_list)     \
  X(pa_context_get_client_info_list)   \
  X(pa_context_get_sink_input_info_list) \
  X(pa_context_rttime_new)             \
  X(pa_context_rttime_restart)         \
  X(pa_operation_unref)                \
  X(pa_stream_new)                     \
  X(pa_stream_unref)                   \
  X(pa_stream_connect_record)          \
  X(pa_stream_disconnect)              \
  X(pa_stream_get_state)               \
  X(pa_stream_set_state_callback)      \
  X(pa_stream_set_read_callback)       \
  X(pa_stream_set_monitor_stream)      \
  X(pa_stream_peek)                    \
  X(pa_stream_drop)                    \
  X(pa_rtclock_now)                    \
  X(pa_strerror)

struct Libpulse {
#define TESSARO_LIBPULSE_MEMBER(name) decltype(&::name) name = nullptr;
  TESSARO_LIBPULSE_FUNCTIONS(TESSARO_LIBPULSE_MEMBER)
#undef TESSARO_LIBPULSE_MEMBER
};

// The library, loaded on first use; null when it cannot be loaded, and then
// `why` says what is missing.
const Libpulse* libpulse(std::string& why);

}  // namespace tessaro_platform::sound_server
