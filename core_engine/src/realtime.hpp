// Marks the functions that run on an audio thread. Under clang 20 or newer
// TESSARO_NONBLOCKING is [[clang::nonblocking]]: a build with
// -fsanitize=realtime then reports every allocation, lock or blocking call
// made while one of them runs, and -Wfunction-effects checks what they call.
// Other compilers see nothing, so their builds do not change.
//
// TESSARO_NONBLOCKING_UNCHECKED(call) takes one call out of the static check:
// for calls the check cannot see into (a platform call, the steady clock) or
// that may allocate only while warming up (a buffer's first growth, a
// command), each with its reason beside it. The sanitizer still watches them
// at run time, all but one: the futex wake with which a ring write wakes a
// sleeping sink (engine/event_count.cpp, where the reason is given).
#pragma once

#if defined(__clang__) && __clang_major__ >= 20
#define TESSARO_NONBLOCKING [[clang::nonblocking]]
#define TESSARO_NONBLOCKING_UNCHECKED(...)                                                    \
  _Pragma("clang diagnostic push") _Pragma("clang diagnostic ignored \"-Wfunction-effects\"") \
      __VA_ARGS__ _Pragma("clang diagnostic pop")
#else
#define TESSARO_NONBLOCKING
#define TESSARO_NONBLOCKING_UNCHECKED(...) __VA_ARGS__
#endif
