/*
 * Checks that GainProcessorNode multiplies samples in place. A table of gains compares each output
 * value exactly, including its sign bit. Separate cases cover zero gain, NaN and an empty buffer.
 * A last test chains two nodes on a controller stream fed by the synthetic source and reads the
 * product back through the routed consumer.
 */
#include "gain_node.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <thread>
#include <vector>

#include "engine/controller.hpp"
#include "sources/synthetic.hpp"

namespace {

using core_engine::processor::GainProcessorNode;

// One table row: a gain, an input buffer, and the output expected value for value. `in` and `out`
// must have the same length.
struct GainCase {
  float gain;
  std::vector<float> in;
  std::vector<float> out;
};

TEST(GainProcessorNode, MultipliesEveryValueOnce) {
  const float inf = std::numeric_limits<float>::infinity();
  const std::vector<GainCase> cases = {
      {1.0F, {0.1F, -0.7F, 3.0F, 1e-40F}, {0.1F, -0.7F, 3.0F, 1e-40F}},
      {0.5F, {0, 0, 1, 1, 2, 2}, {0, 0, 0.5F, 0.5F, 1, 1}},
      {-1.0F, {0.25F, -1.0F, 0.0F}, {-0.25F, 1.0F, -0.0F}},
      {4.0F, {0.5F, -0.75F}, {2.0F, -3.0F}},  // no clamping
      {2.0F, {inf, -inf}, {inf, -inf}},
  };
  // Each row gets a fresh node and a copy of `in`, because `process` rewrites the vector it is
  // given. Example: gain 0.5 on {0, 0, 1, 1, 2, 2} must give {0, 0, 0.5, 0.5, 1, 1}.
  for (const auto& c : cases) {
    GainProcessorNode node("g", c.gain);
    auto samples = c.in;
    node.process(samples);
    for (std::size_t i = 0; i < samples.size(); ++i) {
      // Bitwise: gain 1 must leave denormals and signs untouched.
      EXPECT_EQ(std::signbit(samples[i]), std::signbit(c.out[i])) << "gain " << c.gain << " index " << i;
      // The sign bit is checked above because float equality treats -0.0 and 0.0 as equal. The -1
      // row only passes its last value if 0.0 really becomes -0.0.
      EXPECT_EQ(samples[i], c.out[i]) << "gain " << c.gain << " index " << i;
    }
  }
}

TEST(GainProcessorNode, ZeroGainMutesWithNegativeZeros) {
  GainProcessorNode node("g", 0.0F);
  std::vector<float> samples = {0.5F, -0.5F};
  node.process(samples);
  EXPECT_EQ(samples[0], 0.0F);
  // Under IEEE multiplication, 0 × 0.5 is +0.0 and 0 × -0.5 is -0.0. Only `signbit` can tell these
  // apart, since both compare equal to 0.0F.
  EXPECT_FALSE(std::signbit(samples[0]));
  EXPECT_TRUE(std::signbit(samples[1]));
  GainProcessorNode nan_node("n", 1.0F);
  std::vector<float> nan = {std::numeric_limits<float>::quiet_NaN()};
  nan_node.process(nan);
  EXPECT_TRUE(std::isnan(nan[0]));
  std::vector<float> empty;
  // An empty buffer must go through `process` without being resized.
  node.process(empty);
  EXPECT_TRUE(empty.empty());
}

// Two gains on one stream driven by the synthetic ramp multiply by six.
TEST(GainProcessorNode, ChainedOnAStream) {
  core_engine::engine::AudioEngineController controller(32, 4096);
  auto pipeline = controller.create_stream("s", 32, 16).value();
  ASSERT_TRUE(controller.add_processor("s", std::make_unique<GainProcessorNode>("two", 2.0F)).ok());
  ASSERT_TRUE(controller.add_processor("s", std::make_unique<GainProcessorNode>("three", 3.0F)).ok());
  ASSERT_TRUE(controller.route("s", "r").ok());
  auto consumer = controller.take_output_consumer("r").value();
  // The synthetic source gets the pipeline from the created stream and its default config. Both
  // channels of frame k carry ramp value k, so output index i holds 6 × (i / 2) after gains 2 and
  // 3.
  auto source = core_engine::sources::synthetic::SyntheticSource::create(std::move(pipeline), {}).value();
  ASSERT_TRUE(source.start().ok());
  while (consumer.available() < 1280) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_TRUE(source.stop().ok());
  std::vector<float> out(consumer.available());
  // Exactly 1280 floats were buffered when the source stopped, so the read returns all of them.
  ASSERT_EQ(consumer.read(out), 1280U);
  for (std::size_t i = 0; i < out.size(); ++i) ASSERT_EQ(out[i], 6.0F * static_cast<float>(i / 2)) << i;
  // Processor "three" ran four times to produce the 1280 floats, which is 320 floats per run on
  // average.
  EXPECT_EQ(controller.get_stats().at("s").processors.at("three").latency.count, 4U);
}

}  // namespace
