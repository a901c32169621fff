#include "engine/event_count.hpp"

#include <algorithm>
#include <thread>

#if defined(__linux__)
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <climits>
#include <ctime>
#endif

#if defined(__has_feature)
#if __has_feature(realtime_sanitizer)
#include <sanitizer/rtsan_interface.h>
#define TESSARO_EVENT_COUNT_RTSAN 1
#endif
#endif

namespace core_engine::engine {

namespace {

using Clock = std::chrono::steady_clock;

#if defined(__linux__)

// Sleeps while *word == expected, for `timeout` at most; returns early on a
// wake-up, a signal, or a word that had already changed.
void futex_wait(std::uint32_t* word, std::uint32_t expected, Clock::duration timeout) {
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(timeout).count();
  timespec relative{};
  relative.tv_sec = static_cast<time_t>(nanos / 1'000'000'000);
  relative.tv_nsec = static_cast<long>(nanos % 1'000'000'000);
  (void)syscall(SYS_futex, word, FUTEX_WAIT_PRIVATE, expected, &relative, nullptr, 0);
}

// Unmarked: a system call the static check cannot see into.
void futex_wake_all(std::uint32_t* word) {
#if TESSARO_EVENT_COUNT_RTSAN
  // FUTEX_WAKE never sleeps: the kernel holds the futex bucket's spinlock
  // only while it moves the sleepers to the run queue. It is made only when
  // a waiter has announced itself, so a sink thread asleep on its rings costs
  // its writer one such call per buffer, and a busy sink none.
  const __rtsan::ScopedDisabler wake_only;
#endif
  (void)syscall(SYS_futex, word, FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
}

#else

// Without futexes a waiter naps in short steps and looks at the epoch in
// between, as sink threads polled before; a notify only moves the epoch on.
constexpr auto NAP = std::chrono::microseconds(200);

void futex_wait(std::uint32_t* /*word*/, std::uint32_t /*expected*/, Clock::duration timeout) {
  std::this_thread::sleep_for(std::min<Clock::duration>(timeout, NAP));
}

void futex_wake_all(std::uint32_t* /*word*/) {}

#endif

}  // namespace

// The waiter's increment and the notifier's look at waiters_ are both
// read-modify-writes of it, so one comes first: either the notifier sees the
// waiter, or the waiter's increment reads from (and synchronises with) the
// look, so that its next check of its condition sees what was published
// before the notify. (Fences would do the same, but ThreadSanitizer cannot
// follow them.)
EventCount::Ticket EventCount::prepare_wait() noexcept {
  waiters_.fetch_add(1, std::memory_order_acq_rel);
  return Ticket(epoch().load(std::memory_order_acquire));
}

void EventCount::cancel_wait() noexcept { waiters_.fetch_sub(1, std::memory_order_relaxed); }

bool EventCount::wait(Ticket ticket, std::chrono::nanoseconds timeout) noexcept {
  // Bounded, so that the deadline cannot overflow.
  constexpr std::chrono::nanoseconds longest = std::chrono::hours(24);
  const Clock::time_point deadline = Clock::now() + std::min(timeout, longest);
  bool notified = false;
  for (;;) {
    if (epoch().load(std::memory_order_acquire) != ticket.epoch_) {
      notified = true;
      break;
    }
    const Clock::duration left = deadline - Clock::now();
    if (left <= Clock::duration::zero()) break;
    futex_wait(&epoch_, ticket.epoch_, left);
  }
  waiters_.fetch_sub(1, std::memory_order_relaxed);
  return notified;
}

bool EventCount::notify() noexcept TESSARO_NONBLOCKING {
  if (waiters_.fetch_add(0, std::memory_order_acq_rel) == 0) return false;
  epoch().fetch_add(1, std::memory_order_release);
  // A system call that does not block; see futex_wake_all.
  TESSARO_NONBLOCKING_UNCHECKED(futex_wake_all(&epoch_));
  return true;
}

}  // namespace core_engine::engine
