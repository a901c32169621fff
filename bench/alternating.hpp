// Two pieces of work timed in alternating batches inside one benchmark, so
// that both see the same machine. On a shared virtual machine the speed of a
// core drifts by tens of percent between runs seconds apart, which separate
// benchmarks turn into noise in their ratio; batches a fraction of a
// millisecond apart drift together.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <vector>

namespace bench {

// Medians over the batch pairs: each side's time per call, and the ratio of
// the two (first over second) within each pair.
struct Alternated {
  double first_ns = 0;
  double second_ns = 0;
  double ratio = 0;
};

inline double median(std::vector<double> values) {
  if (values.empty()) return 0;
  const auto middle = values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2);
  std::nth_element(values.begin(), middle, values.end());
  return *middle;
}

// One batch of `batch` calls of each per benchmark iteration.
template <typename First, typename Second>
Alternated alternate(benchmark::State& state, int batch, First&& first, Second&& second) {
  const auto batch_ns = [batch](auto& work) {
    const auto started = std::chrono::steady_clock::now();
    for (int i = 0; i < batch; ++i) work();
    return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - started).count() / batch;
  };
  std::vector<double> first_ns;
  std::vector<double> second_ns;
  std::vector<double> ratios;
  for (auto _ : state) {
    first_ns.push_back(batch_ns(first));
    second_ns.push_back(batch_ns(second));
    ratios.push_back(first_ns.back() / second_ns.back());
  }
  return Alternated{median(first_ns), median(second_ns), median(ratios)};
}

}  // namespace bench
