// The portable version: plain C++, eight partial sums so that the additions
// need not wait on each other.
#include "simd/fir_scalar.hpp"

#include "simd/fir_loop.hpp"

namespace core_engine::simd {

namespace {

struct Scalar {
  static float dot1(const float* x, const float* h) {
    float acc[8] = {};
    for (std::size_t i = 0; i < FIR_TAPS; i += 8) {
      for (std::size_t k = 0; k < 8; ++k) {
        acc[k] += x[i + k] * h[i + k];
      }
    }
    return ((acc[0] + acc[1]) + (acc[2] + acc[3])) + ((acc[4] + acc[5]) + (acc[6] + acc[7]));
  }

  static void dot2(const float* x0, const float* x1, const float* h, float* out0, float* out1) {
    *out0 = dot1(x0, h);
    *out1 = dot1(x1, h);
  }
};

}  // namespace

void run_fir_scalar(const FirRun& run) { detail::fir_loop<Scalar>(run); }

}  // namespace core_engine::simd
