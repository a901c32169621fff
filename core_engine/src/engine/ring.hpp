// Lock-free single-producer single-consumer ring of f32 sample values that
// carries one route from a pipeline to a sink. Indices run freely (a 64-bit
// position never wraps in practice), so fill level is a subtraction; each side
// caches the other's index to keep the shared cache lines quiet, and keeps its
// own place in the storage, so no side divides by the capacity. A reader that
// sleeps attaches an event count, which every write then notifies.
#pragma once

#include <algorithm>
#include <atomic>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <utility>

#include "engine/event_count.hpp"
#include "realtime.hpp"

namespace core_engine::engine {

inline constexpr std::size_t CACHE_LINE = 64;

namespace detail {

struct RingStorage {
  explicit RingStorage(std::size_t capacity_values)
      : capacity(capacity_values), data(std::make_unique<float[]>(capacity_values)) {}

  const std::size_t capacity;
  const std::unique_ptr<float[]> data;
  alignas(CACHE_LINE) std::atomic<std::uint64_t> write_pos{0};
  // Set by the reading side while it may sleep; changed only by that side.
  std::atomic<EventCount*> reader_wake{nullptr};
  // 1 while the writer is between its look at reader_wake and the end of
  // the notify, so that the reader can wait that out before letting the
  // event count go.
  std::atomic<std::uint32_t> notifying{0};
  alignas(CACHE_LINE) std::atomic<std::uint64_t> read_pos{0};
};

// Real-time safe: wakes the reader if it sleeps on an attached event count.
inline void notify_reader(RingStorage& ring) TESSARO_NONBLOCKING {
  // A read-modify-write, as is the reader's touch of `notifying` when it
  // attaches or detaches: whichever comes second sees the other, so either
  // this side sees the attached event count (or sees it gone), or the reader
  // sees this write (or waits for this notify to finish).
  (void)ring.notifying.exchange(1, std::memory_order_acq_rel);
  if (EventCount* wake = ring.reader_wake.load(std::memory_order_acquire)) wake->notify();
  ring.notifying.store(0, std::memory_order_release);
}

// A place in the storage moved on by `count` (at most `capacity`) values.
inline std::size_t advance(std::size_t offset, std::size_t count, std::size_t capacity) TESSARO_NONBLOCKING {
  const std::size_t next = offset + count;
  return next >= capacity ? next - capacity : next;
}

}  // namespace detail

class RouteProducer;
class RouteConsumer;

// Creates a ring of `capacity` values (at least 1) and returns its two ends.
std::pair<RouteProducer, RouteConsumer> make_route_ring(std::size_t capacity);

// The writing end. Movable between threads, used by one thread at a time.
class RouteProducer {
 public:
  RouteProducer() = default;
  // One end, one holder: copies would let two threads share a side.
  RouteProducer(const RouteProducer&) = delete;
  RouteProducer& operator=(const RouteProducer&) = delete;
  RouteProducer(RouteProducer&&) noexcept = default;
  RouteProducer& operator=(RouteProducer&&) noexcept = default;

  // Real-time safe: copies as many leading values as there is room for, in at
  // most two pieces, publishes them and notifies the reader's event count, if
  // one is attached. Returns how many were written.
  std::size_t write(std::span<const float> values) TESSARO_NONBLOCKING {
    detail::RingStorage& ring = *ring_;
    std::size_t vacant = ring.capacity - static_cast<std::size_t>(write_pos_ - cached_read_pos_);
    if (vacant < values.size()) {
      cached_read_pos_ = ring.read_pos.load(std::memory_order_acquire);
      vacant = ring.capacity - static_cast<std::size_t>(write_pos_ - cached_read_pos_);
    }
    const std::size_t count = std::min(vacant, values.size());
    if (count == 0) return 0;
    const std::size_t first = std::min(count, ring.capacity - write_offset_);
    std::memcpy(ring.data.get() + write_offset_, values.data(), first * sizeof(float));
    std::memcpy(ring.data.get(), values.data() + first, (count - first) * sizeof(float));
    write_offset_ = detail::advance(write_offset_, count, ring.capacity);
    write_pos_ += count;
    ring.write_pos.store(write_pos_, std::memory_order_release);
    detail::notify_reader(ring);
    return count;
  }

