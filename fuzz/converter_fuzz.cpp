// MasterFormatConverter over random formats, signals and chunkings: creation
// refuses exactly what it cannot convert, every call accounts for its frames,
// the output never runs ahead of ceil(input * out rate / in rate) nor lags
// more than one resampler chunk behind, equal rates pass samples through,
// mono spread to stereo stays identical on both channels, finite bounded
// input gives bounded output, and finish() lands on the promised total.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <span>
#include <vector>

#include "check.hpp"
#include "converter.hpp"

namespace {

using core_engine::converter::InputConversionErrorKind;
using core_engine::converter::MasterFormatConverter;
using core_engine::format::AudioFormat;
using core_engine::format::SampleFormat;
namespace resampler = core_engine::resampler;

// Half of all rate draws come from this table, so the ratios between everyday rates get covered as
// well as arbitrary ones.
constexpr std::array<std::uint32_t, 11> COMMON_RATES = {8000,  11025, 16000, 22050, 24000, 32000,
                                                         44100, 48000, 88200, 96000, 192000};
// Keeps one input's work small whatever the ratio: at the highest ratios
// the input stays under one chunk, and finish() does the chunk's work.
constexpr std::uint64_t MAX_OUTPUT_SAMPLES = 1U << 15;
// This caps the convert calls per input, alongside the frame budget and the end of the fuzz data.
constexpr std::size_t MAX_CALLS = 64;
// |input| up to this bound must give finite output.
constexpr float BOUNDED_INPUT = 1e30F;
// The kernel's absolute sum stays well under this, so no output can exceed
// the largest input by more.
constexpr double MAX_GAIN = 4.0;

// Half the draws are table rates, a quarter fall in 1..400000, and a quarter are any 32-bit value,
// including 0, so zero and extreme ratios reach creation.
std::uint32_t pick_rate(FuzzedDataProvider& in) {
  switch (in.ConsumeIntegralInRange(0, 3)) {
    case 0:
    case 1:
      return in.PickValueInArray(COMMON_RATES);
    case 2:
      return in.ConsumeIntegralInRange<std::uint32_t>(1, 400000);
    default:
      return in.ConsumeIntegral<std::uint32_t>();
  }
}

// Seven draws in eight give mono or stereo. The eighth gives 0..8 channels, which reaches the zero
// and unsupported counts that convert must refuse.
std::uint16_t pick_channels(FuzzedDataProvider& in) {
  if (in.ConsumeIntegralInRange(0, 7) != 0) return in.ConsumeBool() ? 2 : 1;
  return in.ConsumeIntegralInRange<std::uint16_t>(0, 8);
}

AudioFormat pick_format(FuzzedDataProvider& in) {
  const std::uint32_t rate = pick_rate(in);
  const std::uint16_t channels = pick_channels(in);
  // One format in eight is I16, which creation must always refuse.
  const SampleFormat sample_format = in.ConsumeIntegralInRange(0, 7) == 0 ? SampleFormat::I16 : SampleFormat::F32;
  return AudioFormat{rate, channels, sample_format};
}

// With an input rate of 0, the ratio is infinite, or NaN when both rates are 0, and isfinite
// rejects it. Output channels must also be nonzero.
bool resampler_accepts(const AudioFormat& input, const AudioFormat& output) {
  const double ratio = static_cast<double>(output.sample_rate) / static_cast<double>(input.sample_rate);
  return std::isfinite(ratio) && ratio >= resampler::MIN_RATIO && ratio <= resampler::MAX_RATIO &&
         output.channels > 0;
}

void check_creation(const AudioFormat& input, const AudioFormat& output, bool created,
                    InputConversionErrorKind kind) {
  // The I16 branch is tested first, so an I16 format must be refused as UnsupportedSampleFormat
  // even when its rates would also fail. Each branch reads kind only after !created, so the kind
  // passed with a created converter is never compared.
  if (input.sample_format == SampleFormat::I16 || output.sample_format == SampleFormat::I16) {
    FUZZ_CHECK(!created && kind == InputConversionErrorKind::UnsupportedSampleFormat, "an i16 format was accepted");
  } else if (input.sample_rate == output.sample_rate || resampler_accepts(input, output)) {
    FUZZ_CHECK(created, "rates %u -> %u, channels %u -> %u refused", input.sample_rate, output.sample_rate,
               input.channels, output.channels);
  } else {
    FUZZ_CHECK(!created && kind == InputConversionErrorKind::ResamplerInit, "rates %u -> %u accepted",
               input.sample_rate, output.sample_rate);
  }
}

// Only these three mappings convert. Anything else, for example 3 -> 2, must be refused by each
// convert call.
bool channels_supported(std::uint16_t in, std::uint16_t out) {
  return in == out || (in == 1 && out == 2) || (in == 2 && out == 1);
}

// ceil(frames * out / in) in exact arithmetic; equal rates (0 included)
// promise every frame.
std::uint64_t promised_frames(std::uint64_t frames, std::uint32_t in_rate, std::uint32_t out_rate) {
  // frames * out_rate can exceed 64 bits, so the product is taken in 128 bits.
  __extension__ using u128 = unsigned __int128;
  if (in_rate == out_rate) return frames;
  // Rounding up, 100 frames at 44100 -> 48000 gives (4800000 + 44099) / 44100 = 109. An in_rate of
  // 0 with a different out_rate never gets here, because creation refuses that ratio.
  return static_cast<std::uint64_t>((static_cast<u128>(frames) * out_rate + in_rate - 1) / in_rate);
}

enum class Signal : std::uint8_t { Noise, FromInput, RawBits, Silence, FullScaleSquare, Huge };

// One call's samples, in the input's interleaving.
std::vector<float> make_samples(FuzzedDataProvider& in, std::size_t count, std::mt19937& noise) {
  // Silence relies on this zero-filled vector and writes nothing.
  std::vector<float> samples(count);
  switch (in.PickValueInArray({Signal::Noise, Signal::FromInput, Signal::RawBits, Signal::Silence,
                               Signal::FullScaleSquare, Signal::Huge})) {
    case Signal::Noise: {
      std::uniform_real_distribution<float> uniform(-1.0F, 1.0F);
      for (float& s : samples) s = uniform(noise);
      break;
    }
    case Signal::FromInput:
      // Dividing int16 values by 32768 keeps them within [-1, 1).
      for (float& s : samples) s = static_cast<float>(in.ConsumeIntegral<std::int16_t>()) / 32768.0F;
      break;
    case Signal::RawBits:
      for (float& s : samples) {
        // Raw bit patterns can give NaN, infinities and values beyond BOUNDED_INPUT. note_input
        // marks any of these as unbounded.
        const auto bits = in.ConsumeIntegral<std::uint32_t>();
        std::memcpy(&s, &bits, sizeof s);
      }
      break;
    case Signal::Silence:
      break;
    case Signal::FullScaleSquare:
      // Full-scale steps flip every seven samples, counted across the interleaved stream rather
      // than per channel.
      for (std::size_t i = 0; i < count; ++i) samples[i] = (i / 7) % 2 == 0 ? 1.0F : -1.0F;
      break;
    case Signal::Huge:
      // This stays at the largest magnitude still counted as bounded, so the gain limit is tested
      // at extreme but finite values.
      for (std::size_t i = 0; i < count; ++i) samples[i] = i % 2 == 0 ? BOUNDED_INPUT : -BOUNDED_INPUT;
      break;
  }
  return samples;
}

std::size_t pick_frames(FuzzedDataProvider& in) {
  // The draws cover tiny counts, counts within 8 of a resampler chunk, up to three chunks, and up
  // to 600 frames.
  switch (in.ConsumeIntegralInRange(0, 3)) {
    case 0:
      return in.ConsumeIntegralInRange<std::size_t>(0, 16);
    case 1:  // around one resampler chunk
      return resampler::CHUNK_FRAMES - 8 + in.ConsumeIntegralInRange<std::size_t>(0, 16);
    case 2:
      return in.ConsumeIntegralInRange<std::size_t>(0, 3 * resampler::CHUNK_FRAMES);
    default:
      return in.ConsumeIntegralInRange<std::size_t>(0, 600);
  }
}

// The channel mapping the converter documents, for the equal-rate check.
std::vector<float> mapped(std::span<const float> input, std::uint16_t in, std::uint16_t out) {
  // Callers pass only supported mappings with lengths that are whole frames. Stereo to mono
  // averages each left/right pair.
  if (in == out) return {input.begin(), input.end()};
  std::vector<float> result;
  if (in == 1) {
    for (const float s : input) result.insert(result.end(), {s, s});
  } else {
    for (std::size_t f = 0; f + 1 < input.size(); f += 2) result.push_back((input[f] + input[f + 1]) * 0.5F);
  }
  return result;
}

// NaN never compares equal, so NaN input that passes through unchanged would otherwise fail the
// comparison.
bool same_sample(float a, float b) { return a == b || (std::isnan(a) && std::isnan(b)); }

// The input peak and boundedness accumulate across calls, because a resampled output sample mixes
// input from earlier calls.
class Run {
 public:
  Run(MasterFormatConverter& converter, AudioFormat input, AudioFormat output)
      : converter_(converter), input_(input), output_(output) {}

