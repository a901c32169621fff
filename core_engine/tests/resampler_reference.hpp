// The resampler in its plain interpolating form: every output interpolates
// its kernel from the oversampled table and runs the four table entries of
// every tap through their own sums. The production resampler is checked
// against it; it shares nothing with it but the settings.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <numbers>
#include <span>
#include <vector>

#include "resampler.hpp"

namespace reference {

using core_engine::resampler::CHUNK_FRAMES;
using core_engine::resampler::CUTOFF;
using core_engine::resampler::MAX_RELATIVE_RATIO;
using core_engine::resampler::OVERSAMPLING_FACTOR;
using core_engine::resampler::SINC_LEN;

// Holds, for each channel, SINC_LEN frames of history ahead of the current chunk, and carries the
// fractional read position from one chunk to the next.
class InterpolatingResampler {
 public:
  // step_ is input frames per output frame. When downsampling, the cutoff is scaled by the ratio
  // and rounded through float, so ratio 1/3 filters at CUTOFF / 3. The zeroed buffers give the
  // first chunk silent history.
  InterpolatingResampler(double ratio, std::size_t channels)
      : step_(1.0 / ratio),
        channels_(channels),
        output_frames_max_(static_cast<std::size_t>(std::ceil(1024.0 * ratio * MAX_RELATIVE_RATIO)) + 2),
        coefficients_(build(ratio < 1.0 ? static_cast<double>(static_cast<float>(static_cast<double>(CUTOFF) * ratio))
                                        : static_cast<double>(CUTOFF))),
        buffers_(channels * BUFFER_FRAMES, 0.0F) {}

  std::size_t output_frames_max() const { return output_frames_max_; }

  std::size_t output_frames_next() const {
    std::size_t count = 0;
    // Walks the same positions process() will take. At ratio 1/3 from 0, these are 0, 3, …, 1023,
    // which makes 342.
    for (double p = position_; p < static_cast<double>(CHUNK_FRAMES); p = next(p)) ++count;
    return count;
  }

  // One chunk: `frames_in` frames of each input (the rest silence) in,
  // output_frames_next() frames of each output out.
  std::size_t process(const std::vector<std::span<const float>>& input, std::vector<std::span<float>>& output,
                      std::size_t frames_in) {
    // Counted before the loop. It equals the number of frames the loop writes, because both step
    // with next().
    const std::size_t frames_out = output_frames_next();
    for (std::size_t c = 0; c < channels_; ++c) {
      // The chunk goes after the history frames, so taps reaching back before frame 0 read the
      // previous chunk's tail.
      float* chunk = buffers_.data() + c * BUFFER_FRAMES + SINC_LEN;
      std::copy_n(input[c].data(), frames_in, chunk);
      // Frames past frames_in are zeroed, so a partial chunk is padded with silence.
      std::fill(chunk + frames_in, chunk + CHUNK_FRAMES, 0.0F);
    }
    double position = position_;
    std::size_t written = 0;
    while (position < static_cast<double>(CHUNK_FRAMES)) {
      const auto whole = static_cast<std::size_t>(position);
      // The fraction is scaled onto the oversampled table: `phase` picks the table row and mu is
      // the remainder between two rows.
      const double table_pos = (position - static_cast<double>(whole)) * static_cast<double>(OVERSAMPLING_FACTOR);
      const auto phase = static_cast<std::size_t>(table_pos);
      const auto mu = static_cast<float>(table_pos - static_cast<double>(phase));
      // Cubic Lagrange weights for the table entries at -1, 0, 1 and 2, evaluated at mu; they sum
      // to one.
      const float w0 = -mu * (mu - 1.0F) * (mu - 2.0F) * (1.0F / 6.0F);
      const float w1 = (mu + 1.0F) * (mu - 1.0F) * (mu - 2.0F) * 0.5F;
      const float w2 = -(mu + 1.0F) * mu * (mu - 2.0F) * 0.5F;
      const float w3 = (mu + 1.0F) * mu * (mu - 1.0F) * (1.0F / 6.0F);
      const float* taps = coefficients_.data() + phase * SINC_LEN * 4;
      for (std::size_t c = 0; c < channels_; ++c) {
        // whole + 1 + SINC_LEN - 1 is at most 1023 + SINC_LEN, the buffer's last frame, so the
        // window stays inside it.
        const float* x = buffers_.data() + c * BUFFER_FRAMES + whole + 1;
        float acc[4] = {0.0F, 0.0F, 0.0F, 0.0F};
        for (std::size_t i = 0; i < SINC_LEN; ++i) {
          // Each of the four table entries is summed separately, and the sums are blended only
          // afterwards.
          for (std::size_t m = 0; m < 4; ++m) acc[m] += x[i] * taps[i * 4 + m];
        }
        output[c][written] = w0 * acc[0] + w1 * acc[1] + w2 * acc[2] + w3 * acc[3];
      }
      ++written;
      position = next(position);
    }
    // Carries the overshoot into the next chunk. For example, at ratio 1/3 the last position 1023
    // steps to 1026, so the next chunk starts at 2.
    position_ = position - static_cast<double>(CHUNK_FRAMES);
    for (std::size_t c = 0; c < channels_; ++c) {
      float* buffer = buffers_.data() + c * BUFFER_FRAMES;
      // Keeps the last SINC_LEN frames as the next chunk's history.
      std::copy_n(buffer + CHUNK_FRAMES, SINC_LEN, buffer);
    }
    return frames_out;
  }

