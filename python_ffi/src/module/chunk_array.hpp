// NumPy arrays for ASR chunks, made through NumPy's Python-level constructor
// and filled through the buffer protocol: the module needs no NumPy at build
// time and works with any NumPy that Python imports.
#pragma once

#include <cstdint>
#include <span>

#include "binding/py_ref.hpp"
#include "binding/python.hpp"

namespace python_ffi::module {

// Holds numpy.empty and the two dtype names. Use and release it only with the
// interpreter lock held.
class ChunkArrayFactory {
 public:
  // New 1-D arrays holding a copy of `samples`; nullptr with the error set.
  PyObject* make(std::span<const float> samples);
  PyObject* make(std::span<const std::int16_t> samples);

 private:
  bool load();
  PyObject* make(const void* data, Py_ssize_t count, Py_ssize_t item_size, PyObject* dtype);

  binding::PyRef empty_;
  binding::PyRef float32_;
  binding::PyRef int16_;
};

}  // namespace python_ffi::module
