// What the two screen-capture sources share that needs no platform layer:
// picking requested items by id, the failure text of a content fetch, and
// rearranging delivered audio buffers into interleaved frames. What works on
// the platform's types is in screen_capture_platform.hpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

#include "realtime.hpp"
#include "result.hpp"

namespace core_engine::sources::screen_capture {

// One audio buffer of a sample buffer, valid during the delivery only.
// `channels` are interleaved within the buffer and at least 1.
struct AudioBufferRef {
  std::span<const float> samples;
  std::uint32_t channels = 1;
};

// Fills `scratch` with interleaved frames of `target_channels` channels: one
// buffer is read as interleaved frames (mono repeated on every channel, extra
// channels dropped, a trailing partial frame ignored); several buffers are
// planes, walked in order until each frame is full, over the frames all of
// them hold. Real-time safe: allocates only to grow `scratch`.
void normalize_audio_buffers_into_scratch(std::span<const AudioBufferRef> buffers, std::size_t target_channels,
                                          std::vector<float>& scratch) TESSARO_NONBLOCKING;

// For each id in request order, the first item with that id; a repeated id
// selects its item again. Errors, in this order: no ids, no items, the ids
// that matched nothing (in request order).
template <typename Item, typename IdOf, typename EmptyIds, typename EmptyItems, typename Missing>
auto select_items_by_ids(std::span<const Item> items, std::span<const std::uint32_t> ids, IdOf id_of,
                         EmptyIds empty_ids, EmptyItems empty_items, Missing missing)
    -> Result<std::vector<const Item*>, std::invoke_result_t<EmptyIds>> {
  if (ids.empty()) return Err{empty_ids()};
  if (items.empty()) return Err{empty_items()};
  std::vector<const Item*> selected;
  std::vector<std::uint32_t> not_found;
  for (const std::uint32_t id : ids) {
    const Item* match = nullptr;
    for (const Item& item : items) {
      if (id_of(item) == id) {
        match = &item;
        break;
      }
    }
    if (match != nullptr) {
      selected.push_back(match);
    } else {
      not_found.push_back(id);
    }
  }
  if (!not_found.empty()) return Err{missing(std::move(not_found))};
  return selected;
}

// The failure text of a content fetch as the platform wrote it into its
// buffer: up to the first zero byte, trimmed; a fixed text when that leaves
// nothing or is not UTF-8.
std::string content_failure_text(std::span<const char> buffer);

}  // namespace core_engine::sources::screen_capture
