// A Python exception described without the interpreter: the engine-side logic
// runs with the interpreter lock released and hands these to the binding,
// which raises them once the lock is held again.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace python_ffi::backend {

enum class ErrorType : std::uint8_t { TypeError, ValueError, OverflowError, RuntimeError, TimeoutError, OSError };

std::string_view type_name(ErrorType type);

struct CallError {
  ErrorType type;
  std::string message;

  static CallError value_error(std::string message) { return {ErrorType::ValueError, std::move(message)}; }
  static CallError runtime_error(std::string message) { return {ErrorType::RuntimeError, std::move(message)}; }

  // "ValueError: route 'r' is not available", as the clean-up texts quote an
  // earlier error.
  std::string rendered() const;

  friend bool operator==(const CallError&, const CallError&) = default;
};

}  // namespace python_ffi::backend
