/*
 * Exposes the virtual host's permission settings to Python. Each setter unpacks exactly one
 * positional argument, converts it, then applies it inside on_host, so the host call runs without
 * the interpreter lock. Boolean flags share set_flag, prompt answers share set_answer with
 * PROMPT_ANSWERS, and the two request counters come back as unsigned Python ints. Every entry
 * point runs inside binding::guarded.
 */
#include "virtual_host/permissions.hpp"

#include <limits>

#include "binding/call_guard.hpp"
#include "virtual_host/values.hpp"

namespace python_ffi::virtual_host {
namespace {

using binding::ValueName;

// These are the only names accepted for a prompt answer; to_named rejects any other string with a
// ValueError that lists all three.
constexpr Named<host::PromptAnswer> PROMPT_ANSWERS[] = {
    {"unanswered", host::PromptAnswer::Unanswered},
    {"allow", host::PromptAnswer::Allow},
    {"deny", host::PromptAnswer::Deny},
};

// set_*(flag) for the host's boolean settings.
template <typename Set>
PyObject* set_flag(PyObject* args, const char* fn, const char* name, Set set) {
  PyObject* flag_arg = nullptr;
  if (PyArg_UnpackTuple(args, fn, 1, 1, &flag_arg) == 0) return nullptr;
  auto flag = binding::to_bool(flag_arg, ValueName::argument(fn, name));
  // An empty optional means the conversion has already set the Python exception, so returning
  // nullptr propagates it unchanged.
  if (!flag) return nullptr;
  on_host([&](host::VirtualHost& vh) { set(vh, *flag); });
  Py_RETURN_NONE;
}

// Works like set_flag, except the single argument must be one of the PROMPT_ANSWERS names, and
// error messages always call it 'answer'.
template <typename Set>
PyObject* set_answer(PyObject* args, const char* fn, Set set) {
  PyObject* answer_arg = nullptr;
  if (PyArg_UnpackTuple(args, fn, 1, 1, &answer_arg) == 0) return nullptr;
  auto answer = to_named(answer_arg, ValueName::argument(fn, "answer"), PROMPT_ANSWERS);
  if (!answer) return nullptr;
  on_host([&](host::VirtualHost& vh) { set(vh, *answer); });
  Py_RETURN_NONE;
}

}  // namespace

PyObject* set_microphone_status(PyObject* /*module*/, PyObject* args) {
  return binding::guarded([&]() -> PyObject* {
    PyObject* status_arg = nullptr;
    if (PyArg_UnpackTuple(args, "set_microphone_status", 1, 1, &status_arg) == 0) return nullptr;
    auto status = to_i64(status_arg, ValueName::argument("set_microphone_status", "status"));
    if (!status) return nullptr;
    // to_i64 accepts any 64-bit value, but the host takes a long, which can be narrower. Where
    // long is 32 bits, 2**31 passes to_i64 and is refused here with OverflowError rather than
    // being truncated by the cast.
    if (*status < std::numeric_limits<long>::min() || *status > std::numeric_limits<long>::max()) {
      PyErr_SetString(PyExc_OverflowError, "set_microphone_status() argument 'status' is out of range");
      return nullptr;
    }
    on_host([&](host::VirtualHost& vh) { vh.set_microphone_status(static_cast<long>(*status)); });
    Py_RETURN_NONE;
  });
}

PyObject* set_audio_media_type_available(PyObject* /*module*/, PyObject* args) {
  return binding::guarded([&]() -> PyObject* {
    return set_flag(args, "set_audio_media_type_available", "available",
                    [](host::VirtualHost& vh, bool available) { vh.set_audio_media_type_available(available); });
  });
}

PyObject* set_microphone_prompt_answer(PyObject* /*module*/, PyObject* args) {
  return binding::guarded([&]() -> PyObject* {
    return set_answer(args, "set_microphone_prompt_answer", [](host::VirtualHost& vh, host::PromptAnswer answer) {
      vh.set_microphone_prompt_answer(answer);
    });
  });
}

PyObject* microphone_requests(PyObject* /*module*/, PyObject* /*unused*/) {
  return binding::guarded([]() -> PyObject* {
    // The count is read on the host with the lock released and only boxed afterwards, since
    // building the Python int needs the interpreter lock.
    return unsigned_number(on_host([](host::VirtualHost& vh) { return vh.microphone_requests(); }));
  });
}

PyObject* set_screen_capture_allowed(PyObject* /*module*/, PyObject* args) {
  return binding::guarded([&]() -> PyObject* {
    return set_flag(args, "set_screen_capture_allowed", "allowed",
                    [](host::VirtualHost& vh, bool allowed) { vh.set_screen_capture_allowed(allowed); });
  });
}

PyObject* set_screen_capture_prompt_answer(PyObject* /*module*/, PyObject* args) {
  return binding::guarded([&]() -> PyObject* {
    return set_answer(args, "set_screen_capture_prompt_answer", [](host::VirtualHost& vh, host::PromptAnswer answer) {
      vh.set_screen_capture_prompt_answer(answer);
    });
  });
}

PyObject* screen_capture_requests(PyObject* /*module*/, PyObject* /*unused*/) {
  return binding::guarded([]() -> PyObject* {
    return unsigned_number(on_host([](host::VirtualHost& vh) { return vh.screen_capture_requests(); }));
  });
}

}  // namespace python_ffi::virtual_host
