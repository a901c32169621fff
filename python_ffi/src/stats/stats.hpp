// The six read-only statistics classes: immutable snapshots of engine, WAV
// sink and ASR input metrics, built with the interpreter lock held.
#pragma once

#include "binding/python.hpp"
#include "metrics.hpp"
#include "outputs/asr_sink.hpp"
#include "outputs/wav_file.hpp"

namespace python_ffi::stats {

// Creates the six types; false with the error set on failure. The types are
// kept for the builders below.
bool create_types();
// In registration order: LatencyStats, PipelineStats, ProcessorStats,
// StreamStats, AsrInputStats, WavSinkStats.
bool add_types(PyObject* module);

// Each returns a new reference, or nullptr with the error set.
PyObject* stream_stats(const core_engine::metrics::StreamMetricsSnapshot& snapshot);
PyObject* wav_sink_stats(const core_engine::outputs::wav_file::WavSinkMetricsSnapshot& snapshot);
PyObject* asr_input_stats(const core_engine::outputs::asr_sink::AsrInputMetricsSnapshot& snapshot);

}  // namespace python_ffi::stats
