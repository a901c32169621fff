/*
 * Implements MasterFormatConverter, which turns interleaved f32 input into the output format's
 * channel count and rate. Each convert call validates the input, maps channels into mapped_ (or
 * reads the input in place when only resampling is needed), then either copies it straight out or
 * feeds the sinc resampler whole chunks, carrying any remainder in pending_. Resampler output
 * lands in per-channel output_storage_; append_trimmed_resampler_output drops the start-up delay
 * through trim_remaining_, caps the running total at expected_output_frames and interleaves the
 * rest. finish drains pending_ and keeps processing until that cap is met.
 */
#include "converter.hpp"

#include <algorithm>
#include <functional>
#include <limits>

namespace core_engine::converter {

namespace {

constexpr std::uint64_t U64_MAX = std::numeric_limits<std::uint64_t>::max();

__extension__ typedef unsigned __int128 u128;

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  // Tests for overflow without computing it. For example, a = U64_MAX - 1 and b = 5 give U64_MAX.
  return b > U64_MAX - a ? U64_MAX : a + b;
}

std::string channels_text(std::uint16_t channels) {
  return std::to_string(static_cast<unsigned>(channels));
}

}  // namespace

std::string InputConversionError::message() const {
  // The alternatives are tested in Payload order. The final get can only meet ResamplerProcess,
  // the one alternative left of the five.
  if (const auto* e = std::get_if<InputLengthNotDivisible>(&payload_)) {
    return "input length " + std::to_string(e->samples) + " is not divisible by channels " +
           channels_text(e->channels);
  }
  if (const auto* e = std::get_if<UnsupportedChannelConversion>(&payload_)) {
    return "unsupported channel conversion: " + channels_text(e->input_channels) + " -> " +
           channels_text(e->output_channels);
  }
  if (const auto* e = std::get_if<UnsupportedSampleFormat>(&payload_)) {
    return "unsupported sample format conversion: " + std::string(format::to_string(e->input)) +
           " -> " + std::string(format::to_string(e->output));
  }
  if (const auto* e = std::get_if<ResamplerInit>(&payload_)) {
    return "resampler initialization failed: " + e->reason;
  }
  return "resampler process failed: " + std::get<ResamplerProcess>(payload_).reason;
}

Result<MasterFormatConverter, InputConversionError> MasterFormatConverter::create(
    AudioFormat input, AudioFormat output) {
  // I16 on either side is refused before any resampler is built, and the error carries both
  // formats.
  if (input.sample_format == SampleFormat::I16 || output.sample_format == SampleFormat::I16) {
    return Err{InputConversionError::UnsupportedSampleFormat{input.sample_format,
                                                             output.sample_format}};
  }
  // Equal rates need no resampler and no trim, so convert only maps channels.
  if (input.sample_rate == output.sample_rate) {
    return MasterFormatConverter(input, output, std::nullopt, 0);
  }
  const double ratio = static_cast<double>(output.sample_rate) / static_cast<double>(input.sample_rate);
  auto built = resampler::SincResampler::create(ratio, output.channels);
  if (!built) {
    return Err{InputConversionError::ResamplerInit{std::move(built).error()}};
  }
  // The resampler's output starts half its kernel (in input frames) late.
  const double delay =
      static_cast<double>(built.value().interpolation_length()) * ratio * 0.5;
  // Converting a double at or above 2^64 to uint64_t is undefined, so the value saturates first.
  // With an interpolation length of 64 and 44100 -> 48000 (ratio about 1.088), the delay is about
  // 34.8, which truncates to a trim of 34.
  const std::uint64_t trim =
      delay >= 18446744073709551616.0 ? U64_MAX : static_cast<std::uint64_t>(delay);
  return MasterFormatConverter(input, output, std::move(built).value(), trim);
}

MasterFormatConverter::MasterFormatConverter(AudioFormat input, AudioFormat output,
                                             std::optional<resampler::SincResampler> resampler,
                                             std::uint64_t trim_remaining)
    : input_format_(input),
      output_format_(output),
      resampler_(std::move(resampler)),
      trim_remaining_(trim_remaining) {}

