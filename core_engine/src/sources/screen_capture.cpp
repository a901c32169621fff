/*
 * Rearranges delivered audio buffers into interleaved frames in a caller-owned scratch vector, and
 * turns a zero-terminated failure buffer into text. The failure text is trimmed of whitespace and
 * passed through a hand-written UTF-8 check, with a fixed message as the fallback.
 */
#include "sources/screen_capture.hpp"

#include <algorithm>
#include <array>
#include <string_view>

namespace core_engine::sources::screen_capture {

namespace {

// Decodes one sequence per step: the lead byte gives the length (1 to 4) and its payload bits, and
// each continuation byte must be 10xxxxxx and adds six bits. Example: C3 A9 has length 2 and
// decodes to (0x03 << 6) | 0x29 = 0xE9, which is at least 0x80, so it is accepted.
bool valid_utf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    std::size_t length = 0;
    std::uint32_t code = 0;
    if (lead < 0x80) {
      length = 1;
      code = lead;
    } else if ((lead & 0xE0U) == 0xC0U) {
      length = 2;
      code = lead & 0x1FU;
    } else if ((lead & 0xF0U) == 0xE0U) {
      length = 3;
      code = lead & 0x0FU;
    } else if ((lead & 0xF8U) == 0xF0U) {
      length = 4;
      code = lead & 0x07U;
    } else {
      return false;
    }
    // A sequence cut off by the end of the text fails instead of reading past it.
    if (i + length > text.size()) return false;
    for (std::size_t k = 1; k < length; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0U) != 0x80U) return false;
      code = (code << 6) | (next & 0x3FU);
    }
    // Overlong forms, surrogates and values past the last code point.
    constexpr std::array<std::uint32_t, 5> smallest{0, 0, 0x80, 0x800, 0x10000};
    // The table is indexed by length: C0 80 decodes to 0, which is below smallest[2] = 0x80, so
    // the overlong form is refused.
    if (code < smallest[length] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
    i += length;
  }
  return true;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

}  // namespace

void normalize_audio_buffers_into_scratch(std::span<const AudioBufferRef> buffers, std::size_t target_channels,
                                          std::vector<float>& scratch) TESSARO_NONBLOCKING {
  scratch.clear();
  if (buffers.empty() || target_channels == 0) return;
  const std::size_t targets = target_channels;

  if (buffers.size() == 1) {
    const AudioBufferRef& buffer = buffers.front();
    // A channel count of 0 is read as 1, which keeps both the division and the channels - 1 index
    // valid.
    const std::size_t channels = std::max<std::uint32_t>(buffer.channels, 1);
    const std::size_t frames = buffer.samples.size() / channels;
    if (frames == 0) return;
    // Grows only past any size before.
    TESSARO_NONBLOCKING_UNCHECKED(scratch.resize(frames * targets));
    // Channel k of the output is channel min(k, C - 1) of the input: mono
    // goes to every channel, a wider frame keeps its first channels.
    for (std::size_t f = 0; f < frames; ++f) {
      for (std::size_t k = 0; k < targets; ++k) {
        scratch[f * targets + k] = buffer.samples[f * channels + std::min(k, channels - 1)];
      }
    }
    return;
  }

  // With several buffers, only the frames the shortest one holds are read, so each index f *
  // channels + k stays in bounds.
  std::size_t frames = SIZE_MAX;
  for (const AudioBufferRef& buffer : buffers) {
    frames = std::min(frames, buffer.samples.size() / std::max<std::uint32_t>(buffer.channels, 1));
  }
  if (frames == 0) return;
  TESSARO_NONBLOCKING_UNCHECKED(scratch.resize(frames * targets));
  for (std::size_t f = 0; f < frames; ++f) {
    float* out = scratch.data() + f * targets;
    std::size_t written = 0;
    for (const AudioBufferRef& buffer : buffers) {
      const std::size_t channels = std::max<std::uint32_t>(buffer.channels, 1);
      // Example: with 2 targets, mono planes A and B give A[f], B[f]. A single stereo plane fills
      // both slots, and the loop stops.
      for (std::size_t k = 0; k < channels && written < targets; ++k) out[written++] = buffer.samples[f * channels + k];
      if (written == targets) break;
    }
    // Fewer planes than target channels: the last one fills the frame.
    for (; written < targets; ++written) out[written] = out[written - 1];
  }
}

std::string content_failure_text(std::span<const char> buffer) {
  const auto end = std::find(buffer.begin(), buffer.end(), '\0');
  std::string_view text(buffer.data(), static_cast<std::size_t>(end - buffer.begin()));
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  // The buffer is read up to the first zero byte, or to its end if there is none, and trimmed
  // before the check.
  if (text.empty() || !valid_utf8(text)) return "failed to retrieve shareable content";
  return std::string(text);
}

}  // namespace core_engine::sources::screen_capture
