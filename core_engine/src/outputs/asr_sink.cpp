/*
 * Runs the speech-recogniser sink. try_spawn checks the configuration, builds one InputState and
 * one metrics entry per input, and starts a worker thread in worker_main. On each pass the worker
 * polls every state: each poll drains that state's ring, converts from the master format and hands
 * complete chunks to the callback. When a whole pass moves nothing, the worker sleeps on the
 * SinkSignal. stop and the destructor set the stop flag and join the thread; the worker then
 * discards its buffered samples and hands the consumers back through the Worker's outcome slot,
 * which is read only after the join. The metrics are shared pointers, so stats still works after
 * the worker has ended.
 */
#include "outputs/asr_sink.hpp"

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <limits>
#include <system_error>

#include "outputs/pcm16.hpp"

namespace core_engine::outputs::asr_sink {

namespace {

constexpr std::uint32_t U32_MAX = std::numeric_limits<std::uint32_t>::max();
constexpr std::size_t MASTER_CHANNELS = format::MASTER_FORMAT.channels;

// Clamps instead of wrapping. For example, with a = U32_MAX - 5 and b = 10, b exceeds 5, so the
// result is U32_MAX.
std::uint32_t saturating_add(std::uint32_t a, std::uint32_t b) { return b > U32_MAX - a ? U32_MAX : a + b; }

// Used for pending_frames, which is a 32-bit figure even though the buffer is sized in size_t.
std::uint32_t saturate_u32(std::size_t value) {
  return value > U32_MAX ? U32_MAX : static_cast<std::uint32_t>(value);
}

// The converter always produces F32 at the sink's rate and channel count; poll applies the I16
// format afterwards with to_pcm16.
AudioFormat converter_output(const AsrSinkConfig& config) {
  return AudioFormat{config.sample_rate, config.channels, SampleFormat::F32};
}

MasterFormatConverter build_converter(const AsrSinkConfig& config) {
  // Only configurations that passed validate_config get here; a refusal now
  // would be a defect, and a state without a converter cannot run.
  if (config.chunk_frames == 0 || (config.channels != 1 && config.channels != 2)) std::abort();
  auto built = MasterFormatConverter::create(format::MASTER_FORMAT, converter_output(config));
  if (!built) std::abort();
  return std::move(built).value();
}

// A chunk too large to count can never fill, rather than wrapping to a size
// that completes at once.
std::size_t chunk_samples(const AsrSinkConfig& config) {
  constexpr std::uint64_t max = std::numeric_limits<std::size_t>::max();
  // Channels is 1 or 2 here, so the division is never by zero. For example, 320 frames at 2
  // channels gives 640 samples.
  if (config.chunk_frames > max / config.channels) return std::numeric_limits<std::size_t>::max();
  return static_cast<std::size_t>(config.chunk_frames * config.channels);
}

Result<std::vector<AsrSinkInput>, AsrSinkError> run(std::vector<InputState> states,
                                                    std::unique_ptr<AsrSinkCallback> callback, SinkSignal& signal) {
  // From here on, every write into a ring notifies the signal's event count, which is what cuts
  // signal.idle short.
  for (InputState& state : states) state.attach_wake(signal.wake());
  // The wake condition for idle: at least one ring holds a whole master frame.
  const auto has_work = [&states] {
    return std::any_of(states.begin(), states.end(), [](InputState& state) { return state.has_input(); });
  };
  // The loop ends only on a stop request. Samples still in the rings stay there for the next owner
  // of the route.
  while (!signal.stop_requested()) {
    bool active = false;
    for (InputState& state : states) {
      auto polled = state.poll(*callback);
      // Returning releases the states (consumers included) and the callback
      // here, on this thread.
      if (!polled) return Err{AsrSinkError::Converter{std::move(polled).error()}};
      active = polled.value() || active;
    }
    // The worker sleeps only after a full pass in which no input moved anything.
    if (!active) signal.idle(has_work);
  }
  // Converted but undelivered samples and partial chunks are dropped, not flushed. Only the rings
  // keep unread data.
  for (InputState& state : states) state.reset();
  std::vector<AsrSinkInput> inputs;
  inputs.reserve(states.size());
  for (InputState& state : states) inputs.push_back(std::move(state).into_input());
  states.clear();
  // Releases the callback on the worker thread, before the outcome is published.
  callback.reset();
  return inputs;
}

void worker_main(std::vector<InputState> states, std::unique_ptr<AsrSinkCallback> callback,
                 std::shared_ptr<SinkSignal> signal,
                 std::optional<Result<std::vector<AsrSinkInput>, AsrSinkError>>* outcome) {
  // `outcome` points into the heap-held Worker. Only this thread writes it, and stop reads it
  // after the join. If run throws, the states and their consumers are destroyed during unwinding,
  // so no inputs come back.
  try {
    *outcome = run(std::move(states), std::move(callback), *signal);
  } catch (...) {
    // Anything thrown (on_chunk included) ends the thread; the empty outcome
    // tells stop to report ThreadFailed.
    outcome->reset();
  }
}

}  // namespace

std::string AsrSinkError::message() const {
  switch (kind()) {
    case AsrSinkErrorKind::NoInputs:
      return "asr sink requires at least one input";
    case AsrSinkErrorKind::ZeroChunkFrames:
      return "chunk_frames must be greater than zero";
    case AsrSinkErrorKind::UnsupportedChannels:
      return "unsupported output channels for asr sink: " +
             std::to_string(static_cast<unsigned>(std::get<UnsupportedChannels>(payload_).channels));
    case AsrSinkErrorKind::Converter:
      return "converter error: " + std::get<Converter>(payload_).error.message();
    case AsrSinkErrorKind::ThreadFailed:
      return "asr sink thread panicked";
    case AsrSinkErrorKind::AlreadyStopped:
      return "asr sink already stopped";
  }
  // Reached only if the kind falls outside the enumerators listed above; the result is then an
  // empty message.
  return {};
}

// Each field is a separate relaxed load, so the figures can come from slightly different moments
// of a running worker.
AsrInputMetricsSnapshot snapshot(const AsrInputMetrics& metrics) {
  AsrInputMetricsSnapshot out;
  out.chunks_emitted = metrics.chunks_emitted.load(std::memory_order_relaxed);
  out.frames_emitted = metrics.frames_emitted.load(std::memory_order_relaxed);
  out.pending_frames = metrics.pending_frames.load(std::memory_order_relaxed);
  out.dropped_chunks = metrics.dropped_chunks.load(std::memory_order_relaxed);
  out.poll = metrics.poll.snapshot();
  out.callback = metrics.callback.snapshot();
  return out;
}

// Members initialise in declaration order, so build_converter's abort on bad channels runs before
// chunk_samples divides by channels.
InputState::InputState(AsrSinkInput input, const AsrSinkConfig& config, std::shared_ptr<AsrInputMetrics> metrics)
    : id_(std::move(input.id)),
      converter_(build_converter(config)),
      output_format_{config.sample_rate, config.channels, config.sample_format},
      consumer_(std::move(input.consumer)),
      metrics_(std::move(metrics)),
      chunk_frames_(config.chunk_frames),
      chunk_samples_(chunk_samples(config)) {}

Result<bool, InputConversionError> InputState::poll(AsrSinkCallback& callback) {
  const metrics::Instant started = metrics::Clock::now();
  bool active = false;
  std::uint32_t callback_total_us = 0;

  // Whole master frames only; an odd sample waits in the ring for its pair.
  const std::size_t readable = consumer_.available() / MASTER_CHANNELS * MASTER_CHANNELS;
  // readable is a multiple of MASTER_CHANNELS, so this test means "at least one whole frame".
  if (readable >= MASTER_CHANNELS) {
    const std::size_t held = raw_.size();
    // Grows raw_ to take everything readable. read may return fewer samples, so the next line
    // trims raw_ back to what was actually moved.
    raw_.resize(held + readable);
    const std::size_t moved = consumer_.read(std::span<float>(raw_).subspan(held));
    raw_.resize(held + moved);
    if (moved > 0) active = true;
  }

  if (raw_.size() >= MASTER_CHANNELS) {
    // Rounds down again because read may have returned part of a frame. The odd remainder stays in
    // raw_ for the next pass.
    const std::size_t take = raw_.size() / MASTER_CHANNELS * MASTER_CHANNELS;
    // converted_ is reused as the output buffer. The converter may produce nothing on a given
    // call, which the empty check below handles.
    auto converted = converter_.convert(std::span<const float>(raw_).first(take), converted_);
    if (!converted) return Err{std::move(converted).error()};
    if (!converted_.empty()) {
      pending_.insert(pending_.end(), converted_.begin(), converted_.end());
      active = true;
    }
    // Only the samples that were converted are erased; a partial frame stays at the front of raw_.
    raw_.erase(raw_.begin(), raw_.begin() + static_cast<std::ptrdiff_t>(take));
  }

  // read_offset_ never exceeds pending_.size(), so the subtraction cannot wrap. A saturated
  // chunk_samples_ never fits, so such a chunk is never emitted. Example: 320-sample chunks with
  // 700 pending give two chunks, leaving read_offset_ at 640 and 60 samples waiting.
  while (pending_.size() - read_offset_ >= chunk_samples_) {
    const std::span<const float> samples(pending_.data() + read_offset_, chunk_samples_);
    AsrChunk chunk{samples, id_, chunk_frames_};
    // For I16, the chunk's variant is switched to point at pcm16_ instead of the float samples.
    if (output_format_.sample_format == SampleFormat::I16) {
      // Reused from chunk to chunk: its capacity stays.
      to_pcm16(samples, pcm16_);
      chunk.samples = std::span<const std::int16_t>(pcm16_);
    }
    // Only the callback is timed here; poll subtracts that time from the pass time below.
    const metrics::Instant call_started = metrics::Clock::now();
    const bool taken = callback.on_chunk(chunk);
    const std::uint32_t call_us = metrics::elapsed_us(call_started);
    metrics_->callback.record(call_us);
    callback_total_us = saturating_add(callback_total_us, call_us);
    metrics_->chunks_emitted.fetch_add(1, std::memory_order_relaxed);
    metrics_->frames_emitted.fetch_add(chunk_frames_, std::memory_order_relaxed);
    // A refused chunk still counts as emitted, and the offset moves past it; it is not offered
    // again.
    if (!taken) metrics_->dropped_chunks.fetch_add(1, std::memory_order_relaxed);
    read_offset_ += chunk_samples_;
    active = true;
  }

  // Moving the rest only once at least half is delivered keeps delivery free
  // of a copy per chunk.
  if (read_offset_ != 0 && read_offset_ >= pending_.size()) {
    pending_.clear();
    read_offset_ = 0;
  } else if (read_offset_ != 0 && read_offset_ >= pending_.size() - read_offset_) {
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(read_offset_));
    read_offset_ = 0;
  }
  // Counted in output frames: the undelivered samples divided by the sink's channels.
  metrics_->pending_frames.store(saturate_u32((pending_.size() - read_offset_) / output_format_.channels),
                                 std::memory_order_relaxed);

