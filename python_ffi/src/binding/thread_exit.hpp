// Python 3.11 to 3.13 end a thread that takes the interpreter lock back while
// the interpreter finalizes by unwinding it (pthread_exit), through whatever
// C++ frames it is in. A destructor of ours on the way would drop references
// without the lock, and one declared noexcept would abort the process. So
// every call of ours that can run Python code, and so give the lock up and
// take it back, goes through call_python: the unwind is stopped right at the
// call and the thread parks until the process ends, as Python 3.14 does.
#pragma once

#include <utility>

#if defined(__GLIBCXX__)
#include <cxxabi.h>
#endif

#include "binding/interpreter_gate.hpp"

namespace python_ffi::binding {

// The unwind carries no exception object, so the handler binds its reference
// to null by design; the undefined-behaviour check would report that.
template <typename Call>
#if defined(__GLIBCXX__)
__attribute__((no_sanitize("null")))
#endif
decltype(auto) call_python(Call&& call) {
#if defined(__GLIBCXX__)
  try {
    return std::forward<Call>(call)();
  } catch (abi::__forced_unwind&) {
    park_forever();
  }
#else
  return std::forward<Call>(call)();
#endif
}

}  // namespace python_ffi::binding
