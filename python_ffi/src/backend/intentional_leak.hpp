// Objects left alive on purpose until the process ends: releasing them could
// wait on a platform call that hangs, or needs an interpreter that is gone.
// Under AddressSanitizer the leak check skips them and whatever they refer to,
// so that every leak it still reports is a real one; elsewhere this is empty.
#pragma once

// g++ defines __SANITIZE_ADDRESS__; clang answers __has_feature.
#if defined(__SANITIZE_ADDRESS__)
#define TESSARO_LEAK_CHECKED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TESSARO_LEAK_CHECKED 1
#endif
#endif

#if defined(TESSARO_LEAK_CHECKED)
#include <sanitizer/lsan_interface.h>
#endif

namespace python_ffi::backend {

// `object` is the start of (or points into) a heap block, or null.
inline void mark_intentional_leak(const void* object) {
#if defined(TESSARO_LEAK_CHECKED)
  if (object != nullptr) __lsan_ignore_object(object);
#else
  static_cast<void>(object);
#endif
}

}  // namespace python_ffi::backend
