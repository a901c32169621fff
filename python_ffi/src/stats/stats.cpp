/*
 * Turns engine metric snapshots into read-only Python objects: latency histograms, pipeline and
 * processor figures, whole streams, WAV sink and ASR input statistics. create_types builds all six
 * heap types from PyType_Spec. It must run before add_types and before any builder, because the
 * builders allocate from these type pointers. Latency objects hold a copy of their snapshot. The
 * composite objects hold references to latency objects or other objects, and their types are
 * garbage-collected through the OwnedFields dealloc, traverse and clear. Getters build a new
 * Python value on each access, so callers cannot change what an object holds.
 */
#include "stats/stats.hpp"

#include <cstdint>

#include "binding/heap_type.hpp"
#include "binding/py_ref.hpp"

namespace python_ffi::stats {
namespace {

using binding::OwnedFields;
using binding::PyRef;
using core_engine::metrics::LatencyHistogramSnapshot;

// Holds the whole snapshot by value; its getters convert fields on access.
struct PyLatencyStats {
  PyObject_HEAD
  LatencyHistogramSnapshot snapshot;
};

// `latency` is an owned reference to a LatencyStats object, released through PipelineFields.
struct PyPipelineStats {
  PyObject_HEAD
  PyObject* latency;
  std::uint32_t total_callback_time_us;
  std::uint32_t dropped_frames;
  std::uint32_t buffer_size;
};

struct PyProcessorStats {
  PyObject_HEAD
  PyObject* latency;
  std::uint32_t processing_time_us;
  std::uint32_t max_processing_time_us;
};

// `pipeline` is a PipelineStats object and `processors` a dict from processor id to
// ProcessorStats, both owned references.
struct PyStreamStats {
  PyObject_HEAD
  PyObject* pipeline;
  PyObject* processors;
};

// `write` and `finalize` are owned LatencyStats references for the two timed phases.
struct PyWavSinkStats {
  PyObject_HEAD
  PyObject* write;
  PyObject* finalize;
  std::uint64_t write_calls;
  std::uint64_t samples_written;
  std::uint64_t frames_written;
};

// `poll` and `callback` are owned LatencyStats references.
struct PyAsrInputStats {
  PyObject_HEAD
  PyObject* poll;
  PyObject* callback;
  std::uint64_t chunks_emitted;
  std::uint64_t frames_emitted;
  std::uint32_t pending_frames;
  std::uint64_t dropped_chunks;
};

// These stay null until create_types runs; an allocation from a null type is not guarded here.
PyTypeObject* latency_type = nullptr;
PyTypeObject* pipeline_type = nullptr;
PyTypeObject* processor_type = nullptr;
PyTypeObject* stream_type = nullptr;
PyTypeObject* wav_sink_type = nullptr;
PyTypeObject* asr_input_type = nullptr;

// Attribute getters.
template <typename Object, auto Field>
PyObject* get_unsigned(PyObject* self, void* /*closure*/) {
  // Widens a 32- or 64-bit counter to a Python int; for example, a `dropped_frames` of 7 reads as
  // 7.
  return PyLong_FromUnsignedLongLong(reinterpret_cast<Object*>(self)->*Field);
}

template <typename Object, PyObject* Object::*Field>
PyObject* get_object(PyObject* self, void* /*closure*/) {
  // Returns a new reference to the stored object, so the caller's release does not free the field.
  PyObject* value = reinterpret_cast<Object*>(self)->*Field;
  Py_INCREF(value);
  return value;
}

template <auto Field>
PyObject* get_latency_unsigned(PyObject* self, void* /*closure*/) {
  return PyLong_FromUnsignedLongLong(reinterpret_cast<PyLatencyStats*>(self)->snapshot.*Field);
}

// A new list on every access, so changing it changes nothing here.
template <auto Field>
PyObject* get_latency_list(PyObject* self, void* /*closure*/) {
  const auto& values = reinterpret_cast<PyLatencyStats*>(self)->snapshot.*Field;
  // The list is built at full size and filled by index. If an item fails, the PyRef frees the
  // partly filled list and the error from PyLong stays set.
  PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(values.size())));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < values.size(); ++i) {
    PyObject* item = PyLong_FromUnsignedLongLong(values[i]);
    if (item == nullptr) return nullptr;
    // PyList_SetItem takes over the item's reference, so no decref follows.
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), item);
  }
  return list.release();
}

