// x86-64 baseline version: SSE2 is on every x86-64 CPU; no fused
// multiply-add.
#if defined(__x86_64__)

#include <emmintrin.h>

#include "simd/fir_scalar.hpp"
#include "simd/fir_loop.hpp"

namespace core_engine::simd {

namespace {

// Horizontal sum of four lanes: the high pair is added onto the low pair, then lane 1 onto lane 0,
// giving (v0+v2)+(v1+v3).
float sum_lanes(__m128 v) {
  const __m128 pairs = _mm_add_ps(v, _mm_movehl_ps(v, v));
  return _mm_cvtss_f32(_mm_add_ss(pairs, _mm_shuffle_ps(pairs, pairs, 1)));
}

struct Sse2 {
  // Four accumulators over 16 floats per pass, four passes for the 64 taps; each accumulator's
  // adds wait only on its own. h is loaded aligned, so a row must start on a 16-byte boundary; x
  // may start anywhere.
  static float dot1(const float* x, const float* h) {
    __m128 a0 = _mm_setzero_ps();
    __m128 a1 = a0;
    __m128 a2 = a0;
    __m128 a3 = a0;
    for (std::size_t i = 0; i < FIR_TAPS; i += 16) {
      a0 = _mm_add_ps(a0, _mm_mul_ps(_mm_loadu_ps(x + i), _mm_load_ps(h + i)));
      a1 = _mm_add_ps(a1, _mm_mul_ps(_mm_loadu_ps(x + i + 4), _mm_load_ps(h + i + 4)));
      a2 = _mm_add_ps(a2, _mm_mul_ps(_mm_loadu_ps(x + i + 8), _mm_load_ps(h + i + 8)));
      a3 = _mm_add_ps(a3, _mm_mul_ps(_mm_loadu_ps(x + i + 12), _mm_load_ps(h + i + 12)));
    }
    // Combined as (a0+a1)+(a2+a3) before the lane sum; dot2 keeps exactly this order for both of
    // its channels.
    return sum_lanes(_mm_add_ps(_mm_add_ps(a0, a1), _mm_add_ps(a2, a3)));
  }

  // Each channel summed exactly as dot1 sums it, so that a channel comes out
  // the same whatever channels run beside it; the row is loaded once.
  static void dot2(const float* x0, const float* x1, const float* h, float* out0, float* out1) {
    // Both channels start from zero, as dot1 does, rather than from their first products, so each
    // rounds exactly as dot1 would.
    __m128 a0 = _mm_setzero_ps();
    __m128 a1 = a0;
    __m128 a2 = a0;
    __m128 a3 = a0;
    __m128 b0 = a0;
    __m128 b1 = a0;
    __m128 b2 = a0;
    __m128 b3 = a0;
    for (std::size_t i = 0; i < FIR_TAPS; i += 16) {
      const __m128 h0 = _mm_load_ps(h + i);
      const __m128 h1 = _mm_load_ps(h + i + 4);
      const __m128 h2 = _mm_load_ps(h + i + 8);
      const __m128 h3 = _mm_load_ps(h + i + 12);
      a0 = _mm_add_ps(a0, _mm_mul_ps(_mm_loadu_ps(x0 + i), h0));
      a1 = _mm_add_ps(a1, _mm_mul_ps(_mm_loadu_ps(x0 + i + 4), h1));
      a2 = _mm_add_ps(a2, _mm_mul_ps(_mm_loadu_ps(x0 + i + 8), h2));
      a3 = _mm_add_ps(a3, _mm_mul_ps(_mm_loadu_ps(x0 + i + 12), h3));
      b0 = _mm_add_ps(b0, _mm_mul_ps(_mm_loadu_ps(x1 + i), h0));
      b1 = _mm_add_ps(b1, _mm_mul_ps(_mm_loadu_ps(x1 + i + 4), h1));
      b2 = _mm_add_ps(b2, _mm_mul_ps(_mm_loadu_ps(x1 + i + 8), h2));
      b3 = _mm_add_ps(b3, _mm_mul_ps(_mm_loadu_ps(x1 + i + 12), h3));
    }
    *out0 = sum_lanes(_mm_add_ps(_mm_add_ps(a0, a1), _mm_add_ps(a2, a3)));
    *out1 = sum_lanes(_mm_add_ps(_mm_add_ps(b0, b1), _mm_add_ps(b2, b3)));
  }
};

}  // namespace

// The SSE2 entry point: fir_loop walks the run and calls dot1 for a lone channel and dot2 for each
// pair.
void run_fir_sse2(const FirRun& run) { detail::fir_loop<Sse2>(run); }

}  // namespace core_engine::simd

#endif
