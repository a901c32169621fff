// The platform-free parts of screen-capture handling: buffer normalisation,
// selection by id, and the reading of a content-fetch failure text.
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "sources/screen_capture.hpp"

namespace {

using core_engine::sources::screen_capture::AudioBufferRef;
using core_engine::sources::screen_capture::content_failure_text;
using core_engine::sources::screen_capture::normalize_audio_buffers_into_scratch;
using core_engine::sources::screen_capture::select_items_by_ids;

// Distinct ascending values, so the expected tables show which source sample went where.
std::vector<float> counting(std::size_t count, float start = 0.0F) {
  std::vector<float> values(count);
  for (std::size_t i = 0; i < count; ++i) values[i] = start + static_cast<float>(i);
  return values;
}

// One table row: the buffers, each buffer's channel count at the same index, the number of target
// channels, and the exact interleaved result.
struct NormalizeCase {
  const char* name;
  std::vector<std::vector<float>> buffers;
  std::vector<std::uint32_t> channels;
  std::size_t targets;
  std::vector<float> expected;
};

// Pairs frame f of two planes; `frames` caps the count, so the unequal-plane case stops at the
// shorter plane.
std::vector<float> interleave(const std::vector<float>& left, const std::vector<float>& right, std::size_t frames) {
  std::vector<float> out;
  for (std::size_t f = 0; f < frames; ++f) {
    out.push_back(left[f]);
    out.push_back(right[f]);
  }
  return out;
}

std::vector<NormalizeCase> normalize_cases() {
  const std::vector<float> mono = counting(480);
  const std::vector<float> second = counting(480, 1000.0F);
  std::vector<float> mono_twice;
  for (const float v : mono) mono_twice.insert(mono_twice.end(), {v, v});
  // Sample c of frame f holds f * 10 + c, so keeping only channels 0 and 1 is easy to express.
  std::vector<float> six(480 * 6);
  std::vector<float> six_first_two;
  for (std::size_t f = 0; f < 480; ++f) {
    for (std::size_t c = 0; c < 6; ++c) six[f * 6 + c] = static_cast<float>(f * 10 + c);
    six_first_two.insert(six_first_two.end(), {static_cast<float>(f * 10), static_cast<float>(f * 10 + 1)});
  }
  const std::vector<float> stereo = counting(960);
  const std::vector<float> shorter = counting(470, 1000.0F);
  // Worked cases: 5 samples at 2 channels give 2 whole frames (4 samples); a 2-channel first plane
  // already fills both targets, so the second plane adds nothing; 480 and 470 frames give 470.
  return {
      {"mono to both channels", {mono}, {1}, 2, mono_twice},
      {"six channels keep the first two", {six}, {6}, 2, six_first_two},
      {"stereo passes through", {stereo}, {2}, 2, stereo},
      {"partial last frame ignored", {counting(5)}, {2}, 2, counting(4)},
      {"zero channels count as one", {counting(3)}, {0}, 2, {0, 0, 1, 1, 2, 2}},
      {"two planes alternate", {mono, second}, {1, 1}, 2, interleave(mono, second, 480)},
      {"unequal planes give the shorter", {mono, shorter}, {1, 1}, 2, interleave(mono, shorter, 470)},
      {"three planes keep the first two",
       {mono, second, counting(480, 5000.0F)},
       {1, 1, 1},
       2,
       interleave(mono, second, 480)},
      {"a stereo plane fills the frame first", {counting(4), counting(2, 100.0F)}, {2, 1}, 2, {0, 1, 2, 3}},
      {"no buffers", {}, {}, 2, {}},
      {"one empty buffer", {{}}, {1}, 2, {}},
      {"one empty plane of two", {mono, {}}, {1, 1}, 2, {}},
      {"single frame short of a stereo frame", {counting(1)}, {2}, 2, {}},
      {"no target channels", {mono}, {1}, 0, {}},
  };
}

TEST(Normalize, Table) {
  // The scratch starts with 7 stale values, and each call must leave exactly the expected content,
  // including the empty cases.
  std::vector<float> scratch(7, -1.0F);  // stale content must go
  for (const NormalizeCase& c : normalize_cases()) {
    SCOPED_TRACE(c.name);
    std::vector<AudioBufferRef> views;
    // `channels[i]` pairs with `buffers[i]`, so the two vectors in each row must have the same
    // length.
    for (std::size_t i = 0; i < c.buffers.size(); ++i) views.push_back(AudioBufferRef{c.buffers[i], c.channels[i]});
    normalize_audio_buffers_into_scratch(views, c.targets, scratch);
    EXPECT_EQ(scratch, c.expected);
  }
}

// The first call grows scratch to 960 samples; the second needs only 20 (10 mono frames doubled),
// so the same storage must be reused.
TEST(Normalize, KeepsItsCapacityBetweenDeliveries) {
  std::vector<float> scratch;
  const std::vector<float> big = counting(960);
  const std::array<AudioBufferRef, 1> large{AudioBufferRef{big, 2}};
  normalize_audio_buffers_into_scratch(large, 2, scratch);
  const float* storage = scratch.data();
  const std::vector<float> small = counting(10);
  const std::array<AudioBufferRef, 1> few{AudioBufferRef{small, 1}};
  normalize_audio_buffers_into_scratch(few, 2, scratch);
  EXPECT_EQ(scratch.size(), 20U);
  EXPECT_EQ(scratch.data(), storage);
}

// `tag` identifies which element was selected, since ids may repeat.
struct Item {
  std::uint32_t id;
  char tag;
};

enum class Failure { NoIds, NoItems, Missing };
struct SelectError {
  Failure failure;
  std::vector<std::uint32_t> missing;
};

// Adapts `select_items_by_ids`: the lambda extracts the id, and the three factories build the
// error for no ids, no items and missing ids.
core_engine::Result<std::vector<const Item*>, SelectError> select(const std::vector<Item>& items,
                                                                  const std::vector<std::uint32_t>& ids) {
  return select_items_by_ids(
      std::span<const Item>(items), std::span<const std::uint32_t>(ids), [](const Item& item) { return item.id; },
      [] {
        return SelectError{Failure::NoIds, {}};
      },
      [] {
        return SelectError{Failure::NoItems, {}};
      },
      [](std::vector<std::uint32_t> missing) {
        return SelectError{Failure::Missing, std::move(missing)};
      });
}

std::string tags(const std::vector<const Item*>& selected) {
  std::string out;
  for (const Item* item : selected) out += item->tag;
  return out;
}

TEST(SelectItemsByIds, FollowsTheRequestOrder) {
  const std::vector<Item> items{{3, 'a'}, {5, 'b'}, {5, 'c'}};
  EXPECT_EQ(tags(select(items, {5, 3}).value()), "ba");
  // Items 'b' and 'c' share id 5; each request for 5 yields the first of them, 'b'.
  EXPECT_EQ(tags(select(items, {5, 5}).value()), "bb");  // the first match, twice
}

TEST(SelectItemsByIds, Failures) {
  const std::vector<Item> items{{3, 'a'}, {5, 'b'}};
  auto missing = select(items, {9, 5, 7});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().failure, Failure::Missing);
  // Only the unfound ids are reported, in request order: 9 before 7, with 5 left out.
  EXPECT_EQ(missing.error().missing, (std::vector<std::uint32_t>{9, 7}));
  EXPECT_EQ(select(items, {}).error().failure, Failure::NoIds);
  EXPECT_EQ(select({}, {1}).error().failure, Failure::NoItems);
  // With both lists empty the error is NoIds, not NoItems.
  EXPECT_EQ(select({}, {}).error().failure, Failure::NoIds);  // ids are checked first
}

TEST(ContentFailureText, ReadsUpToTheFirstZeroAndTrims) {
  const auto read = [](std::string bytes) {
    // The 1024-byte buffer is zero-filled, so the copied text ends at the first zero after it.
    std::array<char, 1024> buffer{};
    std::copy(bytes.begin(), bytes.end(), buffer.begin());
    return content_failure_text(buffer);
  };
  EXPECT_EQ(read("  \tThe user declined\n "), "The user declined");
  // The explicit length keeps the embedded zero, which must end the text.
  EXPECT_EQ(read(std::string("first\0second", 12)), "first");
  EXPECT_EQ(read("caf\xC3\xA9"), "caf\xC3\xA9");
  // Empty and blank texts, and byte sequences the function does not accept, all give the generic
  // message.
  for (const char* unusable : {"", "   \n", "\xFF\xFE", "bad \xC3", "\xC0\xAF", "\xED\xA0\x80"}) {
    EXPECT_EQ(read(unusable), "failed to retrieve shareable content") << unusable;
  }
  // A buffer without any zero byte is read whole.
  std::array<char, 4> full{'a', 'b', 'c', 'd'};
  // Without a zero byte, all four bytes are read.
  EXPECT_EQ(content_failure_text(full), "abcd");
}

}  // namespace
