/*
 * Lists the FIR kernels this build holds that this CPU can run, in order of preference. detect()
 * always adds the scalar one first; on x86-64 SSE2 follows, and AVX2 only when the CPU reports
 * both AVX2 and FMA. The list is built once in a function-local static, and best_fir_kernel takes
 * its last entry.
 */
#include "simd/fir.hpp"

#include <array>

#include "simd/fir_scalar.hpp"

namespace core_engine::simd {

namespace {

constexpr FirKernel SCALAR{"scalar", run_fir_scalar};
#if defined(__aarch64__)
constexpr FirKernel NEON{"neon", run_fir_neon};
#endif
#if defined(__x86_64__)
constexpr FirKernel SSE2{"sse2", run_fir_sse2};
constexpr FirKernel AVX2{"avx2+fma", run_fir_avx2};
#endif

struct Available {
  // Three slots: the most any single build adds, scalar plus SSE2 plus AVX2.
  std::array<FirKernel, 3> kernels{};
  std::size_t count = 0;

  void add(const FirKernel& kernel) { kernels[count++] = kernel; }
};

Available detect() {
  Available available;
  available.add(SCALAR);
#if defined(__aarch64__)
  available.add(NEON);
#endif
#if defined(__x86_64__)
  available.add(SSE2);
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")) {
    available.add(AVX2);
  }
#endif
  return available;
}

const Available& available() {
  static const Available detected = detect();
  return detected;
}

}  // namespace

std::span<const FirKernel> available_fir_kernels() {
  const Available& detected = available();
  return std::span<const FirKernel>(detected.kernels.data(), detected.count);
}

const FirKernel& best_fir_kernel() { return available_fir_kernels().back(); }

}  // namespace core_engine::simd
