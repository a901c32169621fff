// Resampling throughput, in input frames per second, of MasterFormatConverter
// in 1024-frame calls next to libsoxr (HQ, VHQ), libsamplerate (sinc medium,
// sinc fastest) and the speexdsp resampler (quality 5, 10), all fed the same
// interleaved input in the same 1024-frame calls; and next to the machine's
// limit for our kind of work: a tight 64-tap float dot-product loop that
// produces the same number of output samples per call and does nothing else.
//
// Each subject also reports its latency, measured on an impulse fed through
// it in the same calls:
//   delay_ms  how late the output stream carries an input event: the
//             impulse's peak against its input time (sub-sample estimate);
//   held_ms   how much it holds back at the end of a call: output owed for
//             the input given so far, averaged over the calls once running.
// An input frame's output leaves delay_ms + held_ms after it entered, on
// average.
//
// bench/run prints the medians with the ratios to ours and to the limit.

#include <benchmark/benchmark.h>
#include <samplerate.h>
#include <soxr.h>
#include <speex/speex_resampler.h>

#if defined(__aarch64__)
#include <arm_neon.h>
#endif
#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "alternating.hpp"
#include "converter.hpp"

namespace {

using core_engine::converter::AudioFormat;
using core_engine::converter::MasterFormatConverter;
using core_engine::format::SampleFormat;
using core_engine::resampler::SincResampler;

constexpr std::size_t CHUNK = 1024;
// Input chunks cycled through, so the input is not one repeated block.
constexpr std::size_t INPUT_CHUNKS = 16;

struct Pair {
  std::uint32_t in_rate;
  std::uint32_t out_rate;
  std::uint16_t channels;
  double ratio() const { return static_cast<double>(out_rate) / static_cast<double>(in_rate); }
  std::string name() const {
    return std::to_string(in_rate) + "_to_" + std::to_string(out_rate) +
           (channels == 1 ? "_mono" : "_stereo");
  }
};

// One resampler behind a common face: interleaved f32 in, interleaved f32 out.
class Subject {
 public:
  virtual ~Subject() = default;
  // Resamples `frames` frames; `out` is cleared and holds what came out.
  virtual void process(const float* in, std::size_t frames, std::vector<float>& out) = 0;
};

class Ours final : public Subject {
 public:
  explicit Ours(const Pair& p)
      : converter_(MasterFormatConverter::create(AudioFormat{p.in_rate, p.channels, SampleFormat::F32},
                                                 AudioFormat{p.out_rate, p.channels, SampleFormat::F32})
                       .value()) {}
  void process(const float* in, std::size_t frames, std::vector<float>& out) override {
    const std::size_t channels = converter_.input_format().channels;
    if (!converter_.convert(std::span<const float>(in, frames * channels), out)) std::abort();
  }

 private:
  MasterFormatConverter converter_;
};

class Soxr final : public Subject {
 public:
  Soxr(const Pair& p, unsigned long quality) : channels_(p.channels), room_(out_room(p)) {
    const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
    const soxr_quality_spec_t q = soxr_quality_spec(quality, 0);
    const soxr_runtime_spec_t runtime = soxr_runtime_spec(1);
    soxr_error_t error = nullptr;
    soxr_ = soxr_create(p.in_rate, p.out_rate, p.channels, &error, &io, &q, &runtime);
    if (error != nullptr) std::abort();
  }
  ~Soxr() override { soxr_delete(soxr_); }
  Soxr(const Soxr&) = delete;
  Soxr& operator=(const Soxr&) = delete;
  void process(const float* in, std::size_t frames, std::vector<float>& out) override {
    out.resize(room_ * channels_);
    std::size_t used = 0;
    std::size_t made = 0;
    if (soxr_process(soxr_, in, frames, &used, out.data(), room_, &made) != nullptr || used != frames) std::abort();
    out.resize(made * channels_);
  }
  static std::size_t out_room(const Pair& p) {
    return static_cast<std::size_t>(std::ceil(4.0 * CHUNK * p.ratio())) + 4096;
  }