  // This gives the input frames allowed so the output stays near MAX_OUTPUT_SAMPLES. For example,
  // 8000 -> 192000 stereo gives per_frame = 24 * 2 = 48, so 32768 / 48 = 682 frames. Zero channels
  // count as one.
  std::uint64_t frame_budget() const {
    const double per_frame = std::max(1.0, static_cast<double>(output_.sample_rate) / input_.sample_rate) *
                             std::max<std::uint16_t>(output_.channels, 1);
    return static_cast<std::uint64_t>(static_cast<double>(MAX_OUTPUT_SAMPLES) / per_frame);
  }

  void convert(std::span<const float> samples, std::vector<float>& out) {
    const std::uint64_t in_before = converter_.input_frames_total();
    const std::uint64_t out_before = converter_.output_frames_total();
    // The samples span may alias out, as in the fuzz entry point, so both the old output and the
    // input are copied before convert can overwrite them.
    const std::vector<float> untouched = out;
    const std::vector<float> copy(samples.begin(), samples.end());
    auto result = converter_.convert(samples, out);
    // Zero channels count as not divisible. Divisibility is judged first, so input that is both
    // ragged and badly mapped must be refused as InputLengthNotDivisible.
    const bool divisible = input_.channels != 0 && copy.size() % input_.channels == 0;
    if (!divisible || !channels_supported(input_.channels, output_.channels)) {
      FUZZ_CHECK(!result, "%zu samples of %u -> %u channels accepted", copy.size(), input_.channels,
                 output_.channels);
      FUZZ_CHECK(result.error().kind() == (divisible ? InputConversionErrorKind::UnsupportedChannelConversion
                                                     : InputConversionErrorKind::InputLengthNotDivisible),
                 "wrong refusal: %s", result.error().message().c_str());
      FUZZ_CHECK(out.size() == untouched.size() && std::equal(out.begin(), out.end(), untouched.begin(), same_sample),
                 "a refused input changed the output");
      FUZZ_CHECK(converter_.input_frames_total() == in_before && converter_.output_frames_total() == out_before,
                 "a refused input moved the totals");
      return;
    }
    FUZZ_CHECK(result.ok(), "convert failed: %s", result.error().message().c_str());
    const std::size_t frames_in = copy.size() / input_.channels;
    FUZZ_CHECK(converter_.input_frames_total() == in_before + frames_in, "input total off");
    // Checking out against this call's total requires convert to leave only this call's output in
    // out, replacing rather than appending.
    FUZZ_CHECK(out.size() % output_.channels == 0, "output of %zu samples is not whole frames", out.size());
    FUZZ_CHECK(converter_.output_frames_total() == out_before + out.size() / output_.channels,
               "output total does not match this call's output");
    // At equal rates, the output must equal the channel mapping sample for sample, with no
    // filtering and no delay.
    if (input_.sample_rate == output_.sample_rate) {
      const std::vector<float> expected = mapped(copy, input_.channels, output_.channels);
      FUZZ_CHECK(out.size() == expected.size() && std::equal(out.begin(), out.end(), expected.begin(), same_sample),
                 "equal rates changed the samples");
    }
    // The input is noted before the output is checked, so this call's samples count toward the
    // peak the output is judged against.
    note_input(copy);
    check_output(out);
    check_progress();
  }

