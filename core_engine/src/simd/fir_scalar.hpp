// The entry points of the FIR versions, for the dispatch and the tests. Each
// exists only where its instruction set can be compiled.
#pragma once

#include "simd/fir.hpp"

namespace core_engine::simd {

void run_fir_scalar(const FirRun& run);
#if defined(__aarch64__)
void run_fir_neon(const FirRun& run);
#endif
#if defined(__x86_64__)
void run_fir_sse2(const FirRun& run);
// Only on a CPU with AVX2 and FMA.
void run_fir_avx2(const FirRun& run);
#endif

}  // namespace core_engine::simd
