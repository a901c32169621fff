/*
 * Maps each error kind to its Python exception name and renders a CallError as "Name: message".
 */
#include "backend/call_error.hpp"

namespace python_ffi::backend {

std::string_view type_name(ErrorType type) {
  switch (type) {
    case ErrorType::TypeError:
      return "TypeError";
    case ErrorType::ValueError:
      return "ValueError";
    case ErrorType::OverflowError:
      return "OverflowError";
    case ErrorType::RuntimeError:
      return "RuntimeError";
    case ErrorType::TimeoutError:
      return "TimeoutError";
    case ErrorType::OSError:
      return "OSError";
  }
  // Reached only for a value outside the listed enumerators, such as one cast from a stray
  // integer; it falls back to the generic runtime error name.
  return "RuntimeError";
}

std::string CallError::rendered() const {
  std::string text(type_name(type));
  text += ": ";
  text += message;
  return text;
}

}  // namespace python_ffi::backend