 private:
  soxr_t soxr_ = nullptr;
  std::size_t channels_;
  std::size_t room_;
};

class Src final : public Subject {
 public:
  Src(const Pair& p, int converter) : channels_(p.channels), ratio_(p.ratio()), room_(Soxr::out_room(p)) {
    int error = 0;
    state_ = src_new(converter, p.channels, &error);
    if (state_ == nullptr) std::abort();
  }
  ~Src() override { src_delete(state_); }
  Src(const Src&) = delete;
  Src& operator=(const Src&) = delete;
  void process(const float* in, std::size_t frames, std::vector<float>& out) override {
    out.resize(room_ * channels_);
    std::size_t made = 0;
    while (frames > 0) {
      SRC_DATA data{};
      data.data_in = in;
      data.input_frames = static_cast<long>(frames);
      data.data_out = out.data() + made * channels_;
      data.output_frames = static_cast<long>(room_ - made);
      data.src_ratio = ratio_;
      if (src_process(state_, &data) != 0) std::abort();
      in += static_cast<std::size_t>(data.input_frames_used) * channels_;
      frames -= static_cast<std::size_t>(data.input_frames_used);
      made += static_cast<std::size_t>(data.output_frames_gen);
    }
    out.resize(made * channels_);
  }

 private:
  SRC_STATE* state_ = nullptr;
  std::size_t channels_;
  double ratio_;
  std::size_t room_;
};

class Speex final : public Subject {
 public:
  Speex(const Pair& p, int quality) : channels_(p.channels), room_(Soxr::out_room(p)) {
    int error = 0;
    state_ = speex_resampler_init(p.channels, p.in_rate, p.out_rate, quality, &error);
    if (state_ == nullptr) std::abort();
  }
  ~Speex() override { speex_resampler_destroy(state_); }
  Speex(const Speex&) = delete;
  Speex& operator=(const Speex&) = delete;
  void process(const float* in, std::size_t frames, std::vector<float>& out) override {
    out.resize(room_ * channels_);
    std::size_t made = 0;
    while (frames > 0) {
      auto in_len = static_cast<spx_uint32_t>(frames);
      auto out_len = static_cast<spx_uint32_t>(room_ - made);
      speex_resampler_process_interleaved_float(state_, in, &in_len, out.data() + made * channels_, &out_len);
      in += std::size_t{in_len} * channels_;
      frames -= in_len;
      made += out_len;
    }
    out.resize(made * channels_);
  }