Result<void, InputConversionError> MasterFormatConverter::check_input(
    std::span<const float> input) const {
  const std::uint16_t in_channels = input_format_.channels;
  const std::uint16_t out_channels = output_format_.channels;
  // A zero channel count is caught here, before it can be used as a divisor. 7 samples at 2
  // channels fail this check.
  if (in_channels == 0 || input.size() % in_channels != 0) {
    return Err{InputConversionError::InputLengthNotDivisible{input.size(), in_channels}};
  }
  // Only equal counts, 1 -> 2 and 2 -> 1 pass, so 2 -> 6 is refused. Both checks run before any
  // member changes.
  if (in_channels != out_channels && !(in_channels == 1 && out_channels == 2) &&
      !(in_channels == 2 && out_channels == 1)) {
    return Err{InputConversionError::UnsupportedChannelConversion{in_channels, out_channels}};
  }
  return Ok{};
}

void MasterFormatConverter::map_channels(std::span<const float> input) {
  const std::uint16_t in_channels = input_format_.channels;
  const std::uint16_t out_channels = output_format_.channels;
  if (in_channels == out_channels) {
    mapped_.assign(input.begin(), input.end());
  } else if (in_channels == 1) {
    mapped_.resize(input.size() * 2);
    for (std::size_t i = 0; i < input.size(); ++i) {
      mapped_[2 * i] = input[i];
      mapped_[2 * i + 1] = input[i];
    }
  } else {
    const std::size_t frames = input.size() / 2;
    mapped_.resize(frames);
    for (std::size_t f = 0; f < frames; ++f) {
      mapped_[f] = (input[2 * f] + input[2 * f + 1]) * 0.5F;
    }
  }
}

namespace {

// Whether `input` lies in the storage of `output`.
bool overlaps(std::span<const float> input, const std::vector<float>& output) {
  // std::less gives a total order even over unrelated pointers. The whole capacity of output
  // counts, because output is cleared and refilled within its storage.
  const std::less<const float*> before;
  const float* storage = output.data();
  return !input.empty() && storage != nullptr && before(input.data(), storage + output.capacity()) &&
         before(storage, input.data() + input.size());
}

}  // namespace

Result<void, InputConversionError> MasterFormatConverter::convert(std::span<const float> input,
                                                                  std::vector<float>& output) {
  if (auto checked = check_input(input); !checked) {
    return checked;
  }
  const std::size_t channels = output_format_.channels;
  // Resampling reads input of the output's channel count where it lies (the
  // chunks are deinterleaved straight into the resampler), unless it lies in
  // the output buffer, which is rewritten below.
  std::span<const float> mapped = input;
  // The copy into mapped_ is needed whenever there is no resampler, the channel counts differ, or
  // the input lies in output, which output.clear() and the appends below would overwrite.
  if (!resampler_ || input_format_.channels != output_format_.channels || overlaps(input, output)) {
    map_channels(input);
    mapped = mapped_;
  }
  // Frames are counted after mapping, in output channels, before any resampling. This means limit
  // below already includes this call.
  input_frames_total_ = saturating_add(input_frames_total_, mapped.size() / channels);
  output.clear();

  if (!resampler_) {
    output.insert(output.end(), mapped.begin(), mapped.end());
    output_frames_total_ = saturating_add(output_frames_total_, mapped.size() / channels);
    return Ok{};
  }

  // The frames to resample are those of pending_ followed by those of
  // `mapped`, taken in whole chunks.
  const std::uint64_t limit = expected_output_frames();
  const std::size_t chunk = resampler_->input_frames_next();
  const std::size_t held = pending_.size() / channels;
  // The loop runs over whole chunks only. With chunk 1024, held 300 and 2000 mapped frames, frames
  // is 2300: two chunks run, consumed is 2048 and 252 frames are left.
  const std::size_t frames = held + mapped.size() / channels;
  std::size_t consumed = 0;
  while (frames - consumed >= chunk) {
    load_chunk(mapped, consumed, chunk);
    ensure_output_storage();
    auto processed = process_chunk(chunk);
    if (!processed) {
      // All of the call stays pending, the chunks done included.
      pending_.insert(pending_.end(), mapped.begin(), mapped.end());
      // output keeps whatever the earlier chunks of this call appended.
      return Err{std::move(processed).error()};
    }
    append_trimmed_resampler_output(processed.value().output_frames_written, limit, output);
    consumed += chunk;
  }
  // What is left, under one chunk, waits for the next call.
  if (consumed <= held) {
    pending_.erase(pending_.begin(),
                   pending_.begin() + static_cast<std::ptrdiff_t>(consumed * channels));
    pending_.insert(pending_.end(), mapped.begin(), mapped.end());
  } else {
    pending_.assign(mapped.begin() + static_cast<std::ptrdiff_t>((consumed - held) * channels),
                    mapped.end());
  }
  return Ok{};
}

