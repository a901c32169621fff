#include "engine/event_count.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>

namespace {

using core_engine::engine::EventCount;
using namespace std::chrono_literals;

// Longer than any wake-up could honestly take, even under a sanitizer on a
// loaded machine: a wait that lasts this long missed its notify.
constexpr auto LOST = 20s;

TEST(EventCount, NotifyWithNobodyAnnouncedOnlyLooks) {
  EventCount events;
  // Nothing to wake: no system call, nothing moved on, never a wait.
  for (int i = 0; i < 100'000; ++i) ASSERT_FALSE(events.notify());
  // A waiter that cancelled is gone too.
  const EventCount::Ticket ticket = events.prepare_wait();
  (void)ticket;
  events.cancel_wait();
  EXPECT_FALSE(events.notify());
}

TEST(EventCount, ANotifyBetweenTheAnnouncementAndTheWaitIsNotLost) {
  EventCount events;
  const EventCount::Ticket ticket = events.prepare_wait();
  EXPECT_TRUE(events.notify());
  EXPECT_TRUE(events.wait(ticket, LOST));
  // The wait withdrew the announcement.
  EXPECT_FALSE(events.notify());
}

TEST(EventCount, AWaitWithoutANotifyEndsAtItsTimeout) {
  EventCount events;
  const EventCount::Ticket ticket = events.prepare_wait();
  EXPECT_FALSE(events.wait(ticket, 1ms));
  EXPECT_FALSE(events.notify());
}

TEST(EventCount, ASleepingWaiterWakesOnNotify) {
  EventCount events;
  std::atomic<bool> announced{false};
  bool notified = false;
  std::thread waiter([&] {
    const EventCount::Ticket ticket = events.prepare_wait();
    announced.store(true, std::memory_order_release);
    notified = events.wait(ticket, LOST);
  });
  while (!announced.load(std::memory_order_acquire)) std::this_thread::yield();
  // Whether the waiter is asleep yet or about to be, this ends its wait.
  std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(events.notify());
  waiter.join();
  EXPECT_TRUE(notified);
}

// Waits, sleeping on `events`, until `value` reaches `target`. False when a
// wait ran out although the value had been published and notified: a lost
// wake-up.
bool await_value(EventCount& events, const std::atomic<std::uint64_t>& value, std::uint64_t target) {
  while (value.load(std::memory_order_acquire) < target) {
    const EventCount::Ticket ticket = events.prepare_wait();
    if (value.load(std::memory_order_acquire) >= target) {
      events.cancel_wait();
      break;
    }
    if (!events.wait(ticket, LOST)) return false;
  }
  return true;
}

TEST(EventCount, NoWakeUpIsLostWhenTwoThreadsHandOffThousandsOfTimes) {
  // Each side publishes, notifies and then sleeps until the other answers,
  // so nearly every round runs the announcement, the check and the sleep
  // against a notify from the other core. Nothing else notifies: a lost
  // wake-up can only end in a timeout.
  constexpr std::uint64_t ROUNDS = 20'000;
  EventCount to_pong;
  EventCount to_ping;
  std::atomic<std::uint64_t> ping{0};
  std::atomic<std::uint64_t> pong{0};
  std::atomic<bool> lost{false};

  std::thread ponger([&] {
    for (std::uint64_t round = 1; round <= ROUNDS && !lost.load(); ++round) {
      if (!await_value(to_pong, ping, round)) {
        lost = true;
        break;
      }
      pong.store(round, std::memory_order_release);
      to_ping.notify();
    }
  });
  std::uint64_t completed = 0;
  for (std::uint64_t round = 1; round <= ROUNDS && !lost.load(); ++round) {
    ping.store(round, std::memory_order_release);
    to_pong.notify();
    if (!await_value(to_ping, pong, round)) {
      lost = true;
      break;
    }
    completed = round;
  }
  // A ponger that lost its wake-up ends at its next timeout.
  ping.store(ROUNDS, std::memory_order_release);
  to_pong.notify();
  ponger.join();
  EXPECT_FALSE(lost.load()) << "a wait slept through its notify after " << completed << " rounds";
  EXPECT_EQ(completed, ROUNDS);
}

}  // namespace