 private:
  SpeexResamplerState* state_ = nullptr;
  std::size_t channels_;
  std::size_t room_;
};

std::vector<float> noise(std::size_t samples, std::uint32_t seed) {
  std::mt19937 generator(seed);
  std::uniform_real_distribution<float> uniform(-0.5F, 0.5F);
  std::vector<float> out(samples);
  for (float& value : out) value = uniform(generator);
  return out;
}

// The limit: per output sample, one 64-tap dot product of the input against
// one of a few kernels, with the best vector instructions the CPU has.
#if defined(__aarch64__)
float dot64(const float* x, const float* h) {
  float32x4_t a0 = vmulq_f32(vld1q_f32(x), vld1q_f32(h));
  float32x4_t a1 = vmulq_f32(vld1q_f32(x + 4), vld1q_f32(h + 4));
  float32x4_t a2 = vmulq_f32(vld1q_f32(x + 8), vld1q_f32(h + 8));
  float32x4_t a3 = vmulq_f32(vld1q_f32(x + 12), vld1q_f32(h + 12));
  for (std::size_t i = 16; i < 64; i += 16) {
    a0 = vfmaq_f32(a0, vld1q_f32(x + i), vld1q_f32(h + i));
    a1 = vfmaq_f32(a1, vld1q_f32(x + i + 4), vld1q_f32(h + i + 4));
    a2 = vfmaq_f32(a2, vld1q_f32(x + i + 8), vld1q_f32(h + i + 8));
    a3 = vfmaq_f32(a3, vld1q_f32(x + i + 12), vld1q_f32(h + i + 12));
  }
  return vaddvq_f32(vaddq_f32(vaddq_f32(a0, a1), vaddq_f32(a2, a3)));
}
void dot_loop(const float* x, const float* bank, float* out, std::size_t samples) {
  for (std::size_t s = 0; s < samples; ++s) out[s] = dot64(x + (s % CHUNK), bank + (s % 16) * 64);
}
const char* const DOT_ISA = "neon";
#elif defined(__x86_64__)
__attribute__((target("avx2,fma"))) float dot64_avx2(const float* x, const float* h) {
  __m256 a0 = _mm256_mul_ps(_mm256_loadu_ps(x), _mm256_load_ps(h));
  __m256 a1 = _mm256_mul_ps(_mm256_loadu_ps(x + 8), _mm256_load_ps(h + 8));
  __m256 a2 = _mm256_mul_ps(_mm256_loadu_ps(x + 16), _mm256_load_ps(h + 16));
  __m256 a3 = _mm256_mul_ps(_mm256_loadu_ps(x + 24), _mm256_load_ps(h + 24));
  a0 = _mm256_fmadd_ps(_mm256_loadu_ps(x + 32), _mm256_load_ps(h + 32), a0);
  a1 = _mm256_fmadd_ps(_mm256_loadu_ps(x + 40), _mm256_load_ps(h + 40), a1);
  a2 = _mm256_fmadd_ps(_mm256_loadu_ps(x + 48), _mm256_load_ps(h + 48), a2);
  a3 = _mm256_fmadd_ps(_mm256_loadu_ps(x + 56), _mm256_load_ps(h + 56), a3);
  const __m256 sum = _mm256_add_ps(_mm256_add_ps(a0, a1), _mm256_add_ps(a2, a3));
  const __m128 quads = _mm_add_ps(_mm256_castps256_ps128(sum), _mm256_extractf128_ps(sum, 1));
  const __m128 pairs = _mm_add_ps(quads, _mm_movehl_ps(quads, quads));
  return _mm_cvtss_f32(_mm_add_ss(pairs, _mm_shuffle_ps(pairs, pairs, 1)));
}
__attribute__((target("avx2,fma"))) void dot_loop_avx2(const float* x, const float* bank, float* out,
                                                      std::size_t samples) {
  for (std::size_t s = 0; s < samples; ++s) out[s] = dot64_avx2(x + (s % CHUNK), bank + (s % 16) * 64);
}
float dot64_sse2(const float* x, const float* h) {
  __m128 a0 = _mm_setzero_ps();
  __m128 a1 = a0;
  __m128 a2 = a0;
  __m128 a3 = a0;
  for (std::size_t i = 0; i < 64; i += 16) {
    a0 = _mm_add_ps(a0, _mm_mul_ps(_mm_loadu_ps(x + i), _mm_load_ps(h + i)));
    a1 = _mm_add_ps(a1, _mm_mul_ps(_mm_loadu_ps(x + i + 4), _mm_load_ps(h + i + 4)));
    a2 = _mm_add_ps(a2, _mm_mul_ps(_mm_loadu_ps(x + i + 8), _mm_load_ps(h + i + 8)));
    a3 = _mm_add_ps(a3, _mm_mul_ps(_mm_loadu_ps(x + i + 12), _mm_load_ps(h + i + 12)));
  }
  const __m128 sum = _mm_add_ps(_mm_add_ps(a0, a1), _mm_add_ps(a2, a3));
  const __m128 pairs = _mm_add_ps(sum, _mm_movehl_ps(sum, sum));
  return _mm_cvtss_f32(_mm_add_ss(pairs, _mm_shuffle_ps(pairs, pairs, 1)));
}
void dot_loop_sse2(const float* x, const float* bank, float* out, std::size_t samples) {
  for (std::size_t s = 0; s < samples; ++s) out[s] = dot64_sse2(x + (s % CHUNK), bank + (s % 16) * 64);
}
bool has_avx2() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
}
const bool HAS_AVX2 = has_avx2();
void dot_loop(const float* x, const float* bank, float* out, std::size_t samples) {
  if (HAS_AVX2) {
    dot_loop_avx2(x, bank, out, samples);
  } else {
    dot_loop_sse2(x, bank, out, samples);
  }
}
const char* const DOT_ISA = HAS_AVX2 ? "avx2+fma" : "sse2";
#else
float dot64(const float* x, const float* h) {
  float acc[8] = {};
  for (std::size_t i = 0; i < 64; i += 8) {
    for (std::size_t k = 0; k < 8; ++k) acc[k] += x[i + k] * h[i + k];
  }
  return ((acc[0] + acc[1]) + (acc[2] + acc[3])) + ((acc[4] + acc[5]) + (acc[6] + acc[7]));
}
void dot_loop(const float* x, const float* bank, float* out, std::size_t samples) {
  for (std::size_t s = 0; s < samples; ++s) out[s] = dot64(x + (s % CHUNK), bank + (s % 16) * 64);
}
const char* const DOT_ISA = "scalar";
#endif

