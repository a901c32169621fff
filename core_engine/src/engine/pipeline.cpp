#include "engine/pipeline.hpp"

#include <algorithm>
#include <limits>
#include <utility>

namespace core_engine::engine {

namespace {

std::uint32_t saturate_u32(std::size_t value) {
  return static_cast<std::uint32_t>(std::min<std::size_t>(value, std::numeric_limits<std::uint32_t>::max()));
}

template <typename... Handlers>
struct Overloaded : Handlers... {
  using Handlers::operator()...;
};
template <typename... Handlers>
Overloaded(Handlers...) -> Overloaded<Handlers...>;

}  // namespace

RealTimePipeline::RealTimePipeline(Receiver<PipelineCommand> commands,
                                   std::shared_ptr<metrics::PipelineMetrics> metrics,
                                   std::size_t processor_capacity, std::size_t route_capacity)
    : commands_(std::move(commands)), metrics_(std::move(metrics)) {
  processors_.reserve(processor_capacity);
  routes_.reserve(route_capacity);
}

void RealTimePipeline::process_callback(std::span<float> samples) TESSARO_NONBLOCKING {
  // Reading the steady clock takes no lock and allocates nothing, but its
  // declaration carries no marker.
  const metrics::Instant started = TESSARO_NONBLOCKING_UNCHECKED(metrics::Clock::now());
  // Allocates only to apply a command; an empty queue costs a few atomic loads.
  const bool applied = TESSARO_NONBLOCKING_UNCHECKED(drain_commands());
  // With no command to apply, the first processor's timing may start where
  // the callback's did: only a look at the empty queue lies between them.
  run_processors(samples, applied ? TESSARO_NONBLOCKING_UNCHECKED(metrics::Clock::now()) : started);
  fan_out(samples);
  metrics_->buffer_size.store(saturate_u32(samples.size()), std::memory_order_relaxed);
  // The instant that ends the timing also dates its sample.
  const metrics::Instant finished = TESSARO_NONBLOCKING_UNCHECKED(metrics::Clock::now());
  const std::uint32_t total_us = metrics::duration_us(finished - started);
  metrics_->total_callback_time_us.store(total_us, std::memory_order_relaxed);
  metrics_->latency.record(total_us, finished);
}

bool RealTimePipeline::drain_commands() {
  bool applied = false;
  for (;;) {
    auto command = commands_.try_receive();
    // Disconnected means the controller forgot the stream: keep running with
    // what we have.
    if (!command.ok()) return applied;
    apply(command.value());
    applied = true;
  }
}

void RealTimePipeline::apply(PipelineCommand& command) {
  std::visit(Overloaded{
                 [this](AddProcessor& add) {
                   std::string id(add.processor->id());
                   processors_.push_back(ProcessorSlot{std::move(id), std::move(add.processor), std::move(add.metrics)});
                 },
                 [this](AddRoute& add) { routes_.insert_or_assign(std::move(add.route_id), std::move(add.producer)); },
             },
             command);
}

// The instant that ends one process call starts the next: their metrics are
// written only once the last call has returned, so nothing but the loop lies
// between two calls, and each timing costs one clock read (which on some
// machines costs as much as the rest of the timing together).
void RealTimePipeline::run_processors(std::span<float> samples, metrics::Instant started) TESSARO_NONBLOCKING {
  metrics::Instant previous = started;
  for (ProcessorSlot& slot : processors_) {
    slot.processor->process(samples);
    const metrics::Instant finished = TESSARO_NONBLOCKING_UNCHECKED(metrics::Clock::now());
    slot.duration_us = metrics::duration_us(finished - previous);
    previous = finished;
  }
  for (ProcessorSlot& slot : processors_) {
    slot.metrics->processing_time_us.store(slot.duration_us, std::memory_order_relaxed);
    slot.metrics->latency.record(slot.duration_us, previous);
  }
}

void RealTimePipeline::fan_out(std::span<const float> samples) TESSARO_NONBLOCKING {
  for (auto& route : routes_) {
    const std::size_t written = route.second.write(samples);
    if (written < samples.size()) {
      metrics_->dropped_frames.fetch_add(samples.size() - written, std::memory_order_relaxed);
    }
  }
}

}  // namespace core_engine::engine
