// The walk of a FirRun around the dot products of one instruction set. Each
// version's file includes this after defining its `Isa` (dot1: one channel;
// dot2: two channels sharing the row's loads), under its target options, so
// that every version gets its own copy compiled for its instruction set;
// an Isa with internal linkage keeps the copies apart at link time.
#pragma once

#include "simd/fir.hpp"

namespace core_engine::simd::detail {

template <typename Isa>
inline void fir_loop(const FirRun& run) {
  const float* const bank = run.bank;
  const std::uint32_t phases = run.phases;
  const std::uint32_t step_phases = run.step_phases;
  const std::size_t step_frames = run.step_frames;
  std::size_t frame = run.frame;
  std::uint32_t phase = run.phase;
  // Without a branch: the carries of a ratio like 147 / 160 follow a
  // pattern too long for the branch predictor.
  const auto advance = [&] {
    phase += step_phases;
    const bool carry = phase >= phases;
    frame += step_frames + static_cast<std::size_t>(carry);
    phase -= carry ? phases : 0U;
  };
  const float* const input = run.input;
  const std::size_t stride = run.input_stride;
  if (run.channels == 1) {
    const float* const x = input;
    float* const out = run.outputs[0];
    for (std::size_t j = 0; j < run.count; ++j) {
      out[j] = Isa::dot1(x + frame, bank + std::size_t{phase} * FIR_TAPS);
      advance();
    }
    return;
  }
  if (run.channels == 2) {
    const float* const x0 = input;
    const float* const x1 = input + stride;
    float* const out0 = run.outputs[0];
    float* const out1 = run.outputs[1];
    for (std::size_t j = 0; j < run.count; ++j) {
      Isa::dot2(x0 + frame, x1 + frame, bank + std::size_t{phase} * FIR_TAPS, out0 + j, out1 + j);
      advance();
    }
    return;
  }
  for (std::size_t j = 0; j < run.count; ++j) {
    const float* const h = bank + std::size_t{phase} * FIR_TAPS;
    std::size_t c = 0;
    for (; c + 2 <= run.channels; c += 2) {
      const float* const x = input + c * stride + frame;
      Isa::dot2(x, x + stride, h, run.outputs[c] + j, run.outputs[c + 1] + j);
    }
    if (c < run.channels) {
      run.outputs[c][j] = Isa::dot1(input + c * stride + frame, h);
    }
    advance();
  }
}

}  // namespace core_engine::simd::detail
