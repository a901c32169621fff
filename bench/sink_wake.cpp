// How soon a sink reads a buffer that lands in its route ring, against the
// way sinks used to wait, in one run:
//
//   sink_wake SECONDS
//
// A producer thread writes one 10 ms buffer (480 stereo frames) into a route
// ring every 10 ms on absolute deadlines, as a device thread does. The delay
// of a buffer runs from just before its write to the moment it is read:
//
//   sink  the ASR sink at the master format with 480-frame chunks (one chunk
//         per buffer, nothing to convert): read = on_chunk entered;
//   poll  a bare thread that drains the ring and sleeps 200 us after a pass
//         that found nothing: the sinks' wait before they slept on the ring.
//
// The two alternate in eight segments of SECONDS/8 each, so that the drift of
// a shared machine falls on both. Beside each, the process's CPU time per
// second (the producer's share is the same in both). Output: one JSON line.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <span>
#include <thread>
#include <utility>
#include <vector>

#include "engine/ring.hpp"
#include "format.hpp"
#include "outputs/asr_sink.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using core_engine::engine::make_route_ring;
using core_engine::engine::RouteConsumer;
using core_engine::engine::RouteProducer;
namespace asr = core_engine::outputs::asr_sink;

constexpr std::size_t FRAMES = 480;
constexpr std::size_t VALUES = FRAMES * 2;
constexpr auto PERIOD = std::chrono::milliseconds(10);
constexpr auto OLD_IDLE_SLEEP = std::chrono::microseconds(200);
constexpr int SEGMENTS = 8;

double process_cpu_seconds() {
  timespec cpu{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &cpu);
  return static_cast<double>(cpu.tv_sec) + static_cast<double>(cpu.tv_nsec) / 1e9;
}

// Read instants, one per buffer, written by whichever thread reads.
struct Reads {
  explicit Reads(std::size_t capacity) : at(capacity) {}
  void record() {
    const std::size_t n = count.load(std::memory_order_relaxed);
    if (n < at.size()) at[n] = Clock::now();
    count.store(n + 1, std::memory_order_release);
  }
  std::vector<Clock::time_point> at;
  std::atomic<std::size_t> count{0};
};

class RecordingCallback final : public asr::AsrSinkCallback {
 public:
  explicit RecordingCallback(Reads& reads) : reads_(reads) {}
  bool on_chunk(const asr::AsrChunk& /*chunk*/) override {
    reads_.record();
    return true;
  }

 private:
  Reads& reads_;
};

// Writes `buffers` buffers on 10 ms deadlines; the write instants.
std::vector<Clock::time_point> produce(RouteProducer& producer, std::size_t buffers) {
  std::vector<float> block(VALUES, 0.25F);
  std::vector<Clock::time_point> written(buffers);
  auto next = Clock::now() + PERIOD;
  for (std::size_t i = 0; i < buffers; ++i) {
    std::this_thread::sleep_until(next);
    next += PERIOD;
    written[i] = Clock::now();
    if (producer.write(block) != VALUES) {
      std::fprintf(stderr, "sink_wake: the ring overflowed\n");
      std::exit(1);
    }
  }
  return written;
}

struct Segment {
  std::vector<double> delays_us;
  double cpu_seconds = 0;
  double wall_seconds = 0;
};

