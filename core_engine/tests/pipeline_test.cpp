/*
 * Checks how RealTimePipeline and AudioEngineController work together. Commands sent through the
 * controller, such as add_processor and route, reach the pipeline and take effect on its next
 * process_callback. Processors then run in place over the buffer, and the result is copied into
 * each route's ring. A consumer taken with take_output_consumer reads that ring, and
 * test_support's drain empties it. Each callback also records latency, drops and buffer size,
 * which get_stats reports per stream.
 */
#include "engine/pipeline.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "engine/controller.hpp"
#include "test_support.hpp"

namespace {

using core_engine::engine::AudioEngineController;
using core_engine::engine::RealTimePipeline;
using test_support::drain;
using test_support::LambdaProcessor;
using test_support::ramp;

struct Fixture {
  // The second argument is the ring size in values: the full-ring test fits exactly 4096 values
  // into one route.
  AudioEngineController controller{32, 4096};
  RealTimePipeline pipeline = controller.create_stream("s", 32, 16).value();

  // at() throws if stream "s" is gone, so only call this while the stream exists.
  const core_engine::metrics::StreamMetricsSnapshot stats() { return controller.get_stats().at("s"); }
};

TEST(Pipeline, CommandsQueuedBeforeTheFirstCallbackApplyToIt) {
  Fixture f;
  // The processor and the route are only queued here, yet both already apply to the very first
  // callback.
  ASSERT_TRUE(f.controller
                  .add_processor("s", std::make_unique<LambdaProcessor>(
                                          "double", [](std::span<float> s) { for (float& v : s) v *= 2; }))
                  .ok());
  ASSERT_TRUE(f.controller.route("s", "r").ok());
  auto consumer = f.controller.take_output_consumer("r").value();
  auto buffer = ramp(8);
  f.pipeline.process_callback(buffer);
  // ramp(8) gives 0 to 7; the doubling processor runs before the copy into the ring, so the route
  // sees the doubled values.
  EXPECT_EQ(drain(consumer), (std::vector<float>{0, 2, 4, 6, 8, 10, 12, 14}));
  EXPECT_EQ(buffer[7], 14.0F);  // processed in place
}

TEST(Pipeline, ProcessorsRunInTheOrderTheyWereAdded) {
  Fixture f;
  std::string order;
  for (const char* id : {"A", "B", "C"}) {
    ASSERT_TRUE(f.controller
                    .add_processor("s", std::make_unique<LambdaProcessor>(
                                            id, [&order, id](std::span<float>) { order += id; }))
                    .ok());
  }
  std::vector<float> buffer(4);
  f.pipeline.process_callback(buffer);
  f.pipeline.process_callback(buffer);
  // Two callbacks through the three processors record the added order twice.
  EXPECT_EQ(order, "ABCABC");
}

TEST(Pipeline, FullRingKeepsTheHeadOfABufferAndCountsTheRestPerRoute) {
  Fixture f;
  ASSERT_TRUE(f.controller.route("s", "r").ok());
  auto consumer = f.controller.take_output_consumer("r").value();
  auto big = ramp(4000);
  // 4000 of the ring's 4096 values are now taken, leaving room for 96.
  f.pipeline.process_callback(big);
  auto buffer = ramp(320, 10000);
  f.pipeline.process_callback(buffer);
  // The ring takes the first 96 of the 320 values (10000 to 10095) and counts the other 224 as
  // dropped.
  EXPECT_EQ(f.stats().dropped_frames, 224U);
  const auto got = drain(consumer);
  ASSERT_EQ(got.size(), 4096U);
  EXPECT_EQ(got[4000], 10000.0F);
  EXPECT_EQ(got[4095], 10095.0F);
  // Once drained, the next buffer goes in whole and continues right after.
  f.pipeline.process_callback(buffer);
  EXPECT_EQ(drain(consumer), buffer);
  // Nothing was dropped this time, so the count stays at 224.
  EXPECT_EQ(f.stats().dropped_frames, 224U);
}

TEST(Pipeline, DroppedValuesAreSummedOverRoutes) {
  AudioEngineController controller(32, 2);
  auto pipeline = controller.create_stream("s", 32, 16).value();
  ASSERT_TRUE(controller.route("s", "a").ok());
  ASSERT_TRUE(controller.route("s", "b").ok());
  std::vector<float> frames(2);
  // Each ring holds only two values, so one two-value buffer fills both.
  pipeline.process_callback(frames);  // fills both rings
  std::vector<float> buffer(320);     // 160 stereo frames that find no room
  pipeline.process_callback(buffer);
  // Each of the two routes drops all 320 values, so the stream reports 2 × 320 = 640.
  EXPECT_EQ(controller.get_stats().at("s").dropped_frames, 640U);
}

TEST(Pipeline, DroppedCounterSaturatesInsteadOfWrapping) {
  AudioEngineController controller(32, 2);
  auto pipeline = controller.create_stream("s", 32, 16).value();
  ASSERT_TRUE(controller.route("s", "a").ok());
  std::vector<float> fill(2);
  pipeline.process_callback(fill);
  const auto dropped = [&controller] { return controller.get_stats().at("s").dropped_frames; };
  std::vector<float> buffer(3'000'000);
  // 1431 buffers stay below 2^32 and count exactly; the 1432nd passes it.
  for (int i = 0; i < 1431; ++i) pipeline.process_callback(buffer);
  // 1431 × 3 000 000 = 4 293 000 000 still fits below 4 294 967 295, so the sum is exact.
  EXPECT_EQ(dropped(), std::uint64_t{1431} * 3'000'000);
  pipeline.process_callback(buffer);
  // One more buffer would make 4 296 000 000, so the count sticks at the 32-bit maximum.
  EXPECT_EQ(dropped(), std::numeric_limits<std::uint32_t>::max());
  // Past a second 2^32 (more than a day of one route dropping all of its
  // 96 000 values a second) it still reads the most it can show, not what
  // a 32-bit count would have wrapped to.
  for (int i = 0; i < 1432; ++i) pipeline.process_callback(buffer);
  EXPECT_EQ(dropped(), std::numeric_limits<std::uint32_t>::max());
}

TEST(Pipeline, WithoutRoutesProcessorsStillRunAndMetricsAreRecorded) {
  Fixture f;
  int calls = 0;
  ASSERT_TRUE(
      f.controller.add_processor("s", std::make_unique<LambdaProcessor>("p", [&calls](std::span<float>) { ++calls; }))
          .ok());
  std::vector<float> buffer(320);
  f.pipeline.process_callback(buffer);
  std::vector<float> empty;
  // The empty buffer still runs the processor and records a callback.
  f.pipeline.process_callback(empty);
  EXPECT_EQ(calls, 2);
  const auto stats = f.stats();
  EXPECT_EQ(stats.dropped_frames, 0U);
  // buffer_size describes only the most recent callback, not the largest one seen.
  EXPECT_EQ(stats.buffer_size, 0U);  // the latest buffer was empty
  EXPECT_EQ(stats.latency.count, 2U);
  EXPECT_EQ(stats.processors.at("p").latency.count, 2U);
}

TEST(Pipeline, AddRouteForAPresentIdReplacesTheOldProducer) {
  Fixture f;
  ASSERT_TRUE(f.controller.route("s", "r").ok());
  auto old_consumer = f.controller.take_output_consumer("r").value();
  auto first = ramp(4);
  f.pipeline.process_callback(first);
  // Routing "r" again replaces its producer, so the old consumer keeps only what was written
  // before this point.
  ASSERT_TRUE(f.controller.route("s", "r").ok());
  auto new_consumer = f.controller.take_output_consumer("r").value();
  auto second = ramp(4, 100);
  f.pipeline.process_callback(second);
  // The new consumer never sees the first buffer, and the old one never sees the second.
  EXPECT_EQ(drain(old_consumer), first);
  EXPECT_EQ(drain(new_consumer), second);
}

TEST(Pipeline, KeepsRunningAfterTheStreamIsRemoved) {
  Fixture f;
  ASSERT_TRUE(f.controller.route("s", "r").ok());
  auto consumer = f.controller.take_output_consumer("r").value();
  // The pipeline still feeds the route it already had, so removing the stream does not stop
  // delivery.
  ASSERT_TRUE(f.controller.remove_stream("s").ok());
  auto buffer = ramp(6);
  f.pipeline.process_callback(buffer);
  EXPECT_EQ(drain(consumer), buffer);
}

TEST(Pipeline, MetricsTimeEachProcessorAndTheWholeCallback) {
  Fixture f;
  ASSERT_TRUE(f.controller
                  .add_processor("s", std::make_unique<LambdaProcessor>("slow",
                                                                        [](std::span<float>) {
                                                                          std::this_thread::sleep_for(
                                                                              std::chrono::milliseconds(3));
                                                                        }))
                  .ok());
  std::vector<float> buffer(480);
  f.pipeline.process_callback(buffer);
  const auto stats = f.stats();
  const auto& slow = stats.processors.at("slow");
  // The processor sleeps for 3 ms, so at least 3000 µs are recorded.
  EXPECT_GE(slow.processing_time_us, 3000U);
  EXPECT_EQ(slow.latency.count, 1U);
  // With a single run, the maximum equals the one time recorded.
  EXPECT_EQ(slow.max_processing_time_us, slow.processing_time_us);
  EXPECT_GE(stats.total_callback_time_us, slow.processing_time_us);
  EXPECT_EQ(stats.buffer_size, 480U);
  // The stream's latency histogram records the whole-callback time, so its last entry equals
  // total_callback_time_us.
  EXPECT_EQ(stats.latency.last_us, stats.total_callback_time_us);
}

// The pipeline on its own delivery thread while the controller keeps sending
// routes and processors: every buffer reaches the first route whole and in order.
TEST(Pipeline, ConcurrentDeliveryAndConfiguration) {
  // The ring holds 65 536 values, and the delivery thread keeps at most 32 768 of them unread.
  AudioEngineController controller(32, 1 << 16);
  auto pipeline = controller.create_stream("s", 32, 16).value();
  ASSERT_TRUE(controller.route("s", "main").ok());
  auto consumer = controller.take_output_consumer("main").value();
  constexpr int CALLBACKS = 20'000;
  std::atomic<bool> done{false};
  std::atomic<std::size_t> consumed{0};
  std::thread delivery([&pipeline, &done, &consumed] {
    std::vector<float> buffer(64);
    for (int c = 0; c < CALLBACKS; ++c) {
      // Stay well inside the ring so that nothing is dropped on a slow machine.
      while (std::size_t(c) * 64 - consumed.load() > 32768) std::this_thread::yield();
      // Callback c is filled with the value c, so the value at overall position k must be k / 64.
      for (std::size_t i = 0; i < buffer.size(); ++i) buffer[i] = static_cast<float>(c);
      pipeline.process_callback(buffer);
    }
    done = true;
  });
  int added = 0;
  std::vector<float> out(4096);
  std::size_t verified = 0;
  while (!done || consumer.available() > 0) {
    if (added < 40) {
      // Only successful route calls count, so this keeps retrying until 40 extra routes exist.
      // Those routes are never read, so they fill up and drop.
      if (controller.route("s", "extra" + std::to_string(added)).ok()) ++added;
    }
    const std::size_t n = consumer.read(out);
    for (std::size_t i = 0; i < n; ++i) {
      // For example, position 130 belongs to callback 2 and must hold 2.0.
      ASSERT_EQ(out[i], static_cast<float>((verified + i) / 64));
    }
    verified += n;
    // Publishing the progress releases the delivery thread's backlog wait.
    consumed = verified;
  }
  delivery.join();
  EXPECT_EQ(verified, std::size_t{CALLBACKS} * 64);
  EXPECT_EQ(added, 40);
  EXPECT_EQ(controller.get_stats().at("s").latency.last_us, controller.get_stats().at("s").total_callback_time_us);
}

}  // namespace