  void finish(std::vector<float>& out) {
    const std::uint64_t out_before = converter_.output_frames_total();
    // finish is reached only with supported, nonzero channel counts, and it must then succeed.
    auto result = converter_.finish(out);
    FUZZ_CHECK(result.ok(), "finish failed: %s", result.error().message().c_str());
    FUZZ_CHECK(out.size() % output_.channels == 0, "finish output is not whole frames");
    FUZZ_CHECK(converter_.output_frames_total() == out_before + out.size() / output_.channels,
               "finish output total off");
    const std::uint64_t promised = promised_frames(converter_.input_frames_total(), input_.sample_rate,
                                                   output_.sample_rate);
    // However the input was chunked, the final total must hit the rounded-up promise exactly.
    FUZZ_CHECK(converter_.output_frames_total() == promised, "finished with %llu frames for %llu in, promised %llu",
               static_cast<unsigned long long>(converter_.output_frames_total()),
               static_cast<unsigned long long>(converter_.input_frames_total()),
               static_cast<unsigned long long>(promised));
    check_output(out);
  }

 private:
  void note_input(std::span<const float> samples) {
    for (const float s : samples) {
      // A single non-finite or oversized sample switches off the finiteness and gain checks for
      // the rest of the run.
      if (!std::isfinite(s) || std::fabs(s) > BOUNDED_INPUT) {
        bounded_ = false;
      } else {
        peak_ = std::max(peak_, std::fabs(s));
      }
    }
  }

