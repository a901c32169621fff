// Helpers for the native sources' tests against the virtual host.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "engine/controller.hpp"
#include "engine/pipeline.hpp"
#include "tessaro_platform/permissions.hpp"
#include "tessaro_platform/virtual_host.hpp"
#include "test_support.hpp"

namespace native_test {

namespace vh = tessaro_platform::virtual_host;

inline vh::VirtualHost& host() { return vh::VirtualHost::instance(); }

// Every test starts from, and leaves behind, the empty host, with delivery
// on demand.
class HostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    host().reset();
    host().set_pacing(vh::Pacing::OnDemand);
  }
  void TearDown() override { host().reset(); }
};

// Resets the host to on-demand delivery with one authorised default
// microphone, id 1, playing a 440 Hz sine.
inline void install_sine_microphone(double rate, std::uint32_t channels, bool interleaved) {
  host().reset();
  host().set_pacing(vh::Pacing::OnDemand);
  host().set_microphone_status(tessaro_platform::avfoundation::AVAuthorizationStatusAuthorized);
  vh::InputDevice device;
  device.id = 1;
  device.sample_rate = rate;
  device.channels = channels;
  device.interleaved = interleaved;
  device.signal = vh::Signal::sine(440.0, 0.5F);
  host().set_input_device(device);
  host().set_default_input_device(1);
}

// One stream with one route "r"; the source under test takes the pipeline.
class RoutedStream {
 public:
  explicit RoutedStream(std::size_t ring_capacity = 1 << 16) : controller_(32, ring_capacity) {
    pipeline_.emplace(controller_.create_stream("s", 32, 16).value());
    EXPECT_TRUE(controller_.route("s", "r").ok());
    consumer_.emplace(controller_.take_output_consumer("r").value());
  }

  core_engine::engine::RealTimePipeline take_pipeline() {
    core_engine::engine::RealTimePipeline pipeline = std::move(*pipeline_);
    pipeline_.reset();
    return pipeline;
  }
  core_engine::engine::AudioEngineController& controller() { return controller_; }
  std::vector<float> drain() { return test_support::drain(*consumer_); }

  // True once the pipeline is gone: its command queue has lost its receiver.
  bool pipeline_released() {
    auto routed = controller_.route("s", "probe" + std::to_string(probes_++));
    return !routed.ok() && routed.error().kind == core_engine::engine::EngineError::Kind::CommandQueueDisconnected;
  }

 private:
  core_engine::engine::AudioEngineController controller_;
  std::optional<core_engine::engine::RealTimePipeline> pipeline_;
  std::optional<core_engine::engine::RouteConsumer> consumer_;
  int probes_ = 0;
};

// Interleaved frames whose sample f, c is f * 10 + c: channels stay
// recognisable after any rearrangement.
inline std::vector<float> labelled_frames(std::size_t frames, std::size_t channels) {
  std::vector<float> samples(frames * channels);
  for (std::size_t f = 0; f < frames; ++f) {
    for (std::size_t c = 0; c < channels; ++c) samples[f * channels + c] = static_cast<float>(f * 10 + c);
  }
  return samples;
}

inline std::vector<float> duplicated(const std::vector<float>& mono) {
  std::vector<float> stereo;
  for (const float v : mono) {
    stereo.push_back(v);
    stereo.push_back(v);
  }
  return stereo;
}

}  // namespace native_test
