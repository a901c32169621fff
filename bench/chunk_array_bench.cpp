// The Python side of one ASR chunk: creating its NumPy array (numpy.empty
// plus a copy through the buffer protocol) next to an empty Python call with
// the callable's three arguments, measured in one run of one interpreter.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "binding/py_ref.hpp"
#include "binding/python.hpp"
#include "module/chunk_array.hpp"

namespace {

using python_ffi::binding::PyRef;
using python_ffi::module::ChunkArrayFactory;

PyRef evaluate(const char* expression) {
  PyRef main = PyRef::borrow(PyImport_AddModule("__main__"));
  PyObject* globals = PyModule_GetDict(main.get());
  return PyRef::steal(PyRun_String(expression, Py_eval_input, globals, globals));
}

void BM_EmptyPythonCall(benchmark::State& state) {
  PyRef callable = evaluate("lambda route_id, frames, samples: None");
  PyRef route = PyRef::steal(PyUnicode_FromString("r1"));
  PyRef frames = PyRef::steal(PyLong_FromLong(320));
  for (auto _ : state) {
    PyRef result = PyRef::steal(PyObject_CallFunctionObjArgs(callable.get(), route.get(), frames.get(), Py_None, nullptr));
    benchmark::DoNotOptimize(result.get());
  }
}
BENCHMARK(BM_EmptyPythonCall);

template <typename Sample>
void BM_ChunkArray(benchmark::State& state) {
  ChunkArrayFactory arrays;
  const std::vector<Sample> samples(static_cast<std::size_t>(state.range(0)), Sample{1});
  for (auto _ : state) {
    PyRef array = PyRef::steal(arrays.make(std::span<const Sample>(samples)));
    if (!array) state.SkipWithError("numpy array creation failed");
    benchmark::DoNotOptimize(array.get());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0) *
                          static_cast<std::int64_t>(sizeof(Sample)));
}
// 320 frames of 16 kHz mono i16; 640 values of 48 kHz stereo f32 (320 frames).
BENCHMARK(BM_ChunkArray<std::int16_t>)->Arg(320);
BENCHMARK(BM_ChunkArray<float>)->Arg(640);

// What the callback worker does per chunk once it holds the lock: the
// arguments, the array, and the call of an empty callable.
void BM_ChunkDelivery(benchmark::State& state) {
  ChunkArrayFactory arrays;
  PyRef callable = evaluate("lambda route_id, frames, samples: None");
  const std::vector<std::int16_t> samples(320, 1);
  for (auto _ : state) {
    PyRef array = PyRef::steal(arrays.make(std::span<const std::int16_t>(samples)));
    PyRef route = PyRef::steal(PyUnicode_FromStringAndSize("r1", 2));
    PyRef frames = PyRef::steal(PyLong_FromUnsignedLongLong(320));
    PyRef result =
        PyRef::steal(PyObject_CallFunctionObjArgs(callable.get(), route.get(), frames.get(), array.get(), nullptr));
    benchmark::DoNotOptimize(result.get());
  }
}
BENCHMARK(BM_ChunkDelivery);

}  // namespace

int main(int argc, char** argv) {
  Py_Initialize();
  // Imported here, so that no benchmark's first iteration pays for it.
  if (PyRun_SimpleString("import numpy") != 0) return 1;
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return Py_FinalizeEx() < 0 ? 1 : 0;
}
