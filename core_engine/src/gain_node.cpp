/*
 * Scales each sample in place by the gain fixed at construction.
 */
#include "gain_node.hpp"

namespace core_engine::processor {

void GainProcessorNode::process(std::span<float> samples) TESSARO_NONBLOCKING {
  const float gain = gain_;
  for (float& sample : samples) sample *= gain;
}

}  // namespace core_engine::processor
