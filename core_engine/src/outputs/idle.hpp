// How a sink thread idles: after a pass that found nothing to do it sleeps on
// an event count that the writers of its route rings and its stop notify.
#pragma once

#include <atomic>
#include <chrono>

#include "engine/event_count.hpp"

namespace core_engine::outputs {

// The longest a sink thread sleeps at a time. Rings and the stop wake it at
// once; this only bounds the sleep should a wake-up ever go astray.
inline constexpr std::chrono::milliseconds SINK_IDLE_WAIT{20};

// Shared by a sink and its thread.
class SinkSignal {
 public:
  // `longest_idle`: the bound of one sleep; SINK_IDLE_WAIT for every sink.
  explicit SinkSignal(std::chrono::nanoseconds longest_idle = SINK_IDLE_WAIT) : longest_idle_(longest_idle) {}

  // Any thread: the thread sees the request at once, asleep or not.
  void request_stop() {
    stop_.store(true, std::memory_order_release);
    wake_.notify();
  }
  bool stop_requested() const { return stop_.load(std::memory_order_acquire); }

  // The sink thread's rings notify this while it may sleep.
  engine::EventCount& wake() { return wake_; }

  // The sink thread, after a pass that found nothing to do: sleeps until the
  // stop is requested, `has_work()` or the longest idle has passed.
  template <typename HasWork>
  void idle(HasWork has_work) {
    wake_.wait_unless([&] { return stop_requested() || has_work(); }, longest_idle_);
  }

 private:
  const std::chrono::nanoseconds longest_idle_;
  std::atomic<bool> stop_{false};
  engine::EventCount wake_;
};

}  // namespace core_engine::outputs