  // Idle passes are not recorded, so the poll histogram only reflects passes that did work.
  if (active) {
    const std::uint32_t pass_us = metrics::elapsed_us(started);
    // The difference is clamped at 0 because the callback total is saturated and timed separately
    // from the pass.
    metrics_->poll.record(pass_us > callback_total_us ? pass_us - callback_total_us : 0);
  }
  return active;
}

void InputState::reset() {
  raw_.clear();
  converted_.clear();
  pending_.clear();
  pcm16_.clear();
  read_offset_ = 0;
  metrics_->pending_frames.store(0, std::memory_order_relaxed);
}

// Uses the same whole-frame threshold that poll uses before reading.
bool InputState::has_input() { return consumer_.available() >= MASTER_CHANNELS; }

AsrSinkInput InputState::into_input() && {
  // The returned consumer no longer notifies this sink's event count.
  consumer_.detach_wake();
  return AsrSinkInput{std::move(id_), std::move(consumer_)};
}

// Applies the same checks as build_converter, but reports them as errors instead of aborting. The
// trial converter is discarded.
Result<void, AsrSinkError> AsrSink::validate_config(const AsrSinkConfig& config) {
  if (config.chunk_frames == 0) return Err{AsrSinkError::ZeroChunkFrames{}};
  if (config.channels != 1 && config.channels != 2) return Err{AsrSinkError::UnsupportedChannels{config.channels}};
  auto built = MasterFormatConverter::create(format::MASTER_FORMAT, converter_output(config));
  if (!built) return Err{AsrSinkError::Converter{std::move(built).error()}};
  return Ok{};
}

