#include "engine/ring.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <numeric>
#include <thread>
#include <vector>

namespace {

using core_engine::engine::EventCount;
using core_engine::engine::make_route_ring;
using core_engine::engine::RouteConsumer;
using namespace std::chrono_literals;

// A wait this long missed its notify.
constexpr auto LOST = 20s;

// Whether a write of `values` made after a waiter announced itself on `wake`
// notified it.
bool write_notifies(core_engine::engine::RouteProducer& producer, EventCount& wake, const std::vector<float>& values) {
  const EventCount::Ticket ticket = wake.prepare_wait();
  producer.write(values);
  // A notify already made ends the wait at once; none, and it ends at once too.
  return wake.wait(ticket, 0ms);
}

TEST(RouteRing, CutsAWriteToTheFreeRoomAndKeepsOrderAcrossTheWrap) {
  auto [producer, consumer] = make_route_ring(8);
  const std::vector<float> first = {1, 2, 3, 4, 5, 6};
  EXPECT_EQ(producer.write(first), 6U);
  std::vector<float> out(4);
  EXPECT_EQ(consumer.read(out), 4U);
  EXPECT_EQ(out, (std::vector<float>{1, 2, 3, 4}));
  // 2 unread, 6 vacant: of these 7 values the last one finds no room.
  const std::vector<float> second = {7, 8, 9, 10, 11, 12, 13};
  EXPECT_EQ(producer.write(second), 6U);
  EXPECT_EQ(consumer.available(), 8U);
  std::vector<float> all(10, -1);
  EXPECT_EQ(consumer.read(all), 8U);
  EXPECT_EQ(std::vector<float>(all.begin(), all.begin() + 8), (std::vector<float>{5, 6, 7, 8, 9, 10, 11, 12}));
  EXPECT_EQ(consumer.read(all), 0U);
}

TEST(RouteRing, FullRingAcceptsNothingUntilRead) {
  auto [producer, consumer] = make_route_ring(4);
  const std::vector<float> values = {1, 2, 3, 4};
  EXPECT_EQ(producer.write(values), 4U);
  EXPECT_EQ(producer.write(values), 0U);
  std::vector<float> out(1);
  EXPECT_EQ(consumer.read(out), 1U);
  EXPECT_EQ(producer.write(values), 1U);
}

TEST(RouteRing, StorageOutlivesEitherEnd) {
  auto [producer, consumer] = make_route_ring(4);
  const std::vector<float> values = {1, 2};
  producer.write(values);
  { auto dropped = std::move(producer); }
  std::vector<float> out(2);
  EXPECT_EQ(consumer.read(out), 2U);
  EXPECT_EQ(out, values);
}

TEST(RouteRing, WritesNotifyTheReadersEventCountWhileItIsAttached) {
  auto [producer, consumer] = make_route_ring(8);
  EventCount wake;
  const std::vector<float> values = {1, 2};
  std::vector<float> out(8);
  EXPECT_FALSE(write_notifies(producer, wake, values));
  consumer.attach_wake(wake);
  EXPECT_TRUE(write_notifies(producer, wake, values));
  // The write that fills the ring notifies; one that then finds no room
  // brings nothing new.
  EXPECT_TRUE(write_notifies(producer, wake, std::vector<float>(4)));
  EXPECT_FALSE(write_notifies(producer, wake, values));
  consumer.read(out);
  // The attachment belongs to the reading end wherever it moves.
  RouteConsumer moved = std::move(consumer);
  EXPECT_TRUE(write_notifies(producer, wake, values));
  moved.detach_wake();
  EXPECT_FALSE(write_notifies(producer, wake, values));
}

TEST(RouteRing, AReadingEndThatGoesLetsGoOfItsEventCount) {
  // Writes after the end went must not reach the freed event counts, which
  // the sanitizer builds would report.
  auto [producer, consumer] = make_route_ring(8);
  auto first = std::make_unique<EventCount>();
  consumer.attach_wake(*first);
  auto second = std::make_unique<EventCount>();
  consumer.attach_wake(*second);  // replaces the first
  first.reset();
  const std::vector<float> values = {1, 2};
  EXPECT_TRUE(write_notifies(producer, *second, values));
  consumer = RouteConsumer();  // assigned over: the old end goes
  second.reset();
  EXPECT_EQ(producer.write(values), 2U);

  auto [producer_2, consumer_2] = make_route_ring(8);
  auto third = std::make_unique<EventCount>();
  consumer_2.attach_wake(*third);
  { const RouteConsumer dropped = std::move(consumer_2); }
  third.reset();
  EXPECT_EQ(producer_2.write(values), 2U);
}

TEST(RouteRing, DetachingWaitsOutANotifyUnderWayOnTheWriter) {
  // The reader attaches a fresh event count, sleeps on it, detaches and frees
  // it, over and over, while the writer writes without pause: a notify that
  // outlived a detach would touch freed memory (reported by the sanitizer
  // builds), and a lost one would show as a timeout.
  auto [producer, consumer] = make_route_ring(1 << 12);
  std::atomic<bool> done{false};
  std::thread writer([&done, &producer = producer] {
    const std::vector<float> piece(64, 0.5F);
    while (!done.load(std::memory_order_relaxed)) {
      if (producer.write(piece) == 0) std::this_thread::yield();
    }
  });
  std::vector<float> out(1 << 12);
  bool lost = false;
  for (int i = 0; i < 2'000 && !lost; ++i) {
    auto wake = std::make_unique<EventCount>();
    consumer.attach_wake(*wake);
    consumer.read(out);
    const EventCount::Ticket ticket = wake->prepare_wait();
    if (consumer.available() == 0) {
      lost = !wake->wait(ticket, LOST);
    } else {
      wake->cancel_wait();
    }
    consumer.detach_wake();
  }
  done = true;
  writer.join();
  EXPECT_FALSE(lost);
}

// A real producer thread streams a known sequence in odd-sized pieces; the
// consumer checks every value it receives, in order, and nothing is lost.
TEST(RouteRing, ConcurrentProducerAndConsumerSeeEveryValueInOrder) {
  constexpr std::size_t TOTAL = 2'000'000;
  auto [producer, consumer] = make_route_ring(4096);
  std::thread writer([&producer = producer] {
    std::vector<float> piece(317);
    std::size_t next = 0;
    while (next < TOTAL) {
      const std::size_t n = std::min(piece.size(), TOTAL - next);
      for (std::size_t i = 0; i < n; ++i) piece[i] = static_cast<float>((next + i) % 1'000'003);
      std::size_t sent = 0;
      while (sent < n) {
        sent += producer.write(std::span<const float>(piece).subspan(sent, n - sent));
        if (sent < n) std::this_thread::yield();
      }
      next += n;
    }
  });
  std::vector<float> out(1000);
  std::size_t verified = 0;
  while (verified < TOTAL) {
    const std::size_t n = consumer.read(out);
    for (std::size_t i = 0; i < n; ++i) {
      ASSERT_EQ(out[i], static_cast<float>((verified + i) % 1'000'003)) << "at value " << verified + i;
    }
    verified += n;
    if (n == 0) std::this_thread::yield();
  }
  writer.join();
  EXPECT_EQ(verified, TOTAL);
}

}  // namespace
