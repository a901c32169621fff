/*
 * Exposes the native microphone, display and application listings as Python lists of dicts, along
 * with the two permission queries. Listings run through without_gil. list_displays and
 * list_applications turn a listing error into RuntimeError, while the microphone listing is
 * converted as returned.
 */
#include "module/platform_functions.hpp"

#include <string>
#include <vector>

#include "backend/native_listing.hpp"
#include "binding/call_guard.hpp"
#include "binding/convert.hpp"
#include "binding/interpreter_gate.hpp"
#include "binding/py_ref.hpp"

namespace python_ffi::module {
namespace {

using binding::PyRef;

// Steals value even on failure. A nullptr from the constructor that made it yields false with that
// constructor's error set, and the reference is dropped either way.
bool set_item(PyObject* dict, const char* key, PyObject* value) {
  PyRef owned = PyRef::steal(value);
  return owned && PyDict_SetItemString(dict, key, owned.get()) == 0;
}

PyObject* text(const std::string& value) {
  return PyUnicode_FromStringAndSize(value.data(), static_cast<Py_ssize_t>(value.size()));
}

// Each record type maps to its own dict. The first key that fails stops the chain, and the partly
// built dict is dropped.
PyObject* to_dict(const backend::MicInfo& info) {
  PyRef dict = PyRef::steal(PyDict_New());
  if (!dict || !set_item(dict.get(), "id", PyLong_FromUnsignedLong(info.id)) ||
      !set_item(dict.get(), "name", text(info.name)) ||
      !set_item(dict.get(), "is_default", PyBool_FromLong(info.is_default ? 1 : 0))) {
    return nullptr;
  }
  return dict.release();
}

PyObject* to_dict(const backend::DisplayInfo& info) {
  PyRef dict = PyRef::steal(PyDict_New());
  if (!dict || !set_item(dict.get(), "id", PyLong_FromUnsignedLong(info.id)) ||
      !set_item(dict.get(), "name", text(info.name)) ||
      !set_item(dict.get(), "width", PyLong_FromUnsignedLong(info.width)) ||
      !set_item(dict.get(), "height", PyLong_FromUnsignedLong(info.height)) ||
      !set_item(dict.get(), "is_default", PyBool_FromLong(info.is_default ? 1 : 0))) {
    return nullptr;
  }
  return dict.release();
}

PyObject* to_dict(const backend::ApplicationInfo& info) {
  PyRef dict = PyRef::steal(PyDict_New());
  if (!dict || !set_item(dict.get(), "pid", PyLong_FromUnsignedLong(info.pid)) ||
      !set_item(dict.get(), "name", text(info.name)) || !set_item(dict.get(), "bundle_id", text(info.bundle_id)) ||
      !set_item(dict.get(), "is_default", PyBool_FromLong(info.is_default ? 1 : 0))) {
    return nullptr;
  }
  return dict.release();
}

// Appends one dict per record, so an empty vector yields an empty list; a failed item drops the
// whole list.
template <typename Info>
PyObject* to_list(const std::vector<Info>& records) {
  PyRef list = PyRef::steal(PyList_New(0));
  if (!list) return nullptr;
  for (const auto& record : records) {
    PyRef item = PyRef::steal(to_dict(record));
    if (!item || PyList_Append(list.get(), item.get()) < 0) return nullptr;
  }
  return list.release();
}

// The listing returns a result holding either the records or an error text, and that text becomes
// the RuntimeError message.
template <typename Listing>
PyObject* list_or_raise(Listing listing) {
  auto records = binding::without_gil(listing);
  if (!records) {
    PyErr_SetString(PyExc_RuntimeError, records.error().c_str());
    return nullptr;
  }
  return to_list(records.value());
}

// prompt defaults to False when omitted. Any object given is converted by to_bool, and errors name
// it as the function's prompt argument.
std::optional<bool> parse_prompt(PyObject* args, PyObject* kwargs, const char* format, const char* function) {
  static const char* keywords[] = {"prompt", nullptr};
  PyObject* prompt = Py_False;
  if (PyArg_ParseTupleAndKeywords(args, kwargs, format, const_cast<char**>(keywords), &prompt) == 0) {
    return std::nullopt;
  }
  return binding::to_bool(prompt, binding::ValueName::argument(function, "prompt"));
}

}  // namespace

PyObject* list_microphones(PyObject* /*module*/, PyObject* /*unused*/) {
  return binding::guarded([]() -> PyObject* {
    auto records = binding::without_gil([] { return backend::list_microphones(); });
    return to_list(records);
  });
}

PyObject* list_displays(PyObject* /*module*/, PyObject* /*unused*/) {
  return binding::guarded([]() -> PyObject* { return list_or_raise([] { return backend::list_displays(); }); });
}

PyObject* list_applications(PyObject* /*module*/, PyObject* /*unused*/) {
  return binding::guarded([]() -> PyObject* { return list_or_raise([] { return backend::list_applications(); }); });
}

PyObject* screen_capture_access(PyObject* /*module*/, PyObject* args, PyObject* kwargs) {
  return binding::guarded([&]() -> PyObject* {
    auto prompt = parse_prompt(args, kwargs, "|O:screen_capture_access", "screen_capture_access");
    if (!prompt) return nullptr;
    // Screen capture access answers a bool, while microphone_access returns the backend's status
    // text as a str.
    return PyBool_FromLong(backend::screen_capture_access(*prompt) ? 1 : 0);
  });
}

PyObject* microphone_access(PyObject* /*module*/, PyObject* args, PyObject* kwargs) {
  return binding::guarded([&]() -> PyObject* {
    auto prompt = parse_prompt(args, kwargs, "|O:microphone_access", "microphone_access");
    if (!prompt) return nullptr;
    return text(backend::microphone_access(*prompt));
  });
}

}  // namespace python_ffi::module