Result<AsrSink, SpawnFailure> AsrSink::try_spawn(std::vector<AsrSinkInput> inputs, const AsrSinkConfig& config,
                                                 std::unique_ptr<AsrSinkCallback> callback) {
  std::optional<AsrSinkError> refused;
  if (inputs.empty()) {
    refused.emplace(AsrSinkError::NoInputs{});
  } else if (auto valid = validate_config(config); !valid) {
    refused.emplace(std::move(valid).error());
  }
  if (refused) {
    // On refusal, the callback is released on the calling thread, before returning.
    callback.reset();
    return Err{SpawnFailure{std::move(*refused), std::move(inputs)}};
  }

  // A single start instant is shared by every input's histograms.
  const metrics::Instant start = metrics::Clock::now();
  auto sink_metrics = std::make_shared<AsrSinkMetrics>();
  std::vector<InputState> states;
  states.reserve(inputs.size());
  for (AsrSinkInput& input : inputs) {
    auto input_metrics = std::make_shared<AsrInputMetrics>(start);
    // A later input with the same id takes the entry; both still run.
    sink_metrics->insert_or_assign(input.id, input_metrics);
    states.emplace_back(std::move(input), config, std::move(input_metrics));
  }
  inputs.clear();

  auto signal = std::make_shared<SinkSignal>();
  auto worker = std::make_unique<Worker>();
  try {
    // The Worker sits behind a unique_ptr, so &worker->outcome stays valid when the AsrSink that
    // holds it is moved.
    worker->thread = std::thread(worker_main, std::move(states), std::move(callback), signal, &worker->outcome);
  } catch (const std::system_error& error) {
    throw std::system_error(error.code(), "failed to spawn thread");
  }
  return AsrSink(std::move(signal), std::move(sink_metrics), std::move(worker));
}