Result<void, InputConversionError> MasterFormatConverter::finish(std::vector<float>& output) {
  output.clear();
  if (!resampler_) {
    pending_.clear();
    return Ok{};
  }
  const std::uint64_t limit = expected_output_frames();
  // Once the output already reaches the cap, flushing can add nothing.
  if (output_frames_total_ >= limit) {
    pending_.clear();
    return Ok{};
  }
  const std::size_t channels = output_format_.channels;
  const std::size_t chunk = resampler_->input_frames_next();
  // The first passes drain what is pending; later ones feed silence until
  // the output reaches what the input implies.
  while (true) {
    // Once pending_ is empty, frames is 0 and process_chunk(0) still runs to flush the resampler.
    const std::size_t frames = std::min(chunk, pending_.size() / channels);
    load_chunk({}, 0, frames);
    ensure_output_storage();
    auto processed = process_chunk(frames);
    if (!processed) {
      return Err{std::move(processed).error()};
    }
    const auto [used, written] = processed.value();
    if (frames > 0) {
      // Only the frames the resampler reports as used are dropped, and never more than were
      // loaded.
      const std::size_t drop = std::min(frames, used) * channels;
      pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(drop));
    }
    // Without this check, a resampler that stops producing output would make the loop endless.
    if (written == 0) {
      return Err{InputConversionError::ResamplerProcess{
          "resampler produced no output while finishing"}};
    }
    append_trimmed_resampler_output(written, limit, output);
    // append caps each addition at limit, so the total stops exactly at the cap.
    if (output_frames_total_ >= limit) {
      break;
    }
  }
  pending_.clear();
  return Ok{};
}

// ceil(input_frames_total * output rate / input rate), saturated: the most
// the converter may have emitted for the input so far.
std::uint64_t MasterFormatConverter::expected_output_frames() const {
  // The 128-bit product cannot overflow: a 64-bit total times a 32-bit rate needs at most 96 bits.
  // Adding rate - 1 before dividing rounds up. For example, 1000 frames at 44100 -> 48000 gives
  // 48,000,000 / 44100 = 1088.4, which becomes 1089.
  const u128 product = static_cast<u128>(input_frames_total_) * output_format_.sample_rate;
  const u128 rate = input_format_.sample_rate;
  const u128 frames = (product + rate - 1) / rate;
  return frames > U64_MAX ? U64_MAX : static_cast<std::uint64_t>(frames);
}

namespace {

// Frames `first` on of interleaved `source` into one buffer per channel.
void deinterleave(const float* source, std::size_t channels, std::size_t frames,
                  std::span<float> const* targets, std::size_t first) {
  // Mono and stereo get direct loops. Other counts stride through the source once per channel.
  if (channels == 1) {
    std::copy_n(source, frames, targets[0].data() + first);
    return;
  }
  if (channels == 2) {
    float* left = targets[0].data() + first;
    float* right = targets[1].data() + first;
    for (std::size_t f = 0; f < frames; ++f) {
      left[f] = source[2 * f];
      right[f] = source[2 * f + 1];
    }
    return;
  }
  for (std::size_t c = 0; c < channels; ++c) {
    float* target = targets[c].data() + first;
    for (std::size_t f = 0; f < frames; ++f) {
      target[f] = source[f * channels + c];
    }
  }
}

}  // namespace