  std::size_t capacity() const { return ring_->capacity; }
  bool valid() const { return ring_ != nullptr; }

 private:
  friend std::pair<RouteProducer, RouteConsumer> make_route_ring(std::size_t capacity);
  explicit RouteProducer(std::shared_ptr<detail::RingStorage> ring) : ring_(std::move(ring)) {}

  std::shared_ptr<detail::RingStorage> ring_;
  // This side's own position (the shared one only publishes it) and its
  // place in the storage.
  std::uint64_t write_pos_ = 0;
  std::size_t write_offset_ = 0;
  std::uint64_t cached_read_pos_ = 0;
};

// The reading end. Movable between threads, used by one thread at a time.
class RouteConsumer {
 public:
  RouteConsumer() = default;
  // One end, one holder: copies would let two threads share a side.
  RouteConsumer(const RouteConsumer&) = delete;
  RouteConsumer& operator=(const RouteConsumer&) = delete;
  RouteConsumer(RouteConsumer&&) noexcept = default;
  // Both detach an attached event count first.
  RouteConsumer& operator=(RouteConsumer&& other) noexcept;
  ~RouteConsumer();

  // Every write from now on notifies `wake`, which must stay alive until
  // detach_wake() (or the end of this end) has returned. Replaces an event
  // count attached before.
  void attach_wake(EventCount& wake);

  // Stops the notifications. Returns once a notify under way has finished,
  // so that the event count may go.
  void detach_wake();

  // Values written and not yet read.
  std::size_t available() {
    cached_write_pos_ = ring_->write_pos.load(std::memory_order_acquire);
    return static_cast<std::size_t>(cached_write_pos_ - read_pos_);
  }

  // Copies up to out.size() values in write order and frees their room.
  std::size_t read(std::span<float> out) {
    detail::RingStorage& ring = *ring_;
    std::size_t filled = static_cast<std::size_t>(cached_write_pos_ - read_pos_);
    if (filled < out.size()) {
      cached_write_pos_ = ring.write_pos.load(std::memory_order_acquire);
      filled = static_cast<std::size_t>(cached_write_pos_ - read_pos_);
    }
    const std::size_t count = std::min(filled, out.size());
    if (count == 0) return 0;
    const std::size_t first = std::min(count, ring.capacity - read_offset_);
    std::memcpy(out.data(), ring.data.get() + read_offset_, first * sizeof(float));
    std::memcpy(out.data() + first, ring.data.get(), (count - first) * sizeof(float));
    read_offset_ = detail::advance(read_offset_, count, ring.capacity);
    read_pos_ += count;
    ring.read_pos.store(read_pos_, std::memory_order_release);
    return count;
  }

  std::size_t capacity() const { return ring_->capacity; }
  bool valid() const { return ring_ != nullptr; }

 private:
  friend std::pair<RouteProducer, RouteConsumer> make_route_ring(std::size_t capacity);
  explicit RouteConsumer(std::shared_ptr<detail::RingStorage> ring) : ring_(std::move(ring)) {}

  std::shared_ptr<detail::RingStorage> ring_;
  std::uint64_t read_pos_ = 0;
  std::size_t read_offset_ = 0;
  std::uint64_t cached_write_pos_ = 0;
};

inline std::pair<RouteProducer, RouteConsumer> make_route_ring(std::size_t capacity) {
  auto ring = std::make_shared<detail::RingStorage>(std::max<std::size_t>(capacity, 1));
  return {RouteProducer(ring), RouteConsumer(ring)};
}

}  // namespace core_engine::engine