// No GC slots, because a LatencyStats object holds only plain values.
void latency_dealloc(PyObject* self) { binding::free_instance(self); }

PyGetSetDef latency_getset[] = {
    {"last_us", get_latency_unsigned<&LatencyHistogramSnapshot::last_us>, nullptr, nullptr, nullptr},
    {"max_us", get_latency_unsigned<&LatencyHistogramSnapshot::max_us>, nullptr, nullptr, nullptr},
    {"count", get_latency_unsigned<&LatencyHistogramSnapshot::count>, nullptr, nullptr, nullptr},
    {"bucket_bounds_us", get_latency_list<&LatencyHistogramSnapshot::bucket_bounds_us>, nullptr, nullptr, nullptr},
    {"buckets", get_latency_list<&LatencyHistogramSnapshot::buckets>, nullptr, nullptr, nullptr},
    {"p50_us", get_latency_unsigned<&LatencyHistogramSnapshot::p50_us>, nullptr, nullptr, nullptr},
    {"p90_us", get_latency_unsigned<&LatencyHistogramSnapshot::p90_us>, nullptr, nullptr, nullptr},
    {"p95_us", get_latency_unsigned<&LatencyHistogramSnapshot::p95_us>, nullptr, nullptr, nullptr},
    {"p99_us", get_latency_unsigned<&LatencyHistogramSnapshot::p99_us>, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

using PipelineFields = OwnedFields<PyPipelineStats, &PyPipelineStats::latency>;
PyGetSetDef pipeline_getset[] = {
    {"total_callback_time_us", get_unsigned<PyPipelineStats, &PyPipelineStats::total_callback_time_us>, nullptr,
     nullptr, nullptr},
    {"dropped_frames", get_unsigned<PyPipelineStats, &PyPipelineStats::dropped_frames>, nullptr, nullptr, nullptr},
    {"buffer_size", get_unsigned<PyPipelineStats, &PyPipelineStats::buffer_size>, nullptr, nullptr, nullptr},
    {"latency", get_object<PyPipelineStats, &PyPipelineStats::latency>, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

using ProcessorFields = OwnedFields<PyProcessorStats, &PyProcessorStats::latency>;
PyGetSetDef processor_getset[] = {
    {"processing_time_us", get_unsigned<PyProcessorStats, &PyProcessorStats::processing_time_us>, nullptr, nullptr,
     nullptr},
    {"max_processing_time_us", get_unsigned<PyProcessorStats, &PyProcessorStats::max_processing_time_us>, nullptr,
     nullptr, nullptr},
    {"latency", get_object<PyProcessorStats, &PyProcessorStats::latency>, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

using StreamFields = OwnedFields<PyStreamStats, &PyStreamStats::pipeline, &PyStreamStats::processors>;
PyGetSetDef stream_getset[] = {
    {"pipeline", get_object<PyStreamStats, &PyStreamStats::pipeline>, nullptr, nullptr, nullptr},
    {"processors", get_object<PyStreamStats, &PyStreamStats::processors>, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

using WavSinkFields = OwnedFields<PyWavSinkStats, &PyWavSinkStats::write, &PyWavSinkStats::finalize>;
PyGetSetDef wav_sink_getset[] = {
    {"write_calls", get_unsigned<PyWavSinkStats, &PyWavSinkStats::write_calls>, nullptr, nullptr, nullptr},
    {"samples_written", get_unsigned<PyWavSinkStats, &PyWavSinkStats::samples_written>, nullptr, nullptr, nullptr},
    {"frames_written", get_unsigned<PyWavSinkStats, &PyWavSinkStats::frames_written>, nullptr, nullptr, nullptr},
    {"write", get_object<PyWavSinkStats, &PyWavSinkStats::write>, nullptr, nullptr, nullptr},
    {"finalize", get_object<PyWavSinkStats, &PyWavSinkStats::finalize>, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

using AsrInputFields = OwnedFields<PyAsrInputStats, &PyAsrInputStats::poll, &PyAsrInputStats::callback>;
PyGetSetDef asr_input_getset[] = {
    {"chunks_emitted", get_unsigned<PyAsrInputStats, &PyAsrInputStats::chunks_emitted>, nullptr, nullptr, nullptr},
    {"frames_emitted", get_unsigned<PyAsrInputStats, &PyAsrInputStats::frames_emitted>, nullptr, nullptr, nullptr},
    {"pending_frames", get_unsigned<PyAsrInputStats, &PyAsrInputStats::pending_frames>, nullptr, nullptr, nullptr},
    {"dropped_chunks", get_unsigned<PyAsrInputStats, &PyAsrInputStats::dropped_chunks>, nullptr, nullptr, nullptr},
    {"poll", get_object<PyAsrInputStats, &PyAsrInputStats::poll>, nullptr, nullptr, nullptr},
    {"callback", get_object<PyAsrInputStats, &PyAsrInputStats::callback>, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot latency_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(latency_dealloc)},
    {Py_tp_getset, latency_getset},
    {Py_tp_doc, const_cast<char*>("")},
    {0, nullptr},
};

// Each Fields type gets one static slot array, filled on the first call to make.
template <typename Fields>
struct CompositeSlots {
  static PyType_Slot* make(PyGetSetDef* getset) {
    static PyType_Slot slots[] = {
        {Py_tp_dealloc, reinterpret_cast<void*>(Fields::dealloc)},
        {Py_tp_traverse, reinterpret_cast<void*>(Fields::traverse)},
        {Py_tp_clear, reinterpret_cast<void*>(Fields::clear)},
        {Py_tp_getset, getset},
        {Py_tp_doc, const_cast<char*>("")},
        {0, nullptr},
    };
    return slots;
  }
};

// Composite objects hold Python references, so their types are garbage-collected.
constexpr unsigned int COMPOSITE_FLAGS = binding::NATIVE_ONLY_FLAGS | Py_TPFLAGS_HAVE_GC;

// Returns nullptr with the Python error set when the type cannot be created.
PyTypeObject* make_type(const char* name, int basic_size, unsigned int flags, PyType_Slot* slots) {
  PyType_Spec spec{name, basic_size, 0, flags, slots};
  return reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&spec));
}

// Copies the snapshot into the new object, so later changes to the engine's snapshot do not show
// here.
PyObject* latency_stats(const LatencyHistogramSnapshot& snapshot) {
  auto* object = binding::allocate<PyLatencyStats>(latency_type);
  if (object == nullptr) return nullptr;
  object->snapshot = snapshot;
  return reinterpret_cast<PyObject*>(object);
}

// A latency pair and the object holding it, for the two sink classes.
template <typename Object>
Object* with_latency_pair(PyTypeObject* type, PyObject* Object::*first, const LatencyHistogramSnapshot& first_snapshot,
                          PyObject* Object::*second, const LatencyHistogramSnapshot& second_snapshot) {
  // Both latency objects are built before the outer object. Any failure is then a plain return,
  // with the PyRefs freeing whatever was made, and the outer object is never left half filled.
  PyRef first_stats = PyRef::steal(latency_stats(first_snapshot));
  if (!first_stats) return nullptr;
  PyRef second_stats = PyRef::steal(latency_stats(second_snapshot));
  if (!second_stats) return nullptr;
  auto* object = binding::allocate<Object>(type);
  if (object == nullptr) return nullptr;
  // The outer object now owns both references, and its type's dealloc releases them.
  object->*first = first_stats.release();
  object->*second = second_stats.release();
  return object;
}

}  // namespace

// Every type is attempted even if one fails; the result is true only when all six exist.
bool create_types() {
  latency_type = make_type("tessaro._tessaro.LatencyStats", sizeof(PyLatencyStats), binding::NATIVE_ONLY_FLAGS,
                           latency_slots);
  pipeline_type = make_type("tessaro._tessaro.PipelineStats", sizeof(PyPipelineStats), COMPOSITE_FLAGS,
                            CompositeSlots<PipelineFields>::make(pipeline_getset));
  processor_type = make_type("tessaro._tessaro.ProcessorStats", sizeof(PyProcessorStats), COMPOSITE_FLAGS,
                             CompositeSlots<ProcessorFields>::make(processor_getset));
  stream_type = make_type("tessaro._tessaro.StreamStats", sizeof(PyStreamStats), COMPOSITE_FLAGS,
                          CompositeSlots<StreamFields>::make(stream_getset));
  wav_sink_type = make_type("tessaro._tessaro.WavSinkStats", sizeof(PyWavSinkStats), COMPOSITE_FLAGS,
                            CompositeSlots<WavSinkFields>::make(wav_sink_getset));
  asr_input_type = make_type("tessaro._tessaro.AsrInputStats", sizeof(PyAsrInputStats), COMPOSITE_FLAGS,
                             CompositeSlots<AsrInputFields>::make(asr_input_getset));
  return latency_type != nullptr && pipeline_type != nullptr && processor_type != nullptr && stream_type != nullptr &&
         wav_sink_type != nullptr && asr_input_type != nullptr;
}

bool add_types(PyObject* module) {
  // PyModule_AddType stops at the first failure; types added before it stay in the module.
  for (PyTypeObject* type : {latency_type, pipeline_type, processor_type, stream_type, asr_input_type, wav_sink_type}) {
    if (PyModule_AddType(module, type) < 0) return false;
  }
  return true;
}

// Processors are built first, then the pipeline, then the stream that takes both. Each finished
// part is held by a PyRef, so an early return frees everything built so far.
PyObject* stream_stats(const core_engine::metrics::StreamMetricsSnapshot& snapshot) {
  PyRef processors = PyRef::steal(PyDict_New());
  if (!processors) return nullptr;
  for (const auto& [processor_id, node] : snapshot.processors) {
    PyRef latency = PyRef::steal(latency_stats(node.latency));
    if (!latency) return nullptr;
    auto* processor = binding::allocate<PyProcessorStats>(processor_type);
    if (processor == nullptr) return nullptr;
    // Ownership passes to the PyRef at once, so a failed key or dict insert frees the processor.
    // The dict takes its own reference.
    PyRef processor_ref = PyRef::steal(reinterpret_cast<PyObject*>(processor));
    processor->latency = latency.release();
    processor->processing_time_us = node.processing_time_us;
    processor->max_processing_time_us = node.max_processing_time_us;
    PyRef key = PyRef::steal(
        PyUnicode_FromStringAndSize(processor_id.data(), static_cast<Py_ssize_t>(processor_id.size())));
    // A repeated processor id replaces the earlier entry in the dict.
    if (!key || PyDict_SetItem(processors.get(), key.get(), processor_ref.get()) < 0) return nullptr;
  }

  PyRef latency = PyRef::steal(latency_stats(snapshot.latency));
  if (!latency) return nullptr;
  auto* pipeline = binding::allocate<PyPipelineStats>(pipeline_type);
  if (pipeline == nullptr) return nullptr;
  PyRef pipeline_ref = PyRef::steal(reinterpret_cast<PyObject*>(pipeline));
  pipeline->latency = latency.release();
  pipeline->total_callback_time_us = snapshot.total_callback_time_us;
  pipeline->dropped_frames = snapshot.dropped_frames;
  pipeline->buffer_size = snapshot.buffer_size;

  // Until this allocation succeeds, the pipeline and processors are still held by PyRefs and freed
  // on failure.
  auto* stream = binding::allocate<PyStreamStats>(stream_type);
  if (stream == nullptr) return nullptr;
  stream->pipeline = pipeline_ref.release();
  stream->processors = processors.release();
  return reinterpret_cast<PyObject*>(stream);
}

// The counters are set after with_latency_pair succeeds, because only then does the object exist.
PyObject* wav_sink_stats(const core_engine::outputs::wav_file::WavSinkMetricsSnapshot& snapshot) {
  auto* object = with_latency_pair<PyWavSinkStats>(wav_sink_type, &PyWavSinkStats::write, snapshot.write,
                                                   &PyWavSinkStats::finalize, snapshot.finalize);
  if (object == nullptr) return nullptr;
  object->write_calls = snapshot.write_calls;
  object->samples_written = snapshot.samples_written;
  object->frames_written = snapshot.frames_written;
  return reinterpret_cast<PyObject*>(object);
}

// Built the same way as the WAV statistics, with `pending_frames` widened from 32 bits.
PyObject* asr_input_stats(const core_engine::outputs::asr_sink::AsrInputMetricsSnapshot& snapshot) {
  auto* object = with_latency_pair<PyAsrInputStats>(asr_input_type, &PyAsrInputStats::poll, snapshot.poll,
                                                    &PyAsrInputStats::callback, snapshot.callback);
  if (object == nullptr) return nullptr;
  object->chunks_emitted = snapshot.chunks_emitted;
  object->frames_emitted = snapshot.frames_emitted;
  object->pending_frames = snapshot.pending_frames;
  object->dropped_chunks = snapshot.dropped_chunks;
  return reinterpret_cast<PyObject*>(object);
}

}  // namespace python_ffi::stats
