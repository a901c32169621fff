// LatencyHistogram over random samples and injected times: every snapshot
// must count exactly the samples of the last 60 one-second slots that no
// later sample has reused, bucket them by their power of two, report their
// maximum and the last sample, and give percentiles in order that sit at the
// right bucket. Also duration_us over any duration.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <limits>
#include <vector>

#include "check.hpp"
#include "metrics.hpp"

namespace {

namespace metrics = core_engine::metrics;
using std::chrono::nanoseconds;

constexpr std::int64_t NS_PER_SECOND = 1'000'000'000;
// Instants stay within this many nanoseconds of zero, so differences of two
// never overflow.
constexpr std::int64_t TIME_BOUND = std::int64_t{1} << 61;
constexpr std::size_t MAX_OPERATIONS = 400;

struct Sample {
  std::uint64_t second;
  std::uint32_t value_us;
};

std::uint64_t second_of(std::int64_t now_ns, std::int64_t start_ns) {
  return now_ns <= start_ns ? 0 : static_cast<std::uint64_t>((now_ns - start_ns) / NS_PER_SECOND);
}

// 0 for 0 and 1 µs, else the smallest i with 2^i >= v, at most 23.
std::size_t expected_bucket(std::uint32_t value_us) {
  std::size_t i = 0;
  while (i < metrics::BUCKET_COUNT - 1 && (std::uint64_t{1} << i) < value_us) ++i;
  return i;
}

std::uint32_t pick_value(FuzzedDataProvider& in) {
  switch (in.ConsumeIntegralInRange(0, 4)) {
    case 0:
      return in.ConsumeIntegralInRange<std::uint32_t>(0, 2000);
    case 1: {  // next to a bucket bound
      const auto power = in.ConsumeIntegralInRange<unsigned>(0, 31);
      return (std::uint32_t{1} << power) + in.ConsumeIntegralInRange<std::uint32_t>(0, 2) - 1;
    }
    case 2:
      return metrics::MAX_US;
    default:
      return in.ConsumeIntegral<std::uint32_t>();
  }
}

// A step of the clock: mostly forward by under a few seconds, sometimes past
// the window, sometimes back.
std::int64_t pick_step(FuzzedDataProvider& in) {
  switch (in.ConsumeIntegralInRange(0, 7)) {
    case 0:
      return in.ConsumeIntegralInRange<std::int64_t>(0, 200) * NS_PER_SECOND;
    case 1:
      return -in.ConsumeIntegralInRange<std::int64_t>(0, 3 * NS_PER_SECOND);
    case 2:
      return in.ConsumeIntegralInRange<std::int64_t>(0, 10) * NS_PER_SECOND - 1 + in.ConsumeIntegralInRange(0, 2);
    case 3:
      return in.ConsumeIntegralInRange<std::int64_t>(-TIME_BOUND / 4, TIME_BOUND / 4);
    default:
      return in.ConsumeIntegralInRange<std::int64_t>(0, 3 * NS_PER_SECOND);
  }
}

std::int64_t clamp_time(std::int64_t t) { return std::clamp(t, -TIME_BOUND, TIME_BOUND); }

class Model {
 public:
  explicit Model(std::int64_t start_ns) : start_ns_(start_ns) {}

  void record(std::uint32_t value_us, std::int64_t now_ns) {
    samples_.push_back({second_of(now_ns, start_ns_), value_us});
    last_us_ = value_us;
  }

  void check(const metrics::LatencyHistogramSnapshot& snap, std::int64_t now_ns) const {
    const std::uint64_t current = second_of(now_ns, start_ns_);
    const std::uint64_t lower = current >= metrics::WINDOW_SECONDS - 1 ? current - (metrics::WINDOW_SECONDS - 1) : 0;
    std::vector<std::uint32_t> values;
    std::array<std::uint64_t, metrics::BUCKET_COUNT> buckets{};
    for (std::size_t i = 0; i < samples_.size(); ++i) {
      const Sample& s = samples_[i];
      if (s.second < lower || s.second > current || reused_later(i)) continue;
      values.push_back(s.value_us);
      ++buckets[expected_bucket(s.value_us)];
    }
    std::sort(values.begin(), values.end());
    FUZZ_CHECK(snap.count == values.size(), "count %llu, expected %zu (second %llu)",
               static_cast<unsigned long long>(snap.count), values.size(), static_cast<unsigned long long>(current));
    FUZZ_CHECK(snap.buckets == buckets, "bucket counts differ");
    FUZZ_CHECK(snap.bucket_bounds_us == metrics::BUCKET_BOUNDS_US, "bucket bounds differ");
    FUZZ_CHECK(snap.max_us == (values.empty() ? 0 : values.back()), "max %u, expected %u", snap.max_us,
               values.empty() ? 0 : values.back());
    FUZZ_CHECK(snap.last_us == last_us_, "last %u, expected %u", snap.last_us, last_us_);
    FUZZ_CHECK(snap.p50_us <= snap.p90_us && snap.p90_us <= snap.p95_us && snap.p95_us <= snap.p99_us,
               "percentiles out of order: %u %u %u %u", snap.p50_us, snap.p90_us, snap.p95_us, snap.p99_us);
    check_percentile(snap.p50_us, values, 50);
    check_percentile(snap.p90_us, values, 90);
    check_percentile(snap.p95_us, values, 95);
    check_percentile(snap.p99_us, values, 99);
  }