AsrSink::AsrSink(std::shared_ptr<SinkSignal> signal, std::shared_ptr<const AsrSinkMetrics> metrics,
                 std::unique_ptr<Worker> worker)
    : signal_(std::move(signal)), metrics_(std::move(metrics)), worker_(std::move(worker)) {}

// Stops and joins the current worker before taking over `other`. That worker's outcome, including
// its inputs, is discarded.
AsrSink& AsrSink::operator=(AsrSink&& other) noexcept {
  if (this != &other) {
    release();
    signal_ = std::move(other.signal_);
    metrics_ = std::move(other.metrics_);
    worker_ = std::move(other.worker_);
  }
  return *this;
}

AsrSink::~AsrSink() { release(); }

// After stop has taken the worker, only the stop flag is set here.
void AsrSink::release() noexcept {
  if (signal_) signal_->request_stop();
  if (worker_) {
    worker_->thread.join();
    worker_.reset();
  }
}

Result<std::vector<AsrSinkInput>, AsrSinkError> AsrSink::stop() {
  if (signal_) signal_->request_stop();
  // The worker is moved out first, so a second call finds nothing and returns AlreadyStopped.
  std::unique_ptr<Worker> worker = std::move(worker_);
  if (!worker) return Err{AsrSinkError::AlreadyStopped{}};
  worker->thread.join();
  // An empty outcome means run threw, and the inputs were lost with it.
  if (!worker->outcome) return Err{AsrSinkError::ThreadFailed{}};
  return std::move(*worker->outcome);
}

std::map<std::string, AsrInputMetricsSnapshot> AsrSink::stats() const {
  std::map<std::string, AsrInputMetricsSnapshot> out;
  // metrics_ is null only in a moved-from sink, which reports an empty map.
  if (!metrics_) return out;
  for (const auto& [id, input_metrics] : *metrics_) out.emplace(id, snapshot(*input_metrics));
  return out;
}

}  // namespace core_engine::outputs::asr_sink
