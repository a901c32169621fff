/*
 * Scales each sample of a block in place by one gain value read at the block's start.
 */
#include "gain_node.hpp"

namespace python_ffi {

void GainProcessorNode::process(std::span<float> samples) TESSARO_NONBLOCKING {
  const float gain = gain_;
  for (float& sample : samples) sample *= gain;
}

}  // namespace python_ffi
