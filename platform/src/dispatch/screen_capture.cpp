// The screen-capture adapter's objects, the same for every host: content,
// filters, buffer lists, and streams that forward to the host that made them.
#include "tessaro_platform/screen_capture.hpp"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <utility>

#include "tessaro_platform/host.hpp"

namespace tessaro_platform::screen_capture {

// Writes one line to stderr and flushes it at once; %.*s prints exactly description.size() bytes,
// so the view does not need to be null-terminated.
void report_stream_error(std::string_view description, std::int64_t code) {
  std::fprintf(stderr, "SCStream error: %.*s (code: %lld)\n", static_cast<int>(description.size()), description.data(),
               static_cast<long long>(code));
  std::fflush(stderr);
}

// Copies at most error.size() - 1 bytes and always terminates; an empty span receives nothing.
// When the text is cut, the cut point moves back over UTF-8 continuation bytes (10xxxxxx). For
// example, with a 3-byte span and text "aé!" (bytes 61 C3 A9 21), length starts at 2, text[2] is
// A9, a continuation byte, so only "a" is copied.
void write_error(std::span<char> error, std::string_view text) {
  if (error.empty()) return;
  std::size_t length = std::min(text.size(), error.size() - 1);
  if (length < text.size()) {
    while (length > 0 && (static_cast<unsigned char>(text[length]) & 0xC0U) == 0x80U) --length;
  }
  std::memcpy(error.data(), text.data(), length);
  error[length] = '\0';
}

// native_ is type-erased as shared_ptr<const void>, so the content can keep host-made data alive
// without knowing its type.
ShareableContent::ShareableContent(std::vector<Display> displays, std::vector<RunningApplication> applications,
                                   std::shared_ptr<const void> native)
    : displays_(std::move(displays)), applications_(std::move(applications)), native_(std::move(native)) {}
ShareableContent::ShareableContent(ShareableContent&&) noexcept = default;
ShareableContent& ShareableContent::operator=(ShareableContent&&) noexcept = default;
ShareableContent::~ShareableContent() = default;

// Goes to whichever host is current when called; error is the caller's buffer for failure text and
// is left to that host to fill.
std::optional<ShareableContent> get_shareable_content(std::span<char> error) {
  return current_host().get_shareable_content(error);
}

ContentFilter::ContentFilter(std::unique_ptr<Native> native) : native_(std::move(native)) {}
ContentFilter::ContentFilter(ContentFilter&&) noexcept = default;
ContentFilter& ContentFilter::operator=(ContentFilter&&) noexcept = default;
ContentFilter::~ContentFilter() = default;

// Filters keep only ids: the display id here and, in display_including, the process id of every
// listed application in span order, with duplicates kept. Every pointer in the span is
// dereferenced.
ContentFilter ContentFilter::display(const Display& display) {
  auto native = std::make_unique<Native>();
  native->kind = FilterKind::Display;
  native->display_id = display.display_id;
  return ContentFilter(std::move(native));
}

ContentFilter ContentFilter::display_including(const Display& display,
                                               std::span<const RunningApplication* const> applications) {
  auto native = std::make_unique<Native>();
  native->kind = FilterKind::DisplayIncludingApplications;
  native->display_id = display.display_id;
  for (const RunningApplication* application : applications) native->pids.push_back(application->process_id);
  return ContentFilter(std::move(native));
}

RetainedAudioBufferList::RetainedAudioBufferList() = default;
RetainedAudioBufferList::~RetainedAudioBufferList() = default;

// Any earlier list is dropped first, so a false return leaves nothing retained. AudioBufferList
// already holds one AudioBuffer, so n buffers need n - 1 more entries; a count of 0 is sized as 1.
// For example, 3 buffers need sizeof(AudioBufferList) + 2 * sizeof(AudioBuffer).
bool RetainedAudioBufferList::fill(const SampleBuffer& buffer) {
  release();
  if (!buffer.has_buffer_list) return false;
  // The size query: a list of n buffers occupies the header and n entries.
  const std::size_t count = buffer.buffers.size();
  const std::size_t size = sizeof(AudioBufferList) + (std::max<std::size_t>(count, 1) - 1) * sizeof(AudioBuffer);
  unsigned char* storage = inline_;
  if (size > sizeof inline_) {
    // The heap block only grows and is kept across fills, so a list of the same or smaller size
    // reuses it.
    if (heap_size_ < size) {
      heap_ = std::make_unique<unsigned char[]>(size);
      heap_size_ = size;
    }
    storage = heap_.get();
  }
  // The fill.
  list_ = reinterpret_cast<AudioBufferList*>(storage);
  list_->mNumberBuffers = static_cast<UInt32>(count);
  AudioBuffer* entries = list_->mBuffers;
  for (std::size_t i = 0; i < count; ++i) entries[i] = buffer.buffers[i];
  // The copied block keeps whatever owns the buffers' data alive until release() or the next fill.
  block_ = buffer.block;
  return true;
}

// Only the view and the block are dropped; the heap storage stays for the next fill.
void RetainedAudioBufferList::release() {
  list_ = nullptr;
  block_.reset();
}

StreamOutput::~StreamOutput() = default;

Stream::Native::~Native() = default;

// acquire_host_for_object counts the stream as live before make_stream runs, so select_host
// refuses to switch hosts while it exists. The destructor and the move assignment give that count
// back.
Stream::Stream(const ContentFilter& filter, const StreamConfiguration& configuration)
    : native_(acquire_host_for_object().make_stream(filter.native(), configuration)) {}

// The moved-from Stream is left with a null native_, so only one of the two gives back the count.
Stream::Stream(Stream&&) noexcept = default;
// Our own native is released and its count returned before we take the other's. The count then
// travels with the moved native, and the moved-from stream's destructor returns nothing.
Stream& Stream::operator=(Stream&& other) noexcept {
  if (this != &other) {
    if (native_) {
      native_.reset();
      release_host_object();
    }
    native_ = std::move(other.native_);
  }
  return *this;
}

Stream::~Stream() {
  if (!native_) return;
  native_.reset();
  release_host_object();
}

// Goes to the stream's own native object, not to current_host(), so a stream is answered by the
// host that made it.
bool Stream::add_stream_output(std::unique_ptr<StreamOutput> output, OutputType type) {
  return native_->add_stream_output(std::move(output), type);
}

std::optional<std::string> Stream::start_capture() { return native_->start_capture(); }

std::optional<std::string> Stream::stop_capture() { return native_->stop_capture(); }

}  // namespace tessaro_platform::screen_capture
