/*
 * Converts Python objects to C++ values for the binding. On every failure a Python exception is
 * left set and nullopt or false is returned. Integers go through the index protocol into an
 * IndexValue that records whether the number fits signed or unsigned 64-bit, and each integer
 * converter then checks its own bounds, raising OverflowError. Lists convert item by item, naming
 * a failing item by its index. Type errors name the received object's type.
 */
#include "binding/convert.hpp"

#include <limits>

#include "binding/py_ref.hpp"

namespace python_ffi::binding {
namespace {

constexpr const char* OUT_OF_RANGE = "out of range integral type conversion attempted";

std::string type_name_of(PyObject* value) {
  // If the type name cannot be read, the error is cleared and "object" is used, so that building a
  // TypeError message never raises another error.
  PyRef name = PyRef::steal(PyType_GetName(Py_TYPE(value)));
  if (!name) {
    PyErr_Clear();
    return "object";
  }
  const char* utf8 = PyUnicode_AsUTF8AndSize(name.get(), nullptr);
  if (utf8 == nullptr) {
    PyErr_Clear();
    return "object";
  }
  return utf8;
}

std::string module_name_of(PyObject* value) {
  PyRef module = PyRef::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(value)), "__module__"));
  if (!module || !PyUnicode_Check(module.get())) {
    PyErr_Clear();
    return {};
  }
  const char* utf8 = PyUnicode_AsUTF8AndSize(module.get(), nullptr);
  if (utf8 == nullptr) {
    PyErr_Clear();
    return {};
  }
  return utf8;
}

bool is_numpy_bool(PyObject* value) {
  // A numpy boolean is recognised by its type's module and name, accepting both "bool" and
  // "bool_".
  if (module_name_of(value) != "numpy") return false;
  const std::string name = type_name_of(value);
  return name == "bool" || name == "bool_";
}

// Sequences of items, but not text.
bool is_item_sequence(PyObject* value) {
  // str, bytes and bytearray are sequences to Python; they are excluded so that "abc" is not read
  // as three items.
  return PySequence_Check(value) != 0 && !PyUnicode_Check(value) && !PyBytes_Check(value) &&
         !PyByteArray_Check(value);
}

template <typename T, typename Convert>
std::optional<std::vector<T>> to_list(PyObject* value, const ValueName& name, const char* expected, Convert convert) {
  if (!is_item_sequence(value)) {
    raise_wrong_type(name, expected, value);
    return std::nullopt;
  }
  const Py_ssize_t size = PySequence_Size(value);
  // A negative size means the error is already set.
  if (size < 0) return std::nullopt;
  std::vector<T> items;
  items.reserve(static_cast<std::size_t>(size));
  for (Py_ssize_t i = 0; i < size; ++i) {
    PyRef item = PyRef::steal(PySequence_GetItem(value, i));
    if (!item) return std::nullopt;
    // For example, the third item of config['pids'] is named "config['pids'][2]".
    auto converted = convert(item.get(), ValueName{name.function, name.what + "[" + std::to_string(i) + "]"});
    if (!converted) return std::nullopt;
    items.push_back(std::move(*converted));
  }
  return items;
}

// The integer value of `value` through the index protocol. `fits_i64` and
// `fits_u64` say which of the two fields holds it.
struct IndexValue {
  bool fits_i64 = false;
  long long signed_value = 0;
  bool fits_u64 = false;
  std::uint64_t unsigned_value = 0;
};

std::optional<IndexValue> index_value(PyObject* value, const ValueName& name) {
  PyRef index = PyRef::steal(PyNumber_Index(value));
  if (!index) {
    // Only a TypeError is replaced with the named message. Other errors raised by __index__ are
    // left as they are.
    if (PyErr_ExceptionMatches(PyExc_TypeError) != 0) {
      PyErr_Clear();
      raise_wrong_type(name, "an integer", value);
    }
    return std::nullopt;
  }
  IndexValue result;
  int overflow = 0;
  const long long signed_value = PyLong_AsLongLongAndOverflow(index.get(), &overflow);
  // A result of -1 is a real value unless an error is pending.
  if (signed_value == -1 && overflow == 0 && PyErr_Occurred() != nullptr) return std::nullopt;
  if (overflow == 0) {
    result.fits_i64 = true;
    result.signed_value = signed_value;
    // 5 fits both fields; -5 fits only the signed one.
    result.fits_u64 = signed_value >= 0;
    result.unsigned_value = signed_value >= 0 ? static_cast<std::uint64_t>(signed_value) : 0;
    return result;
  }
  // Positive overflow means the value is above LLONG_MAX, so the unsigned read is tried: 2^63 fits
  // u64, while 2^64 fails and leaves both flags false, so the caller raises OverflowError.
  // Negative overflow also leaves both flags false.
  if (overflow > 0) {
    const unsigned long long magnitude = PyLong_AsUnsignedLongLong(index.get());
    if (magnitude == static_cast<unsigned long long>(-1) && PyErr_Occurred() != nullptr) {
      PyErr_Clear();
      return result;
    }
    result.fits_u64 = true;
    result.unsigned_value = magnitude;
  }
  return result;
}

}  // namespace

