// The real-time path. process_callback on a 480-frame stereo buffer with two
// gain processors and two routes (both rings drained after every callback,
// as their sinks would), next to a bare loop doing the same arithmetic and
// copies without the engine: the two gains in place, each route's copy into
// a ring-sized array in at most two pieces, and each copy back out. Then the
// pieces the callback is made of: LatencyHistogram::record, the monotonic
// clock it and the timings read, and one ring write plus read.
//
// bench/run prints the medians and the callback's ratio to the bare loop.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "alternating.hpp"
#include "engine/controller.hpp"
#include "engine/ring.hpp"
#include "gain_node.hpp"
#include "metrics.hpp"

namespace {

constexpr std::size_t FRAMES = 480;
constexpr std::size_t VALUES = FRAMES * 2;
constexpr std::size_t RING_CAPACITY = 4096;
// Their product is one, so the buffer neither grows nor decays.
constexpr float GAIN_A = 0.5F;
constexpr float GAIN_B = 2.0F;

std::vector<float> ramp() {
  std::vector<float> out(VALUES);
  for (std::size_t i = 0; i < VALUES; ++i) out[i] = static_cast<float>(i % 200) * 0.004F - 0.4F;
  return out;
}

void items(benchmark::State& state, std::size_t per_iteration) {
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(per_iteration));
}

// A stream with two gains and two routes, both rings drained after every
// callback as their sinks would.
struct CallbackRig {
  core_engine::engine::AudioEngineController controller{32, RING_CAPACITY};
  core_engine::engine::RealTimePipeline pipeline = controller.create_stream("s", 32, 16).value();
  core_engine::engine::RouteConsumer one;
  core_engine::engine::RouteConsumer two;
  std::vector<float> buffer = ramp();
  std::vector<float> sink = std::vector<float>(VALUES);

  CallbackRig() {
    (void)controller.add_processor("s", std::make_unique<core_engine::processor::GainProcessorNode>("a", GAIN_A));
    (void)controller.add_processor("s", std::make_unique<core_engine::processor::GainProcessorNode>("b", GAIN_B));
    (void)controller.route("s", "one");
    (void)controller.route("s", "two");
    one = controller.take_output_consumer("one").value();
    two = controller.take_output_consumer("two").value();
    run();  // applies the commands
  }

  void run() {
    pipeline.process_callback(buffer);
    benchmark::DoNotOptimize(one.read(sink));
    benchmark::DoNotOptimize(two.read(sink));
    benchmark::ClobberMemory();
  }

  bool overflowed() { return controller.get_stats().at("s").dropped_frames != 0; }
};

// A ring without the engine: a plain array and a free-running position.
struct BareRing {
  std::array<float, RING_CAPACITY> data{};
  std::size_t write_pos = 0;
  std::size_t read_pos = 0;

  void write(const float* values, std::size_t count) {
    const std::size_t start = write_pos % RING_CAPACITY;
    const std::size_t first = std::min(count, RING_CAPACITY - start);
    std::memcpy(data.data() + start, values, first * sizeof(float));
    std::memcpy(data.data(), values + first, (count - first) * sizeof(float));
    write_pos += count;
  }
  void read(float* out, std::size_t count) {
    const std::size_t start = read_pos % RING_CAPACITY;
    const std::size_t first = std::min(count, RING_CAPACITY - start);
    std::memcpy(out, data.data() + start, first * sizeof(float));
    std::memcpy(out + first, data.data(), (count - first) * sizeof(float));
    read_pos += count;
  }
};

// The same arithmetic and copies with no engine around them.
struct BareRig {
  std::vector<float> buffer = ramp();
  std::vector<float> sink = std::vector<float>(VALUES);
  std::unique_ptr<std::array<BareRing, 2>> rings = std::make_unique<std::array<BareRing, 2>>();
  float gains[2] = {GAIN_A, GAIN_B};

  void run() {
    // Opaque gains, as behind the processors' virtual calls.
    benchmark::DoNotOptimize(gains);
    for (const float gain : gains) {
      for (float& value : buffer) value *= gain;
    }
    for (BareRing& ring : *rings) ring.write(buffer.data(), VALUES);
    for (BareRing& ring : *rings) {
      ring.read(sink.data(), VALUES);
      benchmark::DoNotOptimize(sink.data());
    }
    benchmark::ClobberMemory();
  }
};

void BM_ProcessCallback(benchmark::State& state) {
  CallbackRig rig;
  for (auto _ : state) rig.run();
  if (rig.overflowed()) state.SkipWithError("a ring overflowed");
  items(state, FRAMES);
}
BENCHMARK(BM_ProcessCallback);

void BM_BareLoop(benchmark::State& state) {
  BareRig rig;
  for (auto _ : state) rig.run();
  items(state, FRAMES);
}
BENCHMARK(BM_BareLoop);

// The two side by side in alternating batches of 200 (bench/alternating.hpp).
void BM_CallbackAgainstBareLoop(benchmark::State& state) {
  CallbackRig callback;
  BareRig bare;
  const bench::Alternated result = bench::alternate(state, 200, [&] { callback.run(); }, [&] { bare.run(); });
  if (callback.overflowed()) state.SkipWithError("a ring overflowed");
  state.counters["callback_ns"] = result.first_ns;
  state.counters["bare_ns"] = result.second_ns;
  state.counters["ratio"] = result.ratio;
}
BENCHMARK(BM_CallbackAgainstBareLoop);

void BM_HistogramRecord(benchmark::State& state) {
  core_engine::metrics::LatencyHistogram histogram;
  std::uint32_t sample = 0;
  for (auto _ : state) {
    histogram.record(sample);
    sample = (sample + 7) & 1023;
  }
  items(state, 1);
}
BENCHMARK(BM_HistogramRecord);

// The clock read that record, and each timing of the callback, makes.
void BM_ClockNow(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(core_engine::metrics::Clock::now());
  }
  items(state, 1);
}
BENCHMARK(BM_ClockNow);

// One callback's worth of values written to a ring and read back.
void BM_RingWriteRead(benchmark::State& state) {
  auto [producer, consumer] = core_engine::engine::make_route_ring(RING_CAPACITY);
  const std::vector<float> values = ramp();
  std::vector<float> out(VALUES);
  for (auto _ : state) {
    benchmark::DoNotOptimize(producer.write(values));
    benchmark::DoNotOptimize(consumer.read(out));
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(VALUES * sizeof(float)));
  items(state, VALUES);
}
BENCHMARK(BM_RingWriteRead);

// The same two copies with nothing around them.
void BM_BareRingWriteRead(benchmark::State& state) {
  auto ring = std::make_unique<BareRing>();
  const std::vector<float> values = ramp();
  std::vector<float> out(VALUES);
  for (auto _ : state) {
    ring->write(values.data(), VALUES);
    ring->read(out.data(), VALUES);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(VALUES * sizeof(float)));
  items(state, VALUES);
}
BENCHMARK(BM_BareRingWriteRead);

}  // namespace
