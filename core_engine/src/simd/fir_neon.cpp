// AArch64 version: Advanced SIMD is part of the base architecture.
#if defined(__aarch64__)

#include <arm_neon.h>

#include "simd/fir_scalar.hpp"
#include "simd/fir_loop.hpp"

namespace core_engine::simd {

namespace {

struct Neon {
  // Four accumulators: the fused multiply-adds of one of them wait on each
  // other, those of different ones do not.
  static float dot1(const float* x, const float* h) {
    float32x4_t a0 = vmulq_f32(vld1q_f32(x), vld1q_f32(h));
    float32x4_t a1 = vmulq_f32(vld1q_f32(x + 4), vld1q_f32(h + 4));
    float32x4_t a2 = vmulq_f32(vld1q_f32(x + 8), vld1q_f32(h + 8));
    float32x4_t a3 = vmulq_f32(vld1q_f32(x + 12), vld1q_f32(h + 12));
    for (std::size_t i = 16; i < FIR_TAPS; i += 16) {
      a0 = vfmaq_f32(a0, vld1q_f32(x + i), vld1q_f32(h + i));
      a1 = vfmaq_f32(a1, vld1q_f32(x + i + 4), vld1q_f32(h + i + 4));
      a2 = vfmaq_f32(a2, vld1q_f32(x + i + 8), vld1q_f32(h + i + 8));
      a3 = vfmaq_f32(a3, vld1q_f32(x + i + 12), vld1q_f32(h + i + 12));
    }
    return vaddvq_f32(vaddq_f32(vaddq_f32(a0, a1), vaddq_f32(a2, a3)));
  }

  // Each channel summed exactly as dot1 sums it, so that a channel comes out
  // the same whatever channels run beside it; the row is loaded once.
  static void dot2(const float* x0, const float* x1, const float* h, float* out0, float* out1) {
    float32x4_t h0 = vld1q_f32(h);
    float32x4_t h1 = vld1q_f32(h + 4);
    float32x4_t h2 = vld1q_f32(h + 8);
    float32x4_t h3 = vld1q_f32(h + 12);
    float32x4_t a0 = vmulq_f32(vld1q_f32(x0), h0);
    float32x4_t a1 = vmulq_f32(vld1q_f32(x0 + 4), h1);
    float32x4_t a2 = vmulq_f32(vld1q_f32(x0 + 8), h2);
    float32x4_t a3 = vmulq_f32(vld1q_f32(x0 + 12), h3);
    float32x4_t b0 = vmulq_f32(vld1q_f32(x1), h0);
    float32x4_t b1 = vmulq_f32(vld1q_f32(x1 + 4), h1);
    float32x4_t b2 = vmulq_f32(vld1q_f32(x1 + 8), h2);
    float32x4_t b3 = vmulq_f32(vld1q_f32(x1 + 12), h3);
    for (std::size_t i = 16; i < FIR_TAPS; i += 16) {
      h0 = vld1q_f32(h + i);
      h1 = vld1q_f32(h + i + 4);
      h2 = vld1q_f32(h + i + 8);
      h3 = vld1q_f32(h + i + 12);
      a0 = vfmaq_f32(a0, vld1q_f32(x0 + i), h0);
      a1 = vfmaq_f32(a1, vld1q_f32(x0 + i + 4), h1);
      a2 = vfmaq_f32(a2, vld1q_f32(x0 + i + 8), h2);
      a3 = vfmaq_f32(a3, vld1q_f32(x0 + i + 12), h3);
      b0 = vfmaq_f32(b0, vld1q_f32(x1 + i), h0);
      b1 = vfmaq_f32(b1, vld1q_f32(x1 + i + 4), h1);
      b2 = vfmaq_f32(b2, vld1q_f32(x1 + i + 8), h2);
      b3 = vfmaq_f32(b3, vld1q_f32(x1 + i + 12), h3);
    }
    *out0 = vaddvq_f32(vaddq_f32(vaddq_f32(a0, a1), vaddq_f32(a2, a3)));
    *out1 = vaddvq_f32(vaddq_f32(vaddq_f32(b0, b1), vaddq_f32(b2, b3)));
  }
};

}  // namespace

void run_fir_neon(const FirRun& run) { detail::fir_loop<Neon>(run); }

}  // namespace core_engine::simd

#endif