void wait_for(const Reads& reads, std::size_t count) {
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  while (reads.count.load(std::memory_order_acquire) < count && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// Once the reader has settled: writes `buffers` buffers, waits until they
// are read, and gives each one's delay with the CPU and wall time it took.
Segment measure(RouteProducer& producer, const Reads& reads, std::size_t buffers) {
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const double cpu = process_cpu_seconds();
  const auto wall0 = Clock::now();
  const auto written = produce(producer, buffers);
  wait_for(reads, buffers);
  Segment segment;
  segment.cpu_seconds = process_cpu_seconds() - cpu;
  segment.wall_seconds = std::chrono::duration<double>(Clock::now() - wall0).count();
  const std::size_t n = std::min(written.size(), reads.count.load(std::memory_order_acquire));
  for (std::size_t i = 0; i < n; ++i) {
    segment.delays_us.push_back(std::chrono::duration<double, std::micro>(reads.at[i] - written[i]).count());
  }
  return segment;
}

Segment run_sink(std::size_t buffers) {
  auto [producer, consumer] = make_route_ring(4096);
  Reads reads(buffers);
  const asr::AsrSinkConfig config{.chunk_frames = FRAMES,
                                  .sample_rate = 48000,
                                  .channels = 2,
                                  .sample_format = core_engine::format::SampleFormat::F32};
  std::vector<asr::AsrSinkInput> inputs;
  inputs.push_back(asr::AsrSinkInput{"bench", std::move(consumer)});
  auto sink = asr::AsrSink::try_spawn(std::move(inputs), config, std::make_unique<RecordingCallback>(reads));
  if (!sink.ok()) {
    std::fprintf(stderr, "sink_wake: %s\n", sink.error().error.message().c_str());
    std::exit(1);
  }
  Segment segment = measure(producer, reads, buffers);
  (void)sink.value().stop();
  return segment;
}

Segment run_poll(std::size_t buffers) {
  auto [producer, consumer] = make_route_ring(4096);
  Reads reads(buffers);
  std::atomic<bool> stop{false};
  std::thread reader([&reads, &stop, consumer = std::move(consumer)]() mutable {
    std::vector<float> out(VALUES);
    std::size_t held = 0;
    while (!stop.load(std::memory_order_acquire)) {
      const std::size_t got = consumer.read(std::span<float>(out).subspan(held));
      held += got;
      if (held == VALUES) {
        reads.record();
        held = 0;
      }
      if (got == 0) std::this_thread::sleep_for(OLD_IDLE_SLEEP);
    }
  });
  Segment segment = measure(producer, reads, buffers);
  stop = true;
  reader.join();
  return segment;
}

struct Summary {
  double p50 = 0, p99 = 0, max = 0, cpu_fraction = 0;
  std::size_t buffers = 0;
};

Summary summarise(const std::vector<Segment>& segments) {
  std::vector<double> all;
  double cpu = 0, wall = 0;
  for (const Segment& s : segments) {
    all.insert(all.end(), s.delays_us.begin(), s.delays_us.end());
    cpu += s.cpu_seconds;
    wall += s.wall_seconds;
  }
  Summary out;
  if (all.empty()) return out;
  std::sort(all.begin(), all.end());
  const auto at = [&](double q) { return all[static_cast<std::size_t>(q * static_cast<double>(all.size() - 1))]; };
  out.p50 = at(0.5);
  out.p99 = at(0.99);
  out.max = all.back();
  out.cpu_fraction = wall > 0 ? cpu / wall : 0;
  out.buffers = all.size();
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc == 2 ? std::atof(argv[1]) : 0;
  if (seconds <= 0) {
    std::fprintf(stderr, "usage: sink_wake SECONDS\n");
    return 2;
  }
  const auto buffers = std::max<std::size_t>(static_cast<std::size_t>(seconds / SEGMENTS / 0.01), 10);
  std::vector<Segment> sink, poll;
  for (int i = 0; i < SEGMENTS / 2; ++i) {
    sink.push_back(run_sink(buffers));
    poll.push_back(run_poll(buffers));
  }
  const Summary s = summarise(sink);
  const Summary p = summarise(poll);
  std::printf(
      "{\"sink\": {\"buffers\": %zu, \"p50_us\": %.1f, \"p99_us\": %.1f, \"max_us\": %.1f, \"cpu_fraction\": %.4f}, "
      "\"poll\": {\"buffers\": %zu, \"p50_us\": %.1f, \"p99_us\": %.1f, \"max_us\": %.1f, \"cpu_fraction\": %.4f}}\n",
      s.buffers, s.p50, s.p99, s.max, s.cpu_fraction, p.buffers, p.p50, p.p99, p.max, p.cpu_fraction);
  return 0;
}
