// What the machine itself allows, measured beside the end-to-end benchmark so
// that its figures have a baseline from the same run:
//
//   machine_probe wake SECONDS
//       one bare thread waking every 10 ms on absolute deadlines, as a device
//       thread does; prints how late it woke (p50, p99, max in µs).
//   machine_probe idle-poll THREADS SECONDS
//       THREADS bare threads doing nothing but a 200 us sleep in a loop, the
//       way sink threads idled before they slept on their rings; prints the
//       process's CPU time as a fraction of one core.
//   machine_probe idle-wait THREADS SECONDS
//       THREADS bare threads idling as sink threads do now: waiting on an
//       event count that nobody notifies, SINK_IDLE_WAIT at a time; the same
//       output.
//
// Output is one line of JSON.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string_view>
#include <thread>
#include <vector>

#include "outputs/idle.hpp"

namespace {

using Clock = std::chrono::steady_clock;

double process_cpu_seconds() {
  timespec cpu{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &cpu);
  return static_cast<double>(cpu.tv_sec) + static_cast<double>(cpu.tv_nsec) / 1e9;
}

int wake(double seconds) {
  constexpr auto PERIOD = std::chrono::milliseconds(10);
  std::vector<double> late_us;
  const auto end = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  auto next = Clock::now();
  while (next < end) {
    next += PERIOD;
    std::this_thread::sleep_until(next);
    late_us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - next).count());
  }
  if (late_us.empty()) {
    std::fprintf(stderr, "machine_probe: wake needs at least 0.01 seconds\n");
    return 2;
  }
  std::sort(late_us.begin(), late_us.end());
  const auto at = [&](double q) { return late_us[static_cast<std::size_t>(q * static_cast<double>(late_us.size() - 1))]; };
  std::printf("{\"wakes\": %zu, \"p50_us\": %.1f, \"p99_us\": %.1f, \"max_us\": %.1f}\n", late_us.size(), at(0.5),
              at(0.99), late_us.back());
  return 0;
}

// Runs `threads` threads doing `idle(signal)` until the time is up.
template <typename Idle>
int idle_cost(int threads, double seconds, Idle idle) {
  core_engine::outputs::SinkSignal signal;
  std::vector<std::thread> pollers;
  const double cpu0 = process_cpu_seconds();
  const auto wall0 = Clock::now();
  for (int i = 0; i < threads; ++i) {
    pollers.emplace_back([&signal, idle] {
      while (!signal.stop_requested()) idle(signal);
    });
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  signal.request_stop();
  for (auto& poller : pollers) poller.join();
  const double wall = std::chrono::duration<double>(Clock::now() - wall0).count();
  std::printf("{\"threads\": %d, \"cpu_fraction\": %.4f}\n", threads, (process_cpu_seconds() - cpu0) / wall);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string_view mode = argc > 1 ? argv[1] : "";
  if (mode == "wake" && argc == 3) return wake(std::atof(argv[2]));
  if (mode == "idle-poll" && argc == 4) {
    return idle_cost(std::atoi(argv[2]), std::atof(argv[3]), [](core_engine::outputs::SinkSignal& /*signal*/) {
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    });
  }
  if (mode == "idle-wait" && argc == 4) {
    return idle_cost(std::atoi(argv[2]), std::atof(argv[3]),
                     [](core_engine::outputs::SinkSignal& signal) { signal.idle([] { return false; }); });
  }
  std::fprintf(stderr, "usage: machine_probe wake SECONDS | idle-poll THREADS SECONDS | idle-wait THREADS SECONDS\n");
  return 2;
}
