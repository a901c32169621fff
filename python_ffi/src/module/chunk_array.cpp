/*
 * Builds NumPy arrays of audio samples by calling numpy.empty with a length and a dtype name, then
 * copying the samples into the array's writable, contiguous buffer. load looks up numpy.empty and
 * the two dtype strings once and keeps them for every later make.
 */
#include "module/chunk_array.hpp"

#include <cstring>

namespace python_ffi::module {

using binding::call_python;
using binding::PyRef;

// empty_ doubles as the loaded flag. Members are stored only after all three lookups succeed, so a
// failed load leaves nothing half-set and the next call tries again.
bool ChunkArrayFactory::load() {
  if (empty_) return true;
  PyRef numpy = PyRef::steal(call_python([] { return PyImport_ImportModule("numpy"); }));
  if (!numpy) return false;
  PyRef empty = PyRef::steal(call_python([&] { return PyObject_GetAttrString(numpy.get(), "empty"); }));
  PyRef float32 = PyRef::steal(PyUnicode_FromString("float32"));
  PyRef int16 = PyRef::steal(PyUnicode_FromString("int16"));
  if (!empty || !float32 || !int16) return false;
  empty_ = std::move(empty);
  float32_ = std::move(float32);
  int16_ = std::move(int16);
  return true;
}

PyObject* ChunkArrayFactory::make(std::span<const float> samples) {
  if (!load()) return nullptr;
  return make(samples.data(), static_cast<Py_ssize_t>(samples.size()), sizeof(float), float32_.get());
}

PyObject* ChunkArrayFactory::make(std::span<const std::int16_t> samples) {
  if (!load()) return nullptr;
  return make(samples.data(), static_cast<Py_ssize_t>(samples.size()), sizeof(std::int16_t), int16_.get());
}

PyObject* ChunkArrayFactory::make(const void* data, Py_ssize_t count, Py_ssize_t item_size, PyObject* dtype) {
  PyRef length = PyRef::steal(PyLong_FromSsize_t(count));
  if (!length) return nullptr;
  PyRef array = PyRef::steal(
      call_python([&] { return PyObject_CallFunctionObjArgs(empty_.get(), length.get(), dtype, nullptr); }));
  if (!array) return nullptr;
  Py_buffer view;
  if (PyObject_GetBuffer(array.get(), &view, PyBUF_WRITABLE | PyBUF_C_CONTIGUOUS) < 0) return nullptr;
  // The buffer must hold exactly count items: for example, 480 float samples need a view.len of
  // 1920 bytes. A zero count skips the copy but still returns the empty array.
  const bool fits = view.len == count * item_size;
  if (fits && count > 0) std::memcpy(view.buf, data, static_cast<std::size_t>(view.len));
  PyBuffer_Release(&view);
  if (!fits) {
    PyErr_SetString(PyExc_RuntimeError, "numpy.empty returned an array of unexpected size");
    return nullptr;
  }
  return array.release();
}

}  // namespace python_ffi::module
