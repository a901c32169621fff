// x86-64 version for CPUs with AVX2 and FMA, compiled for them alone: the
// rest of the library stays baseline x86-64, and this is only called where
// the CPU reports both features.
#if defined(__x86_64__)

#include <immintrin.h>

#include "simd/fir_scalar.hpp"

// Everything defined from here on may use AVX2 and FMA. Only internal
// symbols and the one entry point follow, so no AVX2 code can stand in for
// a baseline definition of the same inline function elsewhere. Clang has no
// GCC target pragma; its attribute pragma gives the same region.
#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx2,fma"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx2,fma")
#endif

#include "simd/fir_loop.hpp"

namespace core_engine::simd {

namespace {

float sum_lanes(__m256 v) {
  const __m128 quads = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
  const __m128 pairs = _mm_add_ps(quads, _mm_movehl_ps(quads, quads));
  return _mm_cvtss_f32(_mm_add_ss(pairs, _mm_shuffle_ps(pairs, pairs, 1)));
}

struct Avx2 {
  static float dot1(const float* x, const float* h) {
    __m256 a0 = _mm256_mul_ps(_mm256_loadu_ps(x), _mm256_load_ps(h));
    __m256 a1 = _mm256_mul_ps(_mm256_loadu_ps(x + 8), _mm256_load_ps(h + 8));
    __m256 a2 = _mm256_mul_ps(_mm256_loadu_ps(x + 16), _mm256_load_ps(h + 16));
    __m256 a3 = _mm256_mul_ps(_mm256_loadu_ps(x + 24), _mm256_load_ps(h + 24));
    a0 = _mm256_fmadd_ps(_mm256_loadu_ps(x + 32), _mm256_load_ps(h + 32), a0);
    a1 = _mm256_fmadd_ps(_mm256_loadu_ps(x + 40), _mm256_load_ps(h + 40), a1);
    a2 = _mm256_fmadd_ps(_mm256_loadu_ps(x + 48), _mm256_load_ps(h + 48), a2);
    a3 = _mm256_fmadd_ps(_mm256_loadu_ps(x + 56), _mm256_load_ps(h + 56), a3);
    return sum_lanes(_mm256_add_ps(_mm256_add_ps(a0, a1), _mm256_add_ps(a2, a3)));
  }

  // Each channel summed exactly as dot1 sums it, so that a channel comes out
  // the same whatever channels run beside it; the row is loaded once.
  static void dot2(const float* x0, const float* x1, const float* h, float* out0, float* out1) {
    __m256 h0 = _mm256_load_ps(h);
    __m256 h1 = _mm256_load_ps(h + 8);
    __m256 h2 = _mm256_load_ps(h + 16);
    __m256 h3 = _mm256_load_ps(h + 24);
    __m256 a0 = _mm256_mul_ps(_mm256_loadu_ps(x0), h0);
    __m256 a1 = _mm256_mul_ps(_mm256_loadu_ps(x0 + 8), h1);
    __m256 a2 = _mm256_mul_ps(_mm256_loadu_ps(x0 + 16), h2);
    __m256 a3 = _mm256_mul_ps(_mm256_loadu_ps(x0 + 24), h3);
    __m256 b0 = _mm256_mul_ps(_mm256_loadu_ps(x1), h0);
    __m256 b1 = _mm256_mul_ps(_mm256_loadu_ps(x1 + 8), h1);
    __m256 b2 = _mm256_mul_ps(_mm256_loadu_ps(x1 + 16), h2);
    __m256 b3 = _mm256_mul_ps(_mm256_loadu_ps(x1 + 24), h3);
    h0 = _mm256_load_ps(h + 32);
    h1 = _mm256_load_ps(h + 40);
    h2 = _mm256_load_ps(h + 48);
    h3 = _mm256_load_ps(h + 56);
    a0 = _mm256_fmadd_ps(_mm256_loadu_ps(x0 + 32), h0, a0);
    a1 = _mm256_fmadd_ps(_mm256_loadu_ps(x0 + 40), h1, a1);
    a2 = _mm256_fmadd_ps(_mm256_loadu_ps(x0 + 48), h2, a2);
    a3 = _mm256_fmadd_ps(_mm256_loadu_ps(x0 + 56), h3, a3);
    b0 = _mm256_fmadd_ps(_mm256_loadu_ps(x1 + 32), h0, b0);
    b1 = _mm256_fmadd_ps(_mm256_loadu_ps(x1 + 40), h1, b1);
    b2 = _mm256_fmadd_ps(_mm256_loadu_ps(x1 + 48), h2, b2);
    b3 = _mm256_fmadd_ps(_mm256_loadu_ps(x1 + 56), h3, b3);
    *out0 = sum_lanes(_mm256_add_ps(_mm256_add_ps(a0, a1), _mm256_add_ps(a2, a3)));
    *out1 = sum_lanes(_mm256_add_ps(_mm256_add_ps(b0, b1), _mm256_add_ps(b2, b3)));
  }
};

}  // namespace

void run_fir_avx2(const FirRun& run) { detail::fir_loop<Avx2>(run); }

}  // namespace core_engine::simd

#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif

#endif
