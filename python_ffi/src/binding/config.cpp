/*
 * Reads typed fields from a configuration dictionary. Each reader holds an owned reference while
 * it converts and reports through Read's ok flag, leaving the Python error set when ok is false.
 * Conversion reuses the argument converters, naming the value config['key'] in error texts.
 */
#include "binding/config.hpp"

#include <string>

#include "binding/convert.hpp"
#include "binding/py_ref.hpp"

namespace python_ffi::binding {
namespace {

ValueName key_name(const char* function, const char* key) {
  // For example, function "open" and key "pids" read as "open() config['pids']" in messages.
  return ValueName{function, std::string("config['") + key + "']"};
}

// The value under `key`, owned, since converting it may run Python code that
// changes the dictionary; empty with no error set when missing. An error of
// the lookup itself (a key whose __eq__ raises) is left set, with `failed`.
PyRef lookup(PyObject* dict, const char* key, bool& failed) {
  const PyRef name = PyRef::steal(PyUnicode_FromString(key));
  if (!name) {
    failed = true;
    return {};
  }
  PyRef value = PyRef::borrow(PyDict_GetItemWithError(dict, name.get()));
  // PyDict_GetItemWithError returns null with no error for a missing key, so `failed` is set only
  // when an error is pending.
  failed = !value && PyErr_Occurred() != nullptr;
  return value;
}

template <typename T, typename Convert>
Read<T> read_with_default(PyObject* dict, const char* function, const char* key, T fallback, Convert convert) {
  bool failed = false;
  const PyRef value = lookup(dict, key, failed);
  // A failed lookup and a failed conversion both return ok false with the fallback as the value,
  // so callers must check ok before using it.
  if (failed) return {false, fallback};
  if (!value) return {true, fallback};
  auto converted = convert(value.get(), key_name(function, key));
  if (!converted) return {false, fallback};
  return {true, static_cast<T>(*converted)};
}

}  // namespace

Read<std::optional<std::uint32_t>> dict_optional_u32(PyObject* dict, const char* function, const char* key) {
  bool failed = false;
  const PyRef value = lookup(dict, key, failed);
  if (failed) return {false, std::nullopt};
  // None counts as missing only here. The other readers hand None to their converter, which raises
  // a TypeError.
  if (!value || value.get() == Py_None) return {true, std::nullopt};
  auto converted = to_u32(value.get(), key_name(function, key));
  if (!converted) return {false, std::nullopt};
  return {true, *converted};
}

Read<float> dict_f32_with_default(PyObject* dict, const char* function, const char* key, float fallback) {
  return read_with_default(dict, function, key, fallback, to_f32);
}

Read<std::uint64_t> dict_u64_with_default(PyObject* dict, const char* function, const char* key,
                                          std::uint64_t fallback) {
  return read_with_default(dict, function, key, fallback, to_u64);
}

Read<bool> dict_bool_with_default(PyObject* dict, const char* function, const char* key, bool fallback) {
  return read_with_default(dict, function, key, fallback, to_bool);
}

Read<std::vector<std::uint32_t>> dict_u32_list(PyObject* dict, const char* function, const char* key) {
  return read_with_default(dict, function, key, std::vector<std::uint32_t>{}, to_u32_list);
}

std::optional<core_engine::format::SampleFormat> parse_sample_format(std::string_view text) {
  using core_engine::format::SampleFormat;
  // Only these four exact spellings match. "float" or " f32" end in the ValueError below.
  if (text == "f32" || text == "F32") return SampleFormat::F32;
  if (text == "i16" || text == "I16") return SampleFormat::I16;
  const std::string message =
      "unsupported sample_format '" + std::string(text) + "', expected 'f32' or 'i16'";
  PyErr_SetString(PyExc_ValueError, message.c_str());
  return std::nullopt;
}

}  // namespace python_ffi::binding
