// Conversions from Python values to native ones. Each returns nothing with a
// Python exception set on failure: TypeError naming the value for a wrong
// type, OverflowError for an integer out of the target's range.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "binding/python.hpp"

namespace python_ffi::binding {

// Names a value in error messages: "create_stream() argument 'config'".
struct ValueName {
  const char* function;
  std::string what;

  static ValueName argument(const char* function, const char* name);
  std::string text() const;
};

// Sets "{name} must be {expected}, not {type of value}".
void raise_wrong_type(const ValueName& name, const char* expected, PyObject* value);

std::optional<std::string> to_string(PyObject* value, const ValueName& name);
// A sequence (other than str or bytes) of str.
std::optional<std::vector<std::string>> to_string_list(PyObject* value, const ValueName& name);
std::optional<std::vector<std::uint32_t>> to_u32_list(PyObject* value, const ValueName& name);

std::optional<std::uint64_t> to_unsigned(PyObject* value, const ValueName& name, std::uint64_t max);
std::optional<std::uint64_t> to_u64(PyObject* value, const ValueName& name);
std::optional<std::uint32_t> to_u32(PyObject* value, const ValueName& name);
std::optional<std::uint16_t> to_u16(PyObject* value, const ValueName& name);
std::optional<std::int32_t> to_i32(PyObject* value, const ValueName& name);
// Any real number.
std::optional<float> to_f32(PyObject* value, const ValueName& name);
// A bool (NumPy's boolean scalar too); not an int.
std::optional<bool> to_bool(PyObject* value, const ValueName& name);

bool is_dict(PyObject* value);
bool require_dict(PyObject* value, const ValueName& name);

}  // namespace python_ffi::binding