 private:
  static constexpr std::size_t BUFFER_FRAMES = SINC_LEN + CHUNK_FRAMES;

  static double window(double tau) {
    const double two_pi = 2.0 * std::numbers::pi;
    // Maps tau from [-32, 32] onto [0, 1] for the four-term Blackman–Harris window, which is then
    // squared.
    const double x = (tau + 32.0) / 64.0;
    const double w = 0.35875 - 0.48829 * std::cos(two_pi * x) + 0.14128 * std::cos(2.0 * two_pi * x) -
                     0.01168 * std::cos(3.0 * two_pi * x);
    return w * w;
  }

  static double kernel(double tau, double cutoff) {
    // Outside ±32 taps the kernel is zero. At tau 0 the sinc takes its limit of 1.
    if (std::abs(tau) > 32.0) return 0.0;
    const double arg = std::numbers::pi * cutoff * tau;
    return cutoff * (arg == 0.0 ? 1.0 : std::sin(arg) / arg) * window(tau);
  }

  // [phase][tap][the table entries at -1, 0, 1, 2], each sub-filter summing to one.
  static std::vector<float> build(double cutoff) {
    const long oversampling = static_cast<long>(OVERSAMPLING_FACTOR);
    std::vector<double> table(OVERSAMPLING_FACTOR * SINC_LEN * 4);
    for (long phase = 0; phase < oversampling; ++phase) {
      for (long m = 0; m < 4; ++m) {
        double sum = 0.0;
        for (long i = 0; i < 64; ++i) {
          // Taps run in reverse (31 - i). Phase 0, m = 1 at tap 31 gives entry 0, which is the
          // kernel's centre.
          const long entry = phase + m - 1 + oversampling * (31 - i);
          const double value = kernel(static_cast<double>(entry) / static_cast<double>(oversampling), cutoff);
          table[static_cast<std::size_t>((phase * 64 + i) * 4 + m)] = value;
          sum += value;
        }
        // Each sub-filter is normalised to sum to one, so a constant input passes at unit gain.
        for (long i = 0; i < 64; ++i) table[static_cast<std::size_t>((phase * 64 + i) * 4 + m)] /= sum;
      }
    }
    // Built in double and rounded to float only once, at the end.
    return std::vector<float>(table.begin(), table.end());
  }

  double next(double position) const {
    const double n = position + step_;
    // Snaps to a whole frame when within 1e-9 of one, so exact steps such as 3.0 do not drift over
    // many chunks.
    const auto whole = static_cast<double>(static_cast<std::uint64_t>(n));
    const double frac = n - whole;
    if (frac < 1e-9) return whole;
    if (frac > 1.0 - 1e-9) return whole + 1.0;
    return n;
  }

  // Input frames advanced per output frame.
  double step_;
  std::size_t channels_;
  std::size_t output_frames_max_;
  // Read position of the next output within the current chunk. It is carried from chunk to chunk
  // and stays below CHUNK_FRAMES afterwards.
  double position_ = 0.0;
  // Laid out as [phase][tap][four table entries].
  std::vector<float> coefficients_;
  // One block of BUFFER_FRAMES per channel, history first.
  std::vector<float> buffers_;
};

}  // namespace reference