ValueName ValueName::argument(const char* function, const char* name) {
  return ValueName{function, std::string("argument '") + name + "'"};
}

// For example, argument("open", "device_id") gives "open() argument 'device_id'".
std::string ValueName::text() const { return std::string(function) + "() " + what; }

void raise_wrong_type(const ValueName& name, const char* expected, PyObject* value) {
  const std::string message = name.text() + " must be " + expected + ", not " + type_name_of(value);
  PyErr_SetString(PyExc_TypeError, message.c_str());
}

std::optional<std::string> to_string(PyObject* value, const ValueName& name) {
  if (!PyUnicode_Check(value)) {
    raise_wrong_type(name, "str", value);
    return std::nullopt;
  }
  Py_ssize_t size = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(value, &size);
  if (utf8 == nullptr) return std::nullopt;
  // The size is passed along, so embedded NUL characters are kept.
  return std::string(utf8, static_cast<std::size_t>(size));
}

std::optional<std::vector<std::string>> to_string_list(PyObject* value, const ValueName& name) {
  return to_list<std::string>(value, name, "a list of str", to_string);
}

std::optional<std::vector<std::uint32_t>> to_u32_list(PyObject* value, const ValueName& name) {
  return to_list<std::uint32_t>(value, name, "a sequence of int", to_u32);
}

std::optional<std::uint64_t> to_unsigned(PyObject* value, const ValueName& name, std::uint64_t max) {
  auto index = index_value(value, name);
  if (!index) return std::nullopt;
  // This catches both negative values and values above `max`. For example, to_u16 on -1 or on
  // 70000 raises OverflowError.
  if (!index->fits_u64 || index->unsigned_value > max) {
    PyErr_SetString(PyExc_OverflowError, OUT_OF_RANGE);
    return std::nullopt;
  }
  return index->unsigned_value;
}

std::optional<std::uint64_t> to_u64(PyObject* value, const ValueName& name) {
  return to_unsigned(value, name, std::numeric_limits<std::uint64_t>::max());
}

std::optional<std::uint32_t> to_u32(PyObject* value, const ValueName& name) {
  auto converted = to_unsigned(value, name, std::numeric_limits<std::uint32_t>::max());
  if (!converted) return std::nullopt;
  return static_cast<std::uint32_t>(*converted);
}

std::optional<std::uint16_t> to_u16(PyObject* value, const ValueName& name) {
  auto converted = to_unsigned(value, name, std::numeric_limits<std::uint16_t>::max());
  if (!converted) return std::nullopt;
  return static_cast<std::uint16_t>(*converted);
}

std::optional<std::int32_t> to_i32(PyObject* value, const ValueName& name) {
  auto index = index_value(value, name);
  if (!index) return std::nullopt;
  if (!index->fits_i64 || index->signed_value < std::numeric_limits<std::int32_t>::min() ||
      index->signed_value > std::numeric_limits<std::int32_t>::max()) {
    PyErr_SetString(PyExc_OverflowError, OUT_OF_RANGE);
    return std::nullopt;
  }
  return static_cast<std::int32_t>(index->signed_value);
}

std::optional<float> to_f32(PyObject* value, const ValueName& name) {
  const double converted = PyFloat_AsDouble(value);
  // A result of -1.0 is a valid number unless an error is pending, and only a TypeError is
  // replaced with the named message.
  if (converted == -1.0 && PyErr_Occurred() != nullptr) {
    if (PyErr_ExceptionMatches(PyExc_TypeError) != 0) {
      PyErr_Clear();
      raise_wrong_type(name, "a real number", value);
    }
    return std::nullopt;
  }
  return static_cast<float>(converted);
}

std::optional<bool> to_bool(PyObject* value, const ValueName& name) {
  // Only Python bools and numpy bools are accepted; the ints 0 and 1 are rejected.
  if (PyBool_Check(value)) return value == Py_True;
  if (is_numpy_bool(value)) {
    const int truth = PyObject_IsTrue(value);
    // A failure of the truth test itself leaves its own error set.
    if (truth < 0) return std::nullopt;
    return truth == 1;
  }
  raise_wrong_type(name, "bool", value);
  return std::nullopt;
}

bool is_dict(PyObject* value) { return PyDict_Check(value); }

// Raises a TypeError naming the received type when the value is not a dict or one of its
// subclasses.
bool require_dict(PyObject* value, const ValueName& name) {
  if (is_dict(value)) return true;
  raise_wrong_type(name, "dict", value);
  return false;
}

}  // namespace python_ffi::binding
