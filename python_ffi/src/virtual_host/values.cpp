/*
 * Implements the shared converters: names to enums with a ValueError listing the choices, Python
 * numbers to double and int64, optional device ids, capped timeouts and fault tuples. It also
 * provides small builders of new references for record dictionaries. Each converter reports
 * failure as an empty optional or false with the Python exception set, and it rewrites a TypeError
 * into the binding's wrong-type message.
 */
#include "virtual_host/values.hpp"

#include <algorithm>
#include <utility>

#include "binding/py_ref.hpp"

namespace python_ffi::virtual_host {
namespace {

using binding::PyRef;
using binding::ValueName;

// About 34 years: far beyond any test, and far from where the clock's
// nanosecond count would overflow.
constexpr std::uint64_t LONGEST_TIMEOUT_MS = std::uint64_t{1} << 40;

// These are the names for a fault's kind, which to_action reads from item 0.
constexpr Named<host::Action::Kind> ACTION_KINDS[] = {
    {"succeed", host::Action::Kind::Succeed},
    {"fail", host::Action::Kind::Fail},
    {"hang", host::Action::Kind::Hang},
    {"delay", host::Action::Kind::Delay},
};

}  // namespace

void raise_unknown_name(const ValueName& name, std::string_view given, std::span<const std::string_view> known) {
  // Appended piece by piece: g++ 12 at -O3 misreads `"'" + std::string(...)`
  // as an overlapping copy (-Wrestrict).
  std::string message = name.text();
  message.append(" must be one of ");
  for (std::size_t i = 0; i < known.size(); ++i) {
    if (i > 0) message.append(", ");
    message.append("'").append(known[i]).append("'");
  }
  message.append(", not '").append(given).append("'");
  PyErr_SetString(PyExc_ValueError, message.c_str());
}

std::optional<double> to_f64(PyObject* value, const ValueName& name) {
  const double converted = PyFloat_AsDouble(value);
  // -1.0 is also a valid result, so only a set exception marks failure. A TypeError is replaced
  // with the wrong-type message, while other errors, such as OverflowError from a huge int, pass
  // through unchanged.
  if (converted == -1.0 && PyErr_Occurred() != nullptr) {
    if (PyErr_ExceptionMatches(PyExc_TypeError) != 0) {
      PyErr_Clear();
      binding::raise_wrong_type(name, "a real number", value);
    }
    return std::nullopt;
  }
  return converted;
}

std::optional<std::int64_t> to_i64(PyObject* value, const ValueName& name) {
  // PyNumber_Index accepts ints and objects with __index__ but refuses floats, so 2.0 raises
  // TypeError here.
  PyRef index = PyRef::steal(PyNumber_Index(value));
  if (!index) {
    if (PyErr_ExceptionMatches(PyExc_TypeError) != 0) {
      PyErr_Clear();
      binding::raise_wrong_type(name, "an integer", value);
    }
    return std::nullopt;
  }
  const long long converted = PyLong_AsLongLong(index.get());
  // A value wider than 64 bits leaves the OverflowError from PyLong_AsLongLong set.
  if (converted == -1 && PyErr_Occurred() != nullptr) return std::nullopt;
  return static_cast<std::int64_t>(converted);
}

bool to_optional_u32(PyObject* value, const ValueName& name, std::optional<std::uint32_t>& id) {
  // id is cleared first, so after None or a failure it holds no stale value.
  id.reset();
  if (value == Py_None) return true;
  auto converted = binding::to_u32(value, name);
  if (!converted) return false;
  id = *converted;
  return true;
}

std::optional<std::chrono::milliseconds> to_timeout(PyObject* value, const ValueName& name) {
  auto milliseconds = binding::to_u64(value, name);
  if (!milliseconds) return std::nullopt;
  // Larger requests are clamped rather than refused, so the signed cast never sees a value above
  // LONGEST_TIMEOUT_MS.
  return std::chrono::milliseconds(static_cast<std::int64_t>(std::min(*milliseconds, LONGEST_TIMEOUT_MS)));
}

std::optional<host::Action> to_action(PyObject* value, const ValueName& name) {
  if (!PyTuple_Check(value) || PyTuple_Size(value) != 4) {
    binding::raise_wrong_type(name, "a tuple (kind, status, description, delay_ms)", value);
    return std::nullopt;
  }
  // Items are checked in order, and the first bad one is named with its index, such as name[2] for
  // a description that is not a string.
  auto kind = to_named(PyTuple_GetItem(value, 0), ValueName{name.function, name.what + "[0]"}, ACTION_KINDS);
  if (!kind) return std::nullopt;
  auto status = binding::to_i32(PyTuple_GetItem(value, 1), ValueName{name.function, name.what + "[1]"});
  if (!status) return std::nullopt;
  auto description = binding::to_string(PyTuple_GetItem(value, 2), ValueName{name.function, name.what + "[2]"});
  if (!description) return std::nullopt;
  auto delay = to_timeout(PyTuple_GetItem(value, 3), ValueName{name.function, name.what + "[3]"});
  if (!delay) return std::nullopt;
  host::Action action;
  action.kind = *kind;
  action.status = *status;
  action.description = std::move(*description);
  action.delay = *delay;
  return action;
}

PyObject* text(std::string_view value) {
  return PyUnicode_FromStringAndSize(value.data(), static_cast<Py_ssize_t>(value.size()));
}

PyObject* boolean(bool value) { return PyBool_FromLong(value ? 1 : 0); }

PyObject* unsigned_number(std::uint64_t value) { return PyLong_FromUnsignedLongLong(value); }

PyObject* signed_number(std::int64_t value) { return PyLong_FromLongLong(value); }

bool set_item(PyObject* dict, const char* key, PyObject* value) {
  // Ownership of value is taken first, so it is released even when insertion fails. A nullptr from
  // a failed builder comes back as false.
  PyRef owned = PyRef::steal(value);
  return owned && PyDict_SetItemString(dict, key, owned.get()) == 0;
}

}  // namespace python_ffi::virtual_host