  void check_output(std::span<const float> out) const {
    // Mono spread to stereo: both channels take the same path through the
    // resampler, whatever runs beside them, so they come out identical.
    if (input_.channels == 1 && output_.channels == 2) {
      for (std::size_t f = 0; f + 1 < out.size(); f += 2) {
        FUZZ_CHECK(same_sample(out[f], out[f + 1]), "mono input gave different channels at frame %zu", f / 2);
      }
    }
    if (!bounded_) return;
    // A peak of 1 allows outputs up to 4. After silence only, the limit is 1e-30.
    const double limit = MAX_GAIN * static_cast<double>(peak_) + 1e-30;
    for (const float s : out) {
      FUZZ_CHECK(std::isfinite(s), "non-finite output for finite input");
      FUZZ_CHECK(std::fabs(static_cast<double>(s)) <= limit, "output %g beyond %g times the input peak %g",
                 static_cast<double>(s), MAX_GAIN, static_cast<double>(peak_));
    }
  }

  // Never ahead of the promise; behind it by at most what one chunk holds
  // back plus the resampler's start-up delay.
  void check_progress() const {
    // Input held in an unfilled chunk and half the sinc kernel is converted to output frames at
    // the run's ratio, plus 2 frames of slack.
    const std::uint64_t in = converter_.input_frames_total();
    const std::uint64_t out = converter_.output_frames_total();
    const std::uint64_t promised = promised_frames(in, input_.sample_rate, output_.sample_rate);
    FUZZ_CHECK(out <= promised, "%llu frames out for %llu in, more than %llu", static_cast<unsigned long long>(out),
               static_cast<unsigned long long>(in), static_cast<unsigned long long>(promised));
    if (input_.sample_rate == output_.sample_rate) {
      FUZZ_CHECK(out == promised, "equal rates held frames back");
      return;
    }
    const std::uint64_t held_back = resampler::CHUNK_FRAMES - 1 + resampler::SINC_LEN / 2;
    const std::uint64_t lag =
        promised_frames(held_back, input_.sample_rate, output_.sample_rate) + 2;
    FUZZ_CHECK(out + lag >= promised, "%llu frames out for %llu in, promised %llu",
               static_cast<unsigned long long>(out), static_cast<unsigned long long>(in),
               static_cast<unsigned long long>(promised));
  }

  // This is a reference, so the converter must outlive the Run. Here it lives in the creation
  // result of the fuzz entry point.
  MasterFormatConverter& converter_;
  AudioFormat input_;
  AudioFormat output_;
  bool bounded_ = true;
  float peak_ = 0.0F;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  const AudioFormat input = pick_format(in);
  const AudioFormat output = pick_format(in);
  auto created = MasterFormatConverter::create(input, output);
  check_creation(input, output, created.ok(),
                 created ? InputConversionErrorKind::ResamplerProcess : created.error().kind());
  if (!created) return 0;
  MasterFormatConverter& converter = created.value();
  // The converter must report exactly the formats it was created with.
  FUZZ_CHECK(converter.input_format() == input && converter.output_format() == output, "formats not kept");

  Run run(converter, input, output);
  // Noise is seeded from the fuzz data, so each input replays the same samples.
  std::mt19937 noise(in.ConsumeIntegral<std::uint32_t>());
  std::vector<float> out;
  const std::uint64_t budget = run.frame_budget();
  for (std::size_t call = 0; call < MAX_CALLS && in.remaining_bytes() > 0; ++call) {
    // Mono input plus up to three extra samples can push the total past the budget. The break
    // below stops the loop before this subtraction could wrap.
    const std::size_t frames = std::min<std::uint64_t>(pick_frames(in), budget - converter.input_frames_total());
    // Zero channels still get samples, which convert must refuse as not whole frames.
    std::size_t count = frames * std::max<std::uint16_t>(input.channels, 1);
    // Now and then a length that is not whole frames.
    if (in.ConsumeIntegralInRange(0, 15) == 0) count += in.ConsumeIntegralInRange<std::size_t>(1, 3);
    // Extra samples appended to mono input stay whole frames and are accepted.
    std::vector<float> samples = make_samples(in, count, noise);
    if (in.ConsumeIntegralInRange(0, 7) == 0) {
      // The input may lie in the output buffer itself.
      const std::size_t offset = in.ConsumeIntegralInRange<std::size_t>(0, 5);
      // The input is copied into out behind an offset prefix of 0.5 values, so convert reads from
      // the same buffer it writes. An offset of 0 overlaps exactly.
      out.assign(offset, 0.5F);
      out.insert(out.end(), samples.begin(), samples.end());
      run.convert(std::span<const float>(out).subspan(offset), out);
    } else {
      run.convert(samples, out);
    }
    // Refused calls do not move the total, so only accepted input ends the loop here.
    if (converter.input_frames_total() >= budget) break;
  }
  // Without supported channels, no call can succeed, so finish is skipped.
  if (channels_supported(input.channels, output.channels) && input.channels != 0) run.finish(out);
  return 0;
}
