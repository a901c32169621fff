// Asynchronous sinc resampler with a fixed input chunk and a constant ratio.
//
// Every process call consumes exactly CHUNK_FRAMES input frames per channel
// and writes however many output frames fall inside them. Output j is the
// band-limited input evaluated at input time j / ratio - SINC_LEN / 2, with
// silence before the first input frame; so after N input frames exactly
// ceil(N * ratio) outputs exist.
//
// A ratio of whole sample rates, L / M in lowest terms with L up to
// MAX_PHASES, puts every output time on one of L fractional positions. For
// each of them the interpolated kernel is worked out once, at construction,
// and an output sample is then a single SINC_LEN-tap dot product against
// it, done with the best instruction set the CPU offers. Any other ratio
// interpolates the kernel of each output from the table as it goes.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "result.hpp"
#include "simd/aligned.hpp"
#include "simd/fir.hpp"

namespace core_engine::resampler {

// Points of the interpolation kernel; also the start-up delay, in input
// frames, is half of it.
inline constexpr std::size_t SINC_LEN = 64;
// Kernel table entries per input frame.
inline constexpr std::size_t OVERSAMPLING_FACTOR = 32;
// Input frames consumed by every process call.
inline constexpr std::size_t CHUNK_FRAMES = 1024;
// Only sizes the output buffers: room for ratios up to 1.5 times the nominal.
inline constexpr double MAX_RELATIVE_RATIO = 1.5;
// Anti-aliasing cutoff relative to the input Nyquist frequency; scaled by the
// ratio when downsampling.
inline constexpr float CUTOFF = std::bit_cast<float>(std::uint32_t{0x3F4A0382});
// Ratios outside this range are refused: the kernel (in input frames) would
// be uselessly narrow, or the output buffers unreasonably large.
inline constexpr double MIN_RATIO = 1.0 / 256.0;
inline constexpr double MAX_RATIO = 256.0;
// Most fractional output positions worked out in advance (SINC_LEN floats
// each); ratios that need more interpolate instead.
inline constexpr std::size_t MAX_PHASES = 1024;

struct ProcessedFrames {
  std::size_t input_frames_used;
  std::size_t output_frames_written;

  friend bool operator==(const ProcessedFrames&, const ProcessedFrames&) = default;
};

class SincResampler {
 public:
  // Fails with a text when the ratio is not finite, not positive or out of
  // [MIN_RATIO, MAX_RATIO], or when there are no channels.
  static Result<SincResampler, std::string> create(double ratio, std::size_t channels);

  double ratio() const { return ratio_; }
  std::size_t channels() const { return channels_; }
  // The cutoff in use, relative to the input Nyquist frequency.
  float cutoff() const { return cutoff_; }

  // Input frames the next process call consumes: always CHUNK_FRAMES.
  std::size_t input_frames_next() const { return CHUNK_FRAMES; }
  // Output frames the next process call writes.
  std::size_t output_frames_next() const;
  // Upper bound of output frames for any call.
  std::size_t output_frames_max() const { return output_frames_max_; }
  std::size_t interpolation_length() const { return SINC_LEN; }
  // The fractional output positions worked out in advance: L for a ratio of
  // L / M, 0 when every output interpolates its kernel.
  std::size_t phases() const { return phases_; }
  // The instruction-set version of the dot products in use.
  const char* kernel_name() const { return kernel_->name; }
  // Heap bytes held: kernels, table and input history.
  std::size_t memory_bytes() const;

  // Processes one chunk: input holds one span per channel with at least
  // CHUNK_FRAMES frames (or partial_len frames when given; later frames
  // count as silence), output one span per channel with room for at least
  // output_frames_next() frames. Returns the input frames taken from the
  // spans and the output frames written. Allocates nothing.
  Result<ProcessedFrames, std::string> process(std::span<const std::span<const float>> input,
                                               std::span<const std::span<float>> output,
                                               std::optional<std::size_t> partial_len = std::nullopt);

  // The same without a copy: the caller writes the next chunk straight into
  // the resampler through chunk_input (the first `loaded` frames of each
  // channel; the rest counts as silence, whatever it holds), then calls
  // process_loaded. Allocates nothing.
  std::span<float> chunk_input(std::size_t channel);
  Result<ProcessedFrames, std::string> process_loaded(std::span<const std::span<float>> output,
                                                      std::size_t loaded);

 private:
  SincResampler(double ratio, std::size_t channels);

  double next_position(double position) const;
  // The output count of the next chunk, once `output` and `loaded` fit it.
  Result<std::size_t, std::string> check_chunk(std::span<const std::span<float>> output,
                                               std::size_t loaded) const;
  // Zero-fills the chunk past `loaded`, writes `frames_out` outputs into
  // `output` and keeps the history: the checks are the caller's.
  ProcessedFrames run_chunk(std::span<const std::span<float>> output, std::size_t loaded,
                            std::size_t frames_out);
  void run_phases(std::size_t count);
  void run_interpolated(std::size_t count);

  double ratio_;
  double step_;  // input frames per output frame
  std::size_t channels_;
  float cutoff_;
  std::size_t output_frames_max_;
  const simd::FirKernel* kernel_;

  // With a ratio of L / M: phases_ = L, and output times are counted in
  // 1/L input frames. The next one, relative to the start of the current
  // chunk and including the start-up delay, is phase_position_; each output
  // steps it by M. Always in [0, CHUNK_FRAMES * L) between calls.
  std::uint32_t phases_ = 0;
  std::uint64_t phase_step_ = 0;
  std::uint64_t phase_position_ = 0;

  // Otherwise: the same time in input frames, always in [0, CHUNK_FRAMES)
  // between calls.
  double position_ = 0.0;
  // For each of the OVERSAMPLING_FACTOR fractional table positions, SINC_LEN
  // taps, each holding the 4 neighbouring table entries the cubic
  // interpolation combines: [phase][tap][4]. Kept only to interpolate.
  std::vector<float> coefficients_;

  // phases_ rows of SINC_LEN taps, one per fractional position; when
  // interpolating, one row that holds the current output's kernel.
  std::vector<float, simd::AlignedAllocator<float>> bank_;
  // Per channel: SINC_LEN frames of history followed by the current chunk.
  std::vector<float, simd::AlignedAllocator<float>> buffers_;
  // Where the current call writes each channel's outputs.
  std::vector<float*> outputs_;
};

}  // namespace core_engine::resampler
