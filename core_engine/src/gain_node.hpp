// The "gain" processor: multiplies every sample value by a constant factor.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "metrics.hpp"
#include "processor.hpp"
#include "realtime.hpp"

namespace core_engine::processor {

class GainProcessorNode final : public AudioProcessor {
 public:
  GainProcessorNode(std::string id, float gain) : id_(std::move(id)), gain_(gain) {}

  std::string_view id() const override { return id_; }
  void set_metrics(std::shared_ptr<metrics::NodeMetrics> metrics) override { metrics_ = std::move(metrics); }
  // Real-time safe. No clamping: values beyond ±1, NaN and infinities pass on.
  void process(std::span<float> samples) TESSARO_NONBLOCKING override;

  float gain() const { return gain_; }

 private:
  std::string id_;
  std::shared_ptr<metrics::NodeMetrics> metrics_;
  float gain_;
};

}  // namespace core_engine::processor