class DotLimit final : public Subject {
 public:
  explicit DotLimit(const Pair& p)
      : pair_(p), bank_(static_cast<float*>(std::aligned_alloc(64, 16 * 64 * sizeof(float)))) {
    std::mt19937 generator(3);
    std::uniform_real_distribution<float> uniform(-0.1F, 0.1F);
    for (std::size_t i = 0; i < 16 * 64; ++i) bank_.get()[i] = uniform(generator);
    const std::vector<float> values = noise(CHUNK + 64, 4);
    history_.assign(values.begin(), values.end());
  }
  // The input is not even read: the limit is the dot products alone.
  void process(const float* /*in*/, std::size_t frames, std::vector<float>& out) override {
    // The converter's output count of this call: the total after n frames
    // is ceil(n * out / in).
    const std::uint64_t before = (fed_ * pair_.out_rate + pair_.in_rate - 1) / pair_.in_rate;
    fed_ += frames;
    const std::uint64_t after = (fed_ * pair_.out_rate + pair_.in_rate - 1) / pair_.in_rate;
    const std::size_t samples = static_cast<std::size_t>(after - before) * pair_.channels;
    out.resize(samples);
    dot_loop(history_.data(), bank_.get(), out.data(), samples);
  }

 private:
  struct Free {
    void operator()(float* p) const { std::free(p); }
  };
  Pair pair_;
  std::unique_ptr<float, Free> bank_;
  std::vector<float> history_;
  std::uint64_t fed_ = 0;
};

using Factory = std::function<std::unique_ptr<Subject>(const Pair&)>;

struct Named {
  std::string name;
  Factory make;
  bool measure_latency;
};

struct Latency {
  double delay_ms;
  double held_ms;
};

// An impulse in steady state, fed in the benchmark's calls.
Latency measure_latency(const Factory& make, const Pair& p) {
  auto subject = make(p);
  constexpr std::size_t calls = 64;
  constexpr std::size_t impulse_at = 30 * CHUNK + 317;
  std::vector<float> input(calls * CHUNK * p.channels, 0.0F);
  for (std::size_t c = 0; c < p.channels; ++c) input[impulse_at * p.channels + c] = 1.0F;
  std::vector<float> out;
  std::vector<float> stream;  // channel 0
  std::vector<std::size_t> emitted;
  for (std::size_t call = 0; call < calls; ++call) {
    subject->process(input.data() + call * CHUNK * p.channels, CHUNK, out);
    for (std::size_t i = 0; i < out.size(); i += p.channels) stream.push_back(out[i]);
    emitted.push_back(stream.size());
  }
  std::size_t peak = 0;
  for (std::size_t i = 1; i + 1 < stream.size(); ++i) {
    if (std::abs(stream[i]) > std::abs(stream[peak])) peak = i;
  }
  double where = static_cast<double>(peak);
  if (peak > 0 && peak + 1 < stream.size()) {
    const double a = stream[peak - 1];
    const double b = stream[peak];
    const double c = stream[peak + 1];
    const double bend = a - 2.0 * b + c;
    if (bend != 0.0) where += 0.5 * (a - c) / bend;
  }
  const double delay_frames = where - static_cast<double>(impulse_at) * p.ratio();
  // Once running: past the first few calls and away from the impulse's own
  // calls, which do not matter for the count.
  double held_sum = 0.0;
  std::size_t held_calls = 0;
  for (std::size_t call = 8; call < calls; ++call) {
    const double due = static_cast<double>((call + 1) * CHUNK) * p.ratio() + delay_frames;
    held_sum += due - static_cast<double>(emitted[call]);
    ++held_calls;
  }
  const double ms_per_frame = 1000.0 / p.out_rate;
  return Latency{delay_frames * ms_per_frame, held_sum / static_cast<double>(held_calls) * ms_per_frame};
}

