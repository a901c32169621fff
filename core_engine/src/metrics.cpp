/*
 * Turns measured durations into microsecond samples and keeps them in a ring of per-second
 * log-scale histograms, so another thread can ask for recent percentiles. The audio thread calls
 * duration_us and record; a reader calls snapshot, which sums every slot inside the window and
 * walks the summed buckets. All fields are relaxed atomics, so a snapshot may catch a slot
 * mid-update, and percentile tolerates a count larger than its bucket sum.
 */
#include "metrics.hpp"

#include <algorithm>
#include <bit>
#include <cmath>

namespace core_engine::metrics {

namespace {

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  const std::uint64_t sum = a + b;
  return sum < a ? std::numeric_limits<std::uint64_t>::max() : sum;
}

// Returns the bound of the first bucket whose running total reaches ceil(count × q); with count 10
// and q 0.9, that is the bucket holding the ninth-smallest sample.
std::uint32_t percentile(const std::array<std::uint64_t, BUCKET_COUNT>& buckets, std::uint64_t count,
                         double q) {
  const double wanted = std::ceil(static_cast<double>(count) * q);
  // Casting a double at or above 2^64 is undefined, so saturate first.
  std::uint64_t target = wanted >= 18446744073709551616.0 ? std::numeric_limits<std::uint64_t>::max()
                                                          : static_cast<std::uint64_t>(wanted);
  // A tiny q would otherwise ask for the zeroth sample, which even an empty first bucket
  // satisfies.
  if (target < 1) target = 1;
  std::uint64_t running = 0;
  for (std::size_t i = 0; i < BUCKET_COUNT; ++i) {
    running = saturating_add(running, buckets[i]);
    if (running >= target) return BUCKET_BOUNDS_US[i];
  }
  // A racing snapshot can see a count larger than the bucket sum.
  return BUCKET_BOUNDS_US[BUCKET_COUNT - 1];
}

}  // namespace

std::uint32_t duration_us(Clock::duration elapsed) TESSARO_NONBLOCKING {
  // Zero or negative durations give 0 instead of wrapping in the unsigned cast below.
  if (elapsed.count() <= 0) return 0;
  // Whole seconds times a million plus the rest's nanoseconds over a thousand
  // is the nanosecond count over a thousand, truncated: one division.
  const auto nanos = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count());
  const std::uint64_t us = nanos / 1000ULL;
  return us > MAX_US ? MAX_US : static_cast<std::uint32_t>(us);
}

std::uint32_t elapsed_us(Instant since) { return duration_us(Clock::now() - since); }

std::size_t bucket_index(std::uint32_t sample_us) TESSARO_NONBLOCKING {
  // Bucket i holds samples from 2^(i-1)+1 to 2^i microseconds: for 5, the value 4 has 29 leading
  // zeros, so 32-29 picks bucket 3 (5 to 8). Samples 0 and 1 share bucket 0, and anything past the
  // last bucket lands in it.
  if (sample_us <= 1) return 0;
  const auto index = static_cast<std::size_t>(32 - std::countl_zero(sample_us - 1));
  return index < BUCKET_COUNT - 1 ? index : BUCKET_COUNT - 1;
}

std::uint64_t LatencyHistogram::second_of(Instant now) const TESSARO_NONBLOCKING {
  // Instants before the histogram's start count as second zero instead of underflowing.
  if (now <= start_) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(now - start_).count());
}

void LatencyHistogram::record(std::uint32_t sample_us, Instant now) TESSARO_NONBLOCKING {
  last_us_.store(sample_us, std::memory_order_relaxed);
  const std::uint64_t second = second_of(now);
  // Slots are reused every WINDOW_SECONDS seconds, so a slot still stamped with an older second is
  // cleared and restamped before this sample goes in.
  LatencySlot& slot = slots_[second % WINDOW_SECONDS];
  if (slot.second.load(std::memory_order_relaxed) != second) {
    for (auto& bucket : slot.buckets) bucket.store(0, std::memory_order_relaxed);
    slot.max.store(0, std::memory_order_relaxed);
    slot.count.store(0, std::memory_order_relaxed);
    slot.second.store(second, std::memory_order_relaxed);
  }
  // There is one writer at a time, so a relaxed load and store make the
  // increments and the maximum: no update can come in between, readers still
  // see only whole values, and the writer is spared three read-modify-write
  // operations (calls into the atomics helpers on AArch64).
  std::atomic<std::uint64_t>& bucket = slot.buckets[bucket_index(sample_us)];
  bucket.store(bucket.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  if (sample_us > slot.max.load(std::memory_order_relaxed)) {
    slot.max.store(sample_us, std::memory_order_relaxed);
  }
  slot.count.store(slot.count.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
}

LatencyHistogramSnapshot LatencyHistogram::snapshot(Instant now) const {
  LatencyHistogramSnapshot result;
  const std::uint64_t current = second_of(now);
  // The window is the current second and the WINDOW_SECONDS-1 before it, clamped at zero during
  // the first seconds so the subtraction cannot wrap.
  const std::uint64_t lower = current >= WINDOW_SECONDS - 1 ? current - (WINDOW_SECONDS - 1) : 0;
  for (const LatencySlot& slot : slots_) {
    const std::uint64_t second = slot.second.load(std::memory_order_relaxed);
    // Skips slots never used, slots left from an earlier lap of the ring, and slots stamped by a
    // writer whose clock is already past `now`.
    if (second == UNUSED_SECOND || second < lower || second > current) continue;
    for (std::size_t i = 0; i < BUCKET_COUNT; ++i) {
      result.buckets[i] = saturating_add(result.buckets[i], slot.buckets[i].load(std::memory_order_relaxed));
    }
    result.count = saturating_add(result.count, slot.count.load(std::memory_order_relaxed));
    const std::uint32_t slot_max = slot.max.load(std::memory_order_relaxed);
    if (slot_max > result.max_us) result.max_us = slot_max;
  }
  result.last_us = last_us_.load(std::memory_order_relaxed);
  // With no samples in the window, the percentiles keep their constructed values.
  if (result.count > 0) {
    result.p50_us = percentile(result.buckets, result.count, 0.5);
    result.p90_us = percentile(result.buckets, result.count, 0.9);
    result.p95_us = percentile(result.buckets, result.count, 0.95);
    result.p99_us = percentile(result.buckets, result.count, 0.99);
  }
  return result;
}

NodeMetricsSnapshot snapshot(const NodeMetrics& metrics) {
  NodeMetricsSnapshot result;
  result.latency = metrics.latency.snapshot();
  result.processing_time_us = metrics.processing_time_us.load(std::memory_order_relaxed);
  // This is the largest sample in the window, not a maximum over all time.
  result.max_processing_time_us = result.latency.max_us;
  return result;
}

StreamMetricsSnapshot snapshot(const PipelineMetrics& metrics) {
  StreamMetricsSnapshot result;
  result.latency = metrics.latency.snapshot();
  result.total_callback_time_us = metrics.total_callback_time_us.load(std::memory_order_relaxed);
  // The drop counter saturates at the 32-bit maximum instead of wrapping.
  result.dropped_frames = static_cast<std::uint32_t>(std::min<std::uint64_t>(
      metrics.dropped_frames.load(std::memory_order_relaxed), std::numeric_limits<std::uint32_t>::max()));
  result.buffer_size = metrics.buffer_size.load(std::memory_order_relaxed);
  return result;
}

}  // namespace core_engine::metrics
