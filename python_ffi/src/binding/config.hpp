// Readers of configuration dictionaries and sample format names. A reader
// looks its key up once: a missing key gives the default, and the value is
// converted as the binding converts arguments. On failure nothing is
// returned and the Python error is set.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "binding/python.hpp"
#include "format.hpp"

namespace python_ffi::binding {

template <typename T>
struct Read {
  bool ok;
  T value;
};

// Absent for a missing key or None.
Read<std::optional<std::uint32_t>> dict_optional_u32(PyObject* dict, const char* function, const char* key);
Read<float> dict_f32_with_default(PyObject* dict, const char* function, const char* key, float fallback);
Read<std::uint64_t> dict_u64_with_default(PyObject* dict, const char* function, const char* key,
                                          std::uint64_t fallback);
Read<bool> dict_bool_with_default(PyObject* dict, const char* function, const char* key, bool fallback);
// Empty for a missing key.
Read<std::vector<std::uint32_t>> dict_u32_list(PyObject* dict, const char* function, const char* key);

// "f32"/"F32" or "i16"/"I16", byte for byte; anything else is a ValueError.
std::optional<core_engine::format::SampleFormat> parse_sample_format(std::string_view text);

}  // namespace python_ffi::binding
