#include "engine/ring.hpp"

#include <thread>

namespace core_engine::engine {

namespace {

void release_wake(detail::RingStorage& ring) {
  if (ring.reader_wake.load(std::memory_order_relaxed) == nullptr) return;
  ring.reader_wake.store(nullptr, std::memory_order_relaxed);
  // See notify_reader. A notify is a few instructions and one non-blocking
  // system call.
  while (ring.notifying.fetch_add(0, std::memory_order_acq_rel) != 0) std::this_thread::yield();
}

}  // namespace

RouteConsumer& RouteConsumer::operator=(RouteConsumer&& other) noexcept {
  if (this != &other) {
    detach_wake();
    ring_ = std::move(other.ring_);
    read_pos_ = other.read_pos_;
    read_offset_ = other.read_offset_;
    cached_write_pos_ = other.cached_write_pos_;
  }
  return *this;
}

RouteConsumer::~RouteConsumer() { detach_wake(); }

void RouteConsumer::attach_wake(EventCount& wake) {
  detail::RingStorage& ring = *ring_;
  release_wake(ring);
  ring.reader_wake.store(&wake, std::memory_order_release);
  // Ordered against a write under way as in notify_reader: either the write
  // sees the event count, or this side's next look at the ring sees what it
  // wrote.
  (void)ring.notifying.fetch_add(0, std::memory_order_acq_rel);
}

void RouteConsumer::detach_wake() {
  if (ring_) release_wake(*ring_);
}

}  // namespace core_engine::engine
