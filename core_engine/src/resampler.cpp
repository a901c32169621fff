#include "resampler.hpp"

#include <algorithm>
#include <cassert>
#include <cfloat>
#include <cmath>
#include <numbers>
#include <utility>

namespace core_engine::resampler {

namespace {

static_assert(SINC_LEN == simd::FIR_TAPS);

constexpr std::size_t HALF_LEN = SINC_LEN / 2;
constexpr std::size_t BUFFER_FRAMES = SINC_LEN + CHUNK_FRAMES;
// Table entries combined by the cubic interpolation: points -1, 0, 1, 2.
constexpr std::size_t CUBIC_POINTS = 4;
constexpr std::size_t PHASE_STRIDE = SINC_LEN * CUBIC_POINTS;
// Output times closer than this to a whole input frame are taken as exactly
// on it (see next_position).
constexpr double SNAP_FRAMES = 1e-9;

// The squared 4-term Blackman-Harris window over [-HALF_LEN, HALF_LEN].
double window(double tau) {
  constexpr double a0 = 0.35875;
  constexpr double a1 = 0.48829;
  constexpr double a2 = 0.14128;
  constexpr double a3 = 0.01168;
  constexpr double two_pi = 2.0 * std::numbers::pi;
  const double x = (tau + static_cast<double>(HALF_LEN)) / static_cast<double>(SINC_LEN);
  const double w = a0 - a1 * std::cos(two_pi * x) + a2 * std::cos(2.0 * two_pi * x) -
                   a3 * std::cos(3.0 * two_pi * x);
  return w * w;
}

// Windowed ideal low-pass with cutoff `cutoff` (relative to Nyquist), at
// `tau` input frames from the output time.
double kernel(double tau, double cutoff) {
  if (std::abs(tau) > static_cast<double>(HALF_LEN)) {
    return 0.0;
  }
  const double arg = std::numbers::pi * cutoff * tau;
  const double sinc = arg == 0.0 ? 1.0 : std::sin(arg) / arg;
  return cutoff * sinc * window(tau);
}

// Lays out the kernel for interpolation. For an output whose time lies
// `frac` past a whole input frame, tap i (0..SINC_LEN-1) multiplies the
// input frame at distance tau = frac + HALF_LEN - 1 - i. With
// frac = (phase + mu) / OVERSAMPLING_FACTOR, the cubic interpolation between
// table entries needs the entries at tau = (phase + m - 1) / OVERSAMPLING_FACTOR
// + HALF_LEN - 1 - i for m = 0..3; those four are stored next to each other.
std::vector<float> build_coefficients(double cutoff) {
  constexpr auto oversampling = static_cast<long>(OVERSAMPLING_FACTOR);
  constexpr auto taps = static_cast<long>(SINC_LEN);
  constexpr auto half = static_cast<long>(HALF_LEN);
  std::vector<double> table(OVERSAMPLING_FACTOR * PHASE_STRIDE);
  for (long phase = 0; phase < oversampling; ++phase) {
    for (long m = 0; m < static_cast<long>(CUBIC_POINTS); ++m) {
      double sum = 0.0;
      for (long i = 0; i < taps; ++i) {
        const long entry = phase + m - 1 + oversampling * (half - 1 - i);
        const double value =
            kernel(static_cast<double>(entry) / static_cast<double>(oversampling), cutoff);
        table[static_cast<std::size_t>((phase * taps + i) * static_cast<long>(CUBIC_POINTS) + m)] =
            value;
        sum += value;
      }
      // Every sub-filter sums to one, so that (the cubic weights summing to
      // one as well) a constant input comes out unchanged at any position.
      for (long i = 0; i < taps; ++i) {
        table[static_cast<std::size_t>((phase * taps + i) * static_cast<long>(CUBIC_POINTS) + m)] /=
            sum;
      }
    }
  }
  std::vector<float> coefficients(table.size());
  std::transform(table.begin(), table.end(), coefficients.begin(),
                 [](double value) { return static_cast<float>(value); });
  return coefficients;
}

// Where an output `frac` past a whole input frame falls in the table: its
// table phase and the cubic (Lagrange) weights of the entries at -1, 0, 1, 2
// around it.
struct TablePoint {
  std::size_t phase;
  float weights[CUBIC_POINTS];
};

TablePoint table_point(double frac) {
  const double table_pos = frac * static_cast<double>(OVERSAMPLING_FACTOR);
  const auto phase = static_cast<std::size_t>(table_pos);
  const auto mu = static_cast<float>(table_pos - static_cast<double>(phase));
  return TablePoint{phase,
                    {-mu * (mu - 1.0F) * (mu - 2.0F) * (1.0F / 6.0F),
                     (mu + 1.0F) * (mu - 1.0F) * (mu - 2.0F) * 0.5F,
                     -(mu + 1.0F) * mu * (mu - 2.0F) * 0.5F,
                     (mu + 1.0F) * mu * (mu - 1.0F) * (1.0F / 6.0F)}};
}

// The interpolated kernel at `point`, into `row` (SINC_LEN taps). In float,
// as it is redone for every output.
void interpolate_row(const std::vector<float>& coefficients, const TablePoint& point, float* row) {
  const float* taps = coefficients.data() + point.phase * PHASE_STRIDE;
  const auto& w = point.weights;
  for (std::size_t i = 0; i < SINC_LEN; ++i) {
    const float* entries = taps + i * CUBIC_POINTS;
    row[i] = w[0] * entries[0] + w[1] * entries[1] + w[2] * entries[2] + w[3] * entries[3];
  }
}

// L and M with ratio = L / M, L at most MAX_PHASES and smallest, when the
// ratio is such a fraction to within rounding; {0, 0} otherwise. A ratio of
// two whole sample rates is the double nearest out / in, which is also the
// one nearest L / M for the fraction in lowest terms.
std::pair<std::uint32_t, std::uint64_t> as_fraction(double ratio) {
  for (std::uint32_t phases = 1; phases <= MAX_PHASES; ++phases) {
    const double frames = std::round(static_cast<double>(phases) / ratio);
    if (frames < 1.0) {
      continue;
    }
    const double exact = static_cast<double>(phases) / frames;
    if (std::abs(exact - ratio) <= 4.0 * DBL_EPSILON * ratio) {
      return {phases, static_cast<std::uint64_t>(frames)};
    }
  }
  return {0, 0};
}

}  // namespace

Result<SincResampler, std::string> SincResampler::create(double ratio, std::size_t channels) {
  if (!std::isfinite(ratio) || !(ratio > 0.0)) {
    return Err{"resample ratio must be a positive finite number, got " + std::to_string(ratio)};
  }
  if (ratio < MIN_RATIO || ratio > MAX_RATIO) {
    return Err{"resample ratio " + std::to_string(ratio) + " is outside the supported range [" +
               std::to_string(MIN_RATIO) + ", " + std::to_string(MAX_RATIO) + "]"};
  }
  if (channels == 0) {
    return Err{std::string("channel count must be at least 1")};
  }
  return SincResampler(ratio, channels);
}

SincResampler::SincResampler(double ratio, std::size_t channels)
    : ratio_(ratio),
      step_(1.0 / ratio),
      channels_(channels),
      cutoff_(ratio < 1.0 ? static_cast<float>(static_cast<double>(CUTOFF) * ratio) : CUTOFF),
      output_frames_max_(
          static_cast<std::size_t>(
              std::ceil(static_cast<double>(CHUNK_FRAMES) * ratio * MAX_RELATIVE_RATIO)) +
          2),
      kernel_(&simd::best_fir_kernel()),
      coefficients_(build_coefficients(static_cast<double>(cutoff_))),
      buffers_(channels * BUFFER_FRAMES, 0.0F),
      outputs_(channels, nullptr) {
  const auto [phases, frames] = as_fraction(ratio);
  if (phases == 0) {
    bank_.assign(SINC_LEN, 0.0F);
    return;
  }
  phases_ = phases;
  phase_step_ = frames;
  // Output times are multiples of M / L frames, so their fractional parts
  // are the multiples of 1 / L. The combination is done in double from the
  // same float table entries the interpolation uses, then rounded once.
  bank_.assign(std::size_t{phases} * SINC_LEN, 0.0F);
  for (std::uint32_t k = 0; k < phases; ++k) {
    const TablePoint point = table_point(static_cast<double>(k) / static_cast<double>(phases));
    const float* taps = coefficients_.data() + point.phase * PHASE_STRIDE;
    float* row = bank_.data() + std::size_t{k} * SINC_LEN;
    for (std::size_t i = 0; i < SINC_LEN; ++i) {
      double sum = 0.0;
      for (std::size_t m = 0; m < CUBIC_POINTS; ++m) {
        sum += static_cast<double>(point.weights[m]) *
               static_cast<double>(taps[i * CUBIC_POINTS + m]);
      }
      row[i] = static_cast<float>(sum);
    }
  }
  // Only interpolation reads the table.
  coefficients_ = std::vector<float>();
}

std::size_t SincResampler::memory_bytes() const {
  return (coefficients_.capacity() + bank_.capacity() + buffers_.capacity()) * sizeof(float) +
         outputs_.capacity() * sizeof(float*);
}

// Steps 1 / ratio ahead. A time within SNAP_FRAMES of a whole input frame is
// put exactly on it: for ratios of whole sample rates those whole-frame times
// are exact, and snapping keeps the rounding of the accumulated steps from
// moving an output across a chunk boundary (which would break the
// ceil(N * ratio) count) and resets the drift each time.
double SincResampler::next_position(double position) const {
  const double next = position + step_;
  // Positions are never negative: truncation is the floor.
  const auto whole = static_cast<double>(static_cast<std::uint64_t>(next));
  const double frac = next - whole;
  if (frac < SNAP_FRAMES) {
    return whole;
  }
  if (frac > 1.0 - SNAP_FRAMES) {
    return whole + 1.0;
  }
  return next;
}

std::size_t SincResampler::output_frames_next() const {
  if (phases_ != 0) {
    // Outputs at phase_position_ + j * M below the chunk's end.
    const std::uint64_t end = std::uint64_t{CHUNK_FRAMES} * phases_;
    return phase_position_ < end
               ? static_cast<std::size_t>((end - phase_position_ + phase_step_ - 1) / phase_step_)
               : 0;
  }
  std::size_t count = 0;
  for (double position = position_; position < static_cast<double>(CHUNK_FRAMES);
       position = next_position(position)) {
    ++count;
  }
  return count;
}

std::span<float> SincResampler::chunk_input(std::size_t channel) {
  assert(channel < channels_);
  return std::span<float>(buffers_.data() + channel * BUFFER_FRAMES + SINC_LEN, CHUNK_FRAMES);
}

Result<ProcessedFrames, std::string> SincResampler::process(
    std::span<const std::span<const float>> input, std::span<const std::span<float>> output,
    std::optional<std::size_t> partial_len) {
  if (input.size() != channels_) {
    return Err{"expected " + std::to_string(channels_) + " input channels, got " +
               std::to_string(input.size())};
  }
  const std::size_t frames_in = partial_len.value_or(CHUNK_FRAMES);
  auto frames_out = check_chunk(output, frames_in);
  if (!frames_out) return Err{std::move(frames_out).error()};
  for (std::size_t c = 0; c < channels_; ++c) {
    if (input[c].size() < frames_in) {
      return Err{"input channel " + std::to_string(c) + " holds " +
                 std::to_string(input[c].size()) + " frames, " + std::to_string(frames_in) +
                 " needed"};
    }
  }
  for (std::size_t c = 0; c < channels_; ++c) {
    std::copy_n(input[c].data(), frames_in, chunk_input(c).data());
  }
  return run_chunk(output, frames_in, frames_out.value());
}

Result<ProcessedFrames, std::string> SincResampler::process_loaded(
    std::span<const std::span<float>> output, std::size_t loaded) {
  auto frames_out = check_chunk(output, loaded);
  if (!frames_out) return Err{std::move(frames_out).error()};
  return run_chunk(output, loaded, frames_out.value());
}

Result<std::size_t, std::string> SincResampler::check_chunk(std::span<const std::span<float>> output,
                                                            std::size_t loaded) const {
  if (output.size() != channels_) {
    return Err{"expected " + std::to_string(channels_) + " output channels, got " +
               std::to_string(output.size())};
  }
  if (loaded > CHUNK_FRAMES) {
    return Err{"partial length " + std::to_string(loaded) + " exceeds the chunk of " +
               std::to_string(CHUNK_FRAMES) + " frames"};
  }
  const std::size_t frames_out = output_frames_next();
  for (std::size_t c = 0; c < channels_; ++c) {
    if (output[c].size() < frames_out) {
      return Err{"output channel " + std::to_string(c) + " has room for " +
                 std::to_string(output[c].size()) + " frames, " + std::to_string(frames_out) +
                 " needed"};
    }
  }
  return frames_out;
}

ProcessedFrames SincResampler::run_chunk(std::span<const std::span<float>> output,
                                         std::size_t loaded, std::size_t frames_out) {
  for (std::size_t c = 0; c < channels_; ++c) {
    outputs_[c] = output[c].data();
    const std::span<float> chunk = chunk_input(c);
    std::fill(chunk.begin() + static_cast<std::ptrdiff_t>(loaded), chunk.end(), 0.0F);
  }
  if (phases_ != 0) {
    run_phases(frames_out);
  } else {
    run_interpolated(frames_out);
  }

  for (std::size_t c = 0; c < channels_; ++c) {
    float* buffer = buffers_.data() + c * BUFFER_FRAMES;
    std::copy_n(buffer + CHUNK_FRAMES, SINC_LEN, buffer);
  }
  return ProcessedFrames{loaded, frames_out};
}

// The output time is position - HALF_LEN in chunk frames; its taps start
// HALF_LEN - 1 frames before the whole frame at or below it, which puts them
// at buffer frame floor(position) + 1 (the history comes first).
void SincResampler::run_phases(std::size_t count) {
  const std::uint64_t phases = phases_;
  const simd::FirRun run{
      .bank = bank_.data(),
      .phases = phases_,
      .phase = static_cast<std::uint32_t>(phase_position_ % phases),
      .step_phases = static_cast<std::uint32_t>(phase_step_ % phases),
      .frame = static_cast<std::size_t>(phase_position_ / phases),
      .step_frames = static_cast<std::size_t>(phase_step_ / phases),
      .input = buffers_.data() + 1,
      .input_stride = BUFFER_FRAMES,
      .outputs = outputs_.data(),
      .channels = channels_,
      .count = count,
  };
  kernel_->run(run);
  phase_position_ += count * phase_step_;
  assert(phase_position_ >= std::uint64_t{CHUNK_FRAMES} * phases);
  phase_position_ -= std::uint64_t{CHUNK_FRAMES} * phases;
}

void SincResampler::run_interpolated(std::size_t count) {
  // One output at a time: the kernel row is rebuilt for each, and the run
  // writes through outputs_ moved along to the output's index.
  double position = position_;
  for (std::size_t j = 0; j < count; ++j) {
    const auto whole = static_cast<std::size_t>(position);
    interpolate_row(coefficients_, table_point(position - static_cast<double>(whole)),
                    bank_.data());
    const simd::FirRun run{
        .bank = bank_.data(),
        .phases = 1,
        .phase = 0,
        .step_phases = 0,
        .frame = whole,
        .step_frames = 0,
        .input = buffers_.data() + 1,
        .input_stride = BUFFER_FRAMES,
        .outputs = outputs_.data(),
        .channels = channels_,
        .count = 1,
    };
    kernel_->run(run);
    for (float*& out : outputs_) {
      ++out;
    }
    position = next_position(position);
  }
  assert(position >= static_cast<double>(CHUNK_FRAMES));
  position_ = position - static_cast<double>(CHUNK_FRAMES);
}

}  // namespace core_engine::resampler