 private:
  // A slot holds one second: a later sample of another second that maps to
  // the same slot has cleared this one.
  bool reused_later(std::size_t index) const {
    const std::uint64_t second = samples_[index].second;
    for (std::size_t j = index + 1; j < samples_.size(); ++j) {
      const std::uint64_t other = samples_[j].second;
      if (other != second && other % metrics::WINDOW_SECONDS == second % metrics::WINDOW_SECONDS) return true;
    }
    return false;
  }

  // The bound of the bucket holding the k-th smallest sample, k = ceil(count
  // * percent / 100); when that product is whole, a rounding of the quantile
  // may take the next sample instead.
  static void check_percentile(std::uint32_t reported, const std::vector<std::uint32_t>& sorted, unsigned percent) {
    if (sorted.empty()) {
      FUZZ_CHECK(reported == 0, "p%u of nothing is %u", percent, reported);
      return;
    }
    const std::uint64_t product = sorted.size() * std::uint64_t{percent};
    const std::size_t k = std::max<std::size_t>((product + 99) / 100, 1);
    const auto bound_at = [&](std::size_t rank) {
      return metrics::BUCKET_BOUNDS_US[expected_bucket(sorted[std::min(rank, sorted.size()) - 1])];
    };
    const bool whole = product % 100 == 0;
    FUZZ_CHECK(reported == bound_at(k) || (whole && reported == bound_at(k + 1)),
               "p%u is %u, expected %u (%zu samples)", percent, reported, bound_at(k), sorted.size());
  }

  std::int64_t start_ns_;
  std::vector<Sample> samples_;
  std::uint32_t last_us_ = 0;
};

void check_duration(std::int64_t ns) {
  const std::uint32_t us = metrics::duration_us(nanoseconds(ns));
  const std::int64_t whole = ns / 1000;
  const std::uint32_t expected =
      ns <= 0 ? 0 : (whole >= std::int64_t{metrics::MAX_US} ? metrics::MAX_US : static_cast<std::uint32_t>(whole));
  FUZZ_CHECK(us == expected, "duration_us(%lld ns) = %u, expected %u", static_cast<long long>(ns), us, expected);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  const std::int64_t start_ns = in.ConsumeIntegralInRange<std::int64_t>(-TIME_BOUND / 2, TIME_BOUND / 2);
  metrics::LatencyHistogram histogram{metrics::Instant(nanoseconds(start_ns))};
  Model model(start_ns);
  // Sometimes the first samples come before the start.
  std::int64_t now_ns = start_ns - (in.ConsumeIntegralInRange(0, 3) == 0 ? in.ConsumeIntegralInRange<std::int64_t>(0, 5 * NS_PER_SECOND) : 0);

  for (std::size_t op = 0; op < MAX_OPERATIONS && in.remaining_bytes() > 0; ++op) {
    switch (in.ConsumeIntegralInRange(0, 7)) {
      case 0: {  // a snapshot taken at some other time than the writer's
        const std::int64_t at = clamp_time(now_ns + pick_step(in) - 60 * NS_PER_SECOND);
        model.check(histogram.snapshot(metrics::Instant(nanoseconds(at))), at);
        break;
      }
      case 1:
        model.check(histogram.snapshot(metrics::Instant(nanoseconds(now_ns))), now_ns);
        break;
      case 2:
        check_duration(in.ConsumeIntegral<std::int64_t>());
        break;
      default: {
        now_ns = clamp_time(now_ns + pick_step(in));
        const std::uint32_t value = pick_value(in);
        FUZZ_CHECK(metrics::bucket_index(value) == expected_bucket(value), "bucket of %u", value);
        histogram.record(value, metrics::Instant(nanoseconds(now_ns)));
        model.record(value, now_ns);
        break;
      }
    }
  }
  model.check(histogram.snapshot(metrics::Instant(nanoseconds(now_ns))), now_ns);
  return 0;
}
