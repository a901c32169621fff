// The resampler's precomputed kernels and its instruction-set versions give
// what the plain interpolating form gives, to within float rounding.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "converter.hpp"
#include "resampler.hpp"
#include "resampler_rates.hpp"
#include "resampler_reference.hpp"
#include "simd/aligned.hpp"
#include "simd/fir.hpp"
#include "simd/fir_scalar.hpp"

namespace {

using core_engine::resampler::CHUNK_FRAMES;
using core_engine::resampler::SincResampler;

using test_support::Rates;
using test_support::rates_name;

// A fixed seed gives the same values on every run, so any mismatch can be reproduced. The values
// fall in [-1, 1).
std::vector<std::vector<float>> noise(std::size_t channels, std::size_t frames, std::uint32_t seed) {
  std::mt19937 generator(seed);
  std::uniform_real_distribution<float> uniform(-1.0F, 1.0F);
  std::vector<std::vector<float>> out(channels, std::vector<float>(frames));
  for (auto& channel : out) {
    for (float& value : channel) value = uniform(generator);
  }
  return out;
}

// What each form leaves after every chunk, compared as it goes: the output
// count and the largest difference of any sample.
struct Comparison {
  // Output frames compared per channel, summed over chunks.
  std::size_t outputs = 0;
  // Largest absolute difference seen, in double.
  double worst = 0.0;
};

// Runs `chunks` chunks of noise through both forms; the last few are partial
// (a finishing converter's silence-padded chunks).
Comparison compare_with_reference(double ratio, std::size_t channels, std::size_t chunks, std::uint32_t seed) {
  auto built = SincResampler::create(ratio, channels);
  EXPECT_TRUE(built.ok());
  SincResampler resampler = std::move(built).value();
  reference::InterpolatingResampler expected(ratio, channels);
  const auto input = noise(channels, chunks * CHUNK_FRAMES, seed);
  // Each form gets output room sized to its own maximum, so a differing count cannot overrun
  // either buffer.
  std::vector<std::vector<float>> got(channels, std::vector<float>(resampler.output_frames_max()));
  std::vector<std::vector<float>> want(channels, std::vector<float>(expected.output_frames_max()));
  std::vector<std::span<const float>> in_views(channels);
  std::vector<std::span<float>> got_views(got.begin(), got.end());
  std::vector<std::span<float>> want_views(want.begin(), want.end());
  // Indexed by distance from the end. With 400 chunks, chunk 399 loads 0 frames, 398 loads 1 frame
  // and 397 loads 700.
  const std::size_t partial_lengths[] = {700, 1, 0};
  Comparison result;
  for (std::size_t chunk = 0; chunk < chunks; ++chunk) {
    const std::size_t from_end = chunks - 1 - chunk;
    const std::size_t frames = from_end < std::size(partial_lengths) ? partial_lengths[from_end] : CHUNK_FRAMES;
    for (std::size_t c = 0; c < channels; ++c) {
      // The view always spans the full chunk; `frames` alone tells each form how much of it
      // counts.
      in_views[c] = std::span<const float>(input[c]).subspan(chunk * CHUNK_FRAMES, CHUNK_FRAMES);
    }
    const std::size_t want_count = expected.process(in_views, want_views, frames);
    auto processed = resampler.process(in_views, got_views, frames);
    EXPECT_TRUE(processed.ok());
    // After a failure the output spans hold nothing valid, so the comparison stops here.
    if (!processed.ok()) return result;
    EXPECT_EQ(processed.value().output_frames_written, want_count) << "chunk " << chunk;
    // The smaller count keeps the loop inside both outputs even when the counts disagree.
    const std::size_t count = std::min(processed.value().output_frames_written, want_count);
    for (std::size_t c = 0; c < channels; ++c) {
      for (std::size_t j = 0; j < count; ++j) {
        result.worst = std::max(result.worst, std::abs(static_cast<double>(got[c][j]) - static_cast<double>(want[c][j])));
      }
    }
    result.outputs += count;
  }
  return result;
}

TEST(ResamplerKernels, MatchTheInterpolatingFormOverLongNoise) {
  struct Case {
    Rates rates;
    // Otherwise it is the reduced fraction's numerator: 48000 → 44100 is 147/160 and gives 147,
    // 11025 → 48000 is 640/147 and gives 640, and 48000 → 16000 is 1/3 and gives 1.
    std::size_t phases;  // 0: interpolated as it goes
  };
  // 48000 → 44101 and 44099 → 48000 reduce to fractions too large to tabulate, so they
  // interpolate.
  const Case cases[] = {
      {{48000, 16000}, 1},   {{48000, 44100}, 147}, {{44100, 48000}, 160}, {{16000, 48000}, 3},
      {{96000, 8000}, 1},    {{8000, 96000}, 12},   {{11025, 48000}, 640}, {{32000, 11025}, 441},
      {{48000, 44101}, 0},   {{44099, 48000}, 0},
  };
  for (const Case& c : cases) {
    for (const std::size_t channels : {1U, 2U, 3U}) {
      SCOPED_TRACE(rates_name(c.rates) + ", " + std::to_string(channels) + " channels");
      auto built = SincResampler::create(c.rates.ratio(), channels);
      ASSERT_TRUE(built.ok());
      EXPECT_EQ(built.value().phases(), c.phases);
      // Long enough for the 44100 <-> 48000 pairs to walk every phase many
      // times and cross chunk boundaries in every phase.
      const std::size_t chunks = channels == 3 ? 40 : 400;
      // A different seed for each channel count.
      const Comparison comparison = compare_with_reference(c.rates.ratio(), channels, chunks, 7 + static_cast<std::uint32_t>(channels));
      // For example, 48000 → 16000 over 400 chunks has 409 600 input frames; 0.9 × 409 600 / 3 ≈
      // 122 880 outputs must compare.
      EXPECT_GT(comparison.outputs, static_cast<std::size_t>(0.9 * c.rates.ratio() * static_cast<double>(chunks * CHUNK_FRAMES)));
      EXPECT_LE(comparison.worst, 1e-6);
    }
  }
}

// Ratios given as plain numbers rather than rates take the precomputed
// kernels when they are such a fraction, and interpolate otherwise.
TEST(ResamplerKernels, FindTheFractionOfTheRatio) {
  struct Case {
    double ratio;
    std::size_t phases;
  };
  // 0.7 reduces to 7/10 and gives 7. 1025/1024 and √2 give 0, so they interpolate.
  const Case cases[] = {{1.0 / 3.0, 1}, {0.5, 1}, {2.0, 2}, {256.0, 256}, {1.0 / 256.0, 1},
                        {147.0 / 160.0, 147}, {1000.0 / 1023.0, 1000}, {1025.0 / 1024.0, 0},
                        {std::sqrt(2.0), 0}, {0.7, 7}};
  for (const Case& c : cases) {
    auto built = SincResampler::create(c.ratio, 1);
    ASSERT_TRUE(built.ok());
    EXPECT_EQ(built.value().phases(), c.phases) << c.ratio;
  }
  for (const double ratio : {1.0 / 3.0, 1000.0 / 1023.0, std::sqrt(2.0), 256.0}) {
    SCOPED_TRACE(ratio);
    // Twelve chunks of two-channel noise, including the three partial ones at the end.
    const Comparison comparison = compare_with_reference(ratio, 2, 12, 3);
    EXPECT_LE(comparison.worst, 1e-6);
  }
}

// Writing the chunk in place gives bit for bit what handing it over gives.
TEST(ResamplerKernels, LoadingInPlaceEqualsHandingOver) {
  // nullopt hands over a full chunk; 1024 asks for a full chunk explicitly; 1000 and 0 are
  // partial.
  const std::optional<std::size_t> lengths[] = {std::nullopt, std::nullopt, 1000, 0, 1024};
  for (const Rates r : {Rates{48000, 44100}, Rates{16000, 48000}, Rates{48000, 44101}}) {
    SCOPED_TRACE(rates_name(r));
    // Two resamplers built alike, so any difference comes from how the input reaches them.
    SincResampler handed = SincResampler::create(r.ratio(), 2).value();
    SincResampler loaded = SincResampler::create(r.ratio(), 2).value();
    const auto input = noise(2, std::size(lengths) * CHUNK_FRAMES, 11);
    std::vector<std::vector<float>> out_a(2, std::vector<float>(handed.output_frames_max()));
    std::vector<std::vector<float>> out_b(2, std::vector<float>(loaded.output_frames_max()));
    const std::vector<std::span<float>> views_a(out_a.begin(), out_a.end());
    const std::vector<std::span<float>> views_b(out_b.begin(), out_b.end());
    for (std::size_t chunk = 0; chunk < std::size(lengths); ++chunk) {
      const std::size_t frames = lengths[chunk].value_or(CHUNK_FRAMES);
      std::vector<std::span<const float>> in_views;
      for (std::size_t c = 0; c < 2; ++c) {
        in_views.push_back(std::span<const float>(input[c]).subspan(chunk * CHUNK_FRAMES, CHUNK_FRAMES));
        // Whatever lies past the loaded frames must not count.
        std::fill_n(loaded.chunk_input(c).begin(), CHUNK_FRAMES, 5.0F);
        // Only the counted frames are copied over the 5.0 filler.
        std::copy_n(in_views[c].begin(), frames, loaded.chunk_input(c).begin());
      }
      // The handed-over path gets the optional as given, while the loaded path always gets an
      // explicit frame count.
      auto a = handed.process(in_views, views_a, lengths[chunk]);
      auto b = loaded.process_loaded(views_b, frames);
      ASSERT_TRUE(a.ok());
      ASSERT_TRUE(b.ok());
      // The write results must match before the samples are compared bit for bit.
      ASSERT_EQ(a.value(), b.value());
      for (std::size_t c = 0; c < 2; ++c) {
        ASSERT_TRUE(std::equal(out_a[c].begin(), out_a[c].begin() + static_cast<std::ptrdiff_t>(a.value().output_frames_written),
                               out_b[c].begin()))
            << "chunk " << chunk << " channel " << c;
      }
    }
  }
}

TEST(ResamplerKernels, LoadingInPlaceRefusesWhatDoesNotFit) {
  // Ratio 1/3: the first chunk's positions 0, 3, …, 1023 give 342 outputs.
  SincResampler resampler = SincResampler::create(1.0 / 3.0, 2).value();
  std::vector<float> room(400);
  std::vector<float> little_room(10);
  const std::span<float> one_out[] = {room};
  const std::span<float> two_out_small[] = {room, little_room};
  const std::span<float> two_out[] = {room, room};
  struct Case {
    std::span<const std::span<float>> output;
    std::size_t loaded;
    std::string message;
  };
  // Each case fails a single check: the channel count, then a channel's room, then a length past
  // the chunk.
  const Case cases[] = {
      {one_out, 1024, "expected 2 output channels, got 1"},
      {two_out_small, 1024, "output channel 1 has room for 10 frames, 342 needed"},
      {two_out, 1025, "partial length 1025 exceeds the chunk of 1024 frames"},
  };
  for (const Case& c : cases) {
    auto processed = resampler.process_loaded(c.output, c.loaded);
    ASSERT_FALSE(processed.ok()) << c.message;
    EXPECT_EQ(processed.error(), c.message);
  }
  // None of the refused calls moved the resampler on, so its first chunk's 342 outputs are still
  // next.
  EXPECT_EQ(resampler.output_frames_next(), 342U);
}

// Every version this CPU can run walks the bank as the definition says.
TEST(FirKernels, EveryVersionComputesTheDefinedDotProducts) {
  using core_engine::simd::FIR_TAPS;
  using core_engine::simd::FirRun;
  struct Case {
    std::uint32_t phases;
    std::uint32_t phase;
    std::uint32_t step_phases;
    std::size_t step_frames;
    std::size_t channels;
    std::size_t count;
  };
  // Includes a single-output run, an empty run and five channels.
  const Case cases[] = {
      {1, 0, 0, 3, 1, 300},   {147, 5, 13, 1, 2, 500}, {160, 159, 147, 0, 2, 500},
      {3, 2, 1, 0, 1, 900},   {7, 0, 6, 2, 3, 200},    {5, 1, 2, 1, 5, 100},
      {1, 0, 0, 0, 2, 1},     {4, 0, 0, 1, 4, 0},
  };
  const std::size_t stride = 4096 + FIR_TAPS + 3;  // not a multiple of any vector
  for (const Case& c : cases) {
    SCOPED_TRACE("phases " + std::to_string(c.phases) + ", channels " + std::to_string(c.channels));
    // A bank holds FIR_TAPS coefficients per phase; the copy below puts them in AlignedAllocator
    // storage.
    const auto bank_values = noise(1, c.phases * FIR_TAPS, 5)[0];
    const std::vector<float, core_engine::simd::AlignedAllocator<float>> bank(bank_values.begin(), bank_values.end());
    const auto input = noise(1, c.channels * stride, 6)[0];
    // The definition, in double.
    std::vector<std::vector<double>> expected(c.channels, std::vector<double>(c.count));
    // The definition starts at input frame 1, the same start each FirRun below is given.
    std::size_t frame = 1;
    std::uint32_t phase = c.phase;
    for (std::size_t j = 0; j < c.count; ++j) {
      for (std::size_t ch = 0; ch < c.channels; ++ch) {
        double sum = 0.0;
        for (std::size_t i = 0; i < FIR_TAPS; ++i) {
          sum += static_cast<double>(input[ch * stride + frame + i]) * static_cast<double>(bank[phase * FIR_TAPS + i]);
        }
        expected[ch][j] = sum;
      }
      // Each output advances step_frames frames and step_phases phases, and a phase that passes
      // `phases` carries one more frame. For example, with 160 phases, phase 159 + 147 = 306 wraps
      // to 146 and moves on one frame.
      frame += c.step_frames;
      phase += c.step_phases;
      if (phase >= c.phases) {
        phase -= c.phases;
        ++frame;
      }
    }
    // Every tap read stays inside its own channel's stride.
    ASSERT_LT(frame + FIR_TAPS, stride);
    for (const auto& kernel : core_engine::simd::available_fir_kernels()) {
      SCOPED_TRACE(kernel.name);
      // One extra slot per channel, preset to -7, shows whether a kernel writes past count.
      std::vector<std::vector<float>> out(c.channels, std::vector<float>(c.count + 1, -7.0F));
      std::vector<float*> outputs;
      for (auto& channel : out) outputs.push_back(channel.data());
      kernel.run(FirRun{bank.data(), c.phases, c.phase, c.step_phases, 1, c.step_frames, input.data(), stride,
                        outputs.data(), c.channels, c.count});
      double worst = 0.0;
      for (std::size_t ch = 0; ch < c.channels; ++ch) {
        for (std::size_t j = 0; j < c.count; ++j) {
          worst = std::max(worst, std::abs(static_cast<double>(out[ch][j]) - expected[ch][j]));
        }
        EXPECT_EQ(out[ch][c.count], -7.0F) << "wrote past the run";
        // A channel comes out bit for bit as it would alone.
        std::vector<float> alone(c.count);
        float* alone_output = alone.data();
        // The same channel on its own, with a single output pointer.
        kernel.run(FirRun{bank.data(), c.phases, c.phase, c.step_phases, 1, c.step_frames, input.data() + ch * stride,
                          stride, &alone_output, 1, c.count});
        EXPECT_TRUE(std::equal(alone.begin(), alone.end(), out[ch].begin())) << "channel " << ch;
      }
      // The float sums are checked against the double definition with a looser bound than the
      // resampler comparisons use.
      EXPECT_LE(worst, 2e-5);
    }
  }
}

TEST(FirKernels, ThePreferredVersionIsOneThisCpuRuns) {
  const auto available = core_engine::simd::available_fir_kernels();
  ASSERT_FALSE(available.empty());
  // The list runs from the scalar form first to the preferred form last.
  EXPECT_EQ(std::string(available.front().name), "scalar");
  EXPECT_EQ(&core_engine::simd::best_fir_kernel(), &available.back());
#if defined(__aarch64__)
  EXPECT_EQ(std::string(available.back().name), "neon");
#endif
#if defined(__x86_64__)
  // Loads the CPU feature data that __builtin_cpu_supports reads.
  __builtin_cpu_init();
  const bool avx2 = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
  EXPECT_EQ(std::string(available.back().name), avx2 ? "avx2+fma" : "sse2");
#endif
}

}  // namespace