// Deinterleaves `frames` frames, from frame `first` on, of pending_ followed
// by `fresh` into the resampler's next chunk.
void MasterFormatConverter::load_chunk(std::span<const float> fresh, std::size_t first,
                                       std::size_t frames) {
  const std::size_t channels = output_format_.channels;
  // The target spans are fetched from the resampler again for every chunk.
  input_targets_.resize(channels);
  for (std::size_t c = 0; c < channels; ++c) {
    input_targets_[c] = resampler_->chunk_input(c);
  }
  const std::size_t held = pending_.size() / channels;
  std::size_t loaded = 0;
  // `first` counts frames across pending_ followed by fresh. With held 300 and the first chunk of
  // 1024, 300 frames come from pending_ and 724 from fresh frame 0 on. The next chunk (first 1024)
  // loads nothing from pending_ and starts at fresh frame 724.
  if (first < held) {
    loaded = std::min(frames, held - first);
    deinterleave(pending_.data() + first * channels, channels, loaded, input_targets_.data(), 0);
  }
  if (loaded < frames) {
    const std::size_t from = first + loaded - held;
    deinterleave(fresh.data() + from * channels, channels, frames - loaded, input_targets_.data(),
                 loaded);
  }
}

void MasterFormatConverter::ensure_output_storage() {
  const std::size_t channels = output_format_.channels;
  // Each buffer has at least one frame, and is reallocated only when the resampler's maximum
  // changes.
  const std::size_t frames = std::max<std::size_t>(resampler_->output_frames_max(), 1);
  if (output_storage_.size() == channels) {
    for (std::vector<float>& buffer : output_storage_) {
      if (buffer.size() != frames) {
        buffer.assign(frames, 0.0F);
      }
    }
  } else {
    output_storage_.assign(channels, std::vector<float>(frames, 0.0F));
  }
}

Result<resampler::ProcessedFrames, InputConversionError> MasterFormatConverter::process_chunk(
    std::size_t loaded) {
  const std::size_t channels = output_format_.channels;
  output_views_.resize(channels);
  for (std::size_t c = 0; c < channels; ++c) {
    // output_storage_ must already be sized by ensure_output_storage. This is why each pass calls
    // load_chunk, then ensure_output_storage, then process_chunk.
    output_views_[c] = output_storage_[c];
  }
  auto processed = resampler_->process_loaded(output_views_, loaded);
  if (!processed) {
    return Err{InputConversionError::ResamplerProcess{std::move(processed).error()}};
  }
  return processed.value();
}

void MasterFormatConverter::append_trimmed_resampler_output(std::size_t written,
                                                            std::uint64_t limit,
                                                            std::vector<float>& output) {
  // Trimming runs across calls until the delay is used up. With trim 34 and 512 frames written, 34
  // are skipped and the trim reaches 0. Then at most room of the other 478 are taken, so the total
  // never passes limit.
  const std::uint64_t skip = std::min<std::uint64_t>(written, trim_remaining_);
  trim_remaining_ -= skip;
  const std::uint64_t room = limit > output_frames_total_ ? limit - output_frames_total_ : 0;
  const auto take = static_cast<std::size_t>(std::min<std::uint64_t>(room, written - skip));
  const auto first = static_cast<std::size_t>(skip);
  const std::size_t channels = output_format_.channels;
  // The per-channel storage is interleaved onto the end of output, so every chunk of one call
  // accumulates there.
  if (channels == 1) {
    const float* mono = output_storage_[0].data() + first;
    output.insert(output.end(), mono, mono + take);
  } else {
    const std::size_t start = output.size();
    output.resize(start + take * channels);
    float* out = output.data() + start;
    if (channels == 2) {
      const float* left = output_storage_[0].data() + first;
      const float* right = output_storage_[1].data() + first;
      for (std::size_t f = 0; f < take; ++f) {
        out[2 * f] = left[f];
        out[2 * f + 1] = right[f];
      }
    } else {
      for (std::size_t c = 0; c < channels; ++c) {
        const float* source = output_storage_[c].data() + first;
        for (std::size_t f = 0; f < take; ++f) {
          out[f * channels + c] = source[f];
        }
      }
    }
  }
  output_frames_total_ = saturating_add(output_frames_total_, take);
}

}  // namespace core_engine::converter