void run_subject(benchmark::State& state, const Named& subject, const Pair& p) {
  auto resampler = subject.make(p);
  const std::vector<float> input = noise(INPUT_CHUNKS * CHUNK * p.channels, 1);
  std::vector<float> out;
  out.reserve(Soxr::out_room(p) * p.channels);
  std::size_t chunk = 0;
  for (auto _ : state) {
    resampler->process(input.data() + chunk * CHUNK * p.channels, CHUNK, out);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
    chunk = (chunk + 1) % INPUT_CHUNKS;
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(CHUNK));
  if (subject.name == "tessaro") {
    // The resampler's kernels, table and history; the converter adds its
    // call buffers (under two chunks of input and one chunk of output).
    state.counters["mem_kB"] =
        static_cast<double>(SincResampler::create(p.ratio(), p.channels).value().memory_bytes()) / 1024.0;
  }
  if (subject.measure_latency) {
    const Latency latency = measure_latency(subject.make, p);
    state.counters["delay_ms"] = latency.delay_ms;
    state.counters["held_ms"] = latency.held_ms;
  }
}

// Ours and the limit in alternating batches of 16 calls on the same input
// (bench/alternating.hpp): the fraction of the limit to trust on a machine
// whose speed drifts between the separate runs above.
void run_against_limit(benchmark::State& state, const Pair& p) {
  Ours ours(p);
  DotLimit limit(p);
  const std::vector<float> input = noise(INPUT_CHUNKS * CHUNK * p.channels, 1);
  std::vector<float> out;
  out.reserve(Soxr::out_room(p) * p.channels);
  const auto calls = [&](Subject& subject) {
    std::size_t chunk = 0;
    return [&subject, &input, &out, &p, chunk]() mutable {
      subject.process(input.data() + chunk * CHUNK * p.channels, CHUNK, out);
      benchmark::DoNotOptimize(out.data());
      benchmark::ClobberMemory();
      chunk = (chunk + 1) % INPUT_CHUNKS;
    };
  };
  const bench::Alternated result = bench::alternate(state, 16, calls(ours), calls(limit));
  state.counters["ours_fps"] = static_cast<double>(CHUNK) * 1e9 / result.first_ns;
  state.counters["limit_fps"] = static_cast<double>(CHUNK) * 1e9 / result.second_ns;
  state.counters["of_limit"] = 1.0 / result.ratio;
}

}  // namespace

int main(int argc, char** argv) {
  const Pair pairs[] = {
      {48000, 16000, 1}, {48000, 16000, 2}, {48000, 44100, 1}, {48000, 44100, 2},
      {44100, 48000, 1}, {44100, 48000, 2}, {16000, 48000, 1}, {16000, 48000, 2},
  };
  const Named subjects[] = {
      {"tessaro", [](const Pair& p) { return std::make_unique<Ours>(p); }, true},
      {"dot_limit", [](const Pair& p) { return std::make_unique<DotLimit>(p); }, false},
      {"soxr_hq", [](const Pair& p) { return std::make_unique<Soxr>(p, SOXR_HQ); }, true},
      {"soxr_vhq", [](const Pair& p) { return std::make_unique<Soxr>(p, SOXR_VHQ); }, true},
      {"src_sinc_medium", [](const Pair& p) { return std::make_unique<Src>(p, SRC_SINC_MEDIUM_QUALITY); }, true},
      {"src_sinc_fastest", [](const Pair& p) { return std::make_unique<Src>(p, SRC_SINC_FASTEST); }, true},
      {"speex_q5", [](const Pair& p) { return std::make_unique<Speex>(p, 5); }, true},
      {"speex_q10", [](const Pair& p) { return std::make_unique<Speex>(p, 10); }, true},
  };
  for (const Pair& p : pairs) {
    for (const Named& subject : subjects) {
      benchmark::RegisterBenchmark(("BM_Resample/" + p.name() + "/" + subject.name).c_str(),
                                   [subject, p](benchmark::State& state) { run_subject(state, subject, p); });
    }
    benchmark::RegisterBenchmark(("BM_Resample/" + p.name() + "/tessaro_against_dot_limit").c_str(),
                                 [p](benchmark::State& state) { run_against_limit(state, p); });
  }
  benchmark::AddCustomContext("tessaro_fir", SincResampler::create(0.5, 1).value().kernel_name());
  benchmark::AddCustomContext("dot_limit_isa", DOT_ISA);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
