// The inner loop of the resampler: a polyphase FIR bank walked at a constant
// rational step, one FIR_TAPS-tap dot product per output sample. It comes in
// a version per instruction set; the best one this CPU can run is chosen once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace core_engine::simd {

inline constexpr std::size_t FIR_TAPS = 64;

// One run of outputs. Output j of channel c is the dot product of the bank
// row phase_j with the FIR_TAPS input frames of channel c from frame_j on,
// where (frame_0, phase_0) = (frame, phase) and each output steps the pair by
// (step_frames, step_phases), carrying into the frame when the phase reaches
// `phases`. Rows are FIR_TAPS floats, one after the other, each starting on a
// 32-byte boundary.
struct FirRun {
  const float* bank;
  std::uint32_t phases;
  std::uint32_t phase;
  std::uint32_t step_phases;
  std::size_t frame;
  std::size_t step_frames;
  // Channel c's input frames start at input + c * input_stride.
  const float* input;
  std::size_t input_stride;
  float* const* outputs;  // one per channel, written from index 0
  std::size_t channels;
  std::size_t count;  // outputs per channel
};

struct FirKernel {
  const char* name;
  void (*run)(const FirRun& run);
};

// The versions this build holds that this CPU can run, the preferred last.
std::span<const FirKernel> available_fir_kernels();
// The preferred one of them, chosen on first use.
const FirKernel& best_fir_kernel();

}  // namespace core_engine::simd
