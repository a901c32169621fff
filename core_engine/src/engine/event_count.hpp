// Lets a thread sleep until another one has something for it, where the one
// with something may be a real-time thread: an event count over a futex.
//
// The sleeper announces itself (prepare_wait), checks its condition once
// more, and then either cancels or waits with the ticket it got; a notify
// made at any moment after the announcement ends that wait, however the two
// threads interleave. notify() costs one atomic read-modify-write while
// nobody is announced, and makes the wake-up system call only while someone
// is: it never blocks, locks or allocates.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

#include "realtime.hpp"

namespace core_engine::engine {

class EventCount {
 public:
  // The epoch a waiter saw when it announced itself.
  class Ticket {
   public:
    Ticket() = default;

   private:
    friend class EventCount;
    explicit Ticket(std::uint32_t epoch) : epoch_(epoch) {}
    std::uint32_t epoch_ = 0;
  };

  EventCount() = default;
  // Its address is what waiters sleep on.
  EventCount(const EventCount&) = delete;
  EventCount& operator=(const EventCount&) = delete;

  // Announces a waiter. Follow it with one call of cancel_wait() or wait().
  Ticket prepare_wait() noexcept;
  // Withdraws the announcement of a waiter that found its condition met.
  void cancel_wait() noexcept;
  // Sleeps until a notify() made after the ticket's prepare_wait(), or until
  // `timeout` has passed, and withdraws the announcement. True when notified
  // (a notify meant for another waiter of the same event count counts too).
  bool wait(Ticket ticket, std::chrono::nanoseconds timeout) noexcept;

  // Real-time safe. Wakes every announced waiter; false, having done nothing
  // but look, when there was none.
  bool notify() noexcept TESSARO_NONBLOCKING;

  // The whole protocol: unless `ready()`, sleeps until notified or
  // `timeout`. Whatever made `ready()` true must be published before its
  // notify().
  template <typename Ready>
  void wait_unless(Ready ready, std::chrono::nanoseconds timeout) {
    const Ticket ticket = prepare_wait();
    if (ready()) {
      cancel_wait();
      return;
    }
    (void)wait(ticket, timeout);
  }

 private:
  std::atomic_ref<std::uint32_t> epoch() noexcept { return std::atomic_ref<std::uint32_t>(epoch_); }

  // The futex word, moved on by every notify that finds a waiter. Wrapping
  // is harmless: a waiter asleep through exactly 2^32 of them would only
  // sleep on to its timeout.
  alignas(std::atomic_ref<std::uint32_t>::required_alignment) std::uint32_t epoch_ = 0;
  std::atomic<std::uint32_t> waiters_{0};
};

}  // namespace core_engine::engine
