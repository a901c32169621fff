#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <thread>
#include <vector>

#include "engine/ring.hpp"
#include "outputs/idle.hpp"

namespace {

using core_engine::engine::make_route_ring;
using core_engine::engine::RouteConsumer;
using core_engine::engine::RouteProducer;
using core_engine::outputs::SinkSignal;
using namespace std::chrono_literals;

constexpr std::size_t BUFFER = 960;

// Runs the loop every sink thread runs, over `consumers`: drain, and idle
// after a pass that found nothing.
void sink_loop(SinkSignal& signal, std::vector<RouteConsumer>& consumers, std::atomic<std::size_t>& read) {
  for (RouteConsumer& consumer : consumers) consumer.attach_wake(signal.wake());
  std::vector<float> out(BUFFER);
  while (!signal.stop_requested()) {
    std::size_t moved = 0;
    for (RouteConsumer& consumer : consumers) moved += consumer.read(out);
    read += moved;
    if (moved == 0) {
      signal.idle([&consumers] {
        for (RouteConsumer& consumer : consumers) {
          if (consumer.available() > 0) return true;
        }
        return false;
      });
    }
  }
  for (RouteConsumer& consumer : consumers) consumer.detach_wake();
}

TEST(SinkSignal, AnIdleSinkThreadWakesForEveryBufferOnAnyOfItsRingsAndForItsStop) {
  for (const std::size_t rings : {1U, 3U}) {
    SCOPED_TRACE(rings);
    // Sleeps of an hour: only a ring's or the stop's notify ends one.
    SinkSignal signal(1h);
    std::vector<RouteProducer> producers;
    std::vector<RouteConsumer> consumers;
    for (std::size_t i = 0; i < rings; ++i) {
      auto [producer, consumer] = make_route_ring(4 * BUFFER);
      producers.push_back(std::move(producer));
      consumers.push_back(std::move(consumer));
    }
    std::atomic<std::size_t> read{0};
    std::thread sink([&] { sink_loop(signal, consumers, read); });
    const std::vector<float> buffer(BUFFER, 0.5F);
    bool woke = true;
    for (std::size_t i = 0; i < 200 && woke; ++i) {
      // Each buffer lands on one ring, once the sink has taken the last one
      // and, most of the time, gone back to sleep.
      producers[i % rings].write(buffer);
      const auto deadline = std::chrono::steady_clock::now() + 60s;
      while (read.load() < (i + 1) * BUFFER) {
        if (std::chrono::steady_clock::now() > deadline) {
          woke = false;
          break;
        }
        std::this_thread::yield();
      }
    }
    EXPECT_TRUE(woke) << "a buffer stayed unread: its write did not wake the sink";
    signal.request_stop();
    sink.join();
  }
}

}  // namespace
