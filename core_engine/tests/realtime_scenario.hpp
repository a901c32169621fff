// The stream both real-time checkers (the allocation counter and
// RealtimeSanitizer) drive callbacks through, so that they check the same
// thing: two gain processors and two routes, one read by a reader that has
// announced it is about to sleep (every write then makes the wake-up call)
// and one never read, which fills and drops.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "engine/controller.hpp"
#include "engine/event_count.hpp"
#include "gain_node.hpp"

namespace test_support {

struct RealtimeScenario {
  RealtimeScenario() {
    drained.attach_wake(reader_wake);
    ticket = reader_wake.prepare_wait();
  }

  // The first callback applies the commands, which may allocate.
  void apply_commands() { pipeline.process_callback(buffer); }

  core_engine::engine::EventCount reader_wake;
  core_engine::engine::AudioEngineController controller{32, 4096};
  core_engine::engine::RealTimePipeline pipeline{stream_with_processors_and_routes(controller)};
  core_engine::engine::RouteConsumer drained{controller.take_output_consumer("drained").value()};
  core_engine::engine::EventCount::Ticket ticket;
  std::vector<float> buffer = std::vector<float>(960, 0.25F);
  std::vector<float> sink = std::vector<float>(960);

 private:
  static core_engine::engine::RealTimePipeline stream_with_processors_and_routes(
      core_engine::engine::AudioEngineController& controller) {
    using core_engine::processor::GainProcessorNode;
    auto pipeline = controller.create_stream("s", 32, 16).value();
    EXPECT_TRUE(controller.add_processor("s", std::make_unique<GainProcessorNode>("half", 0.5F)).ok());
    EXPECT_TRUE(controller.add_processor("s", std::make_unique<GainProcessorNode>("double", 2.0F)).ok());
    EXPECT_TRUE(controller.route("s", "drained").ok());
    EXPECT_TRUE(controller.route("s", "overflowing").ok());
    return pipeline;
  }
};

}  // namespace test_support
