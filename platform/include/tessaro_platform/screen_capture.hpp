// The screen-capture operations behind system audio, application audio and
// the display and application listings, as one thin adapter. The sources call
// nothing else of the capture framework. A macOS build implements this header
// over the frameworks; here the current host does (host.hpp).
//
// Objects follow the frameworks' ownership: the content owns its displays and
// applications, a stream owns its registered outputs, and releasing a stream
// makes no stop call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "tessaro_platform/core_audio.h"
#include "tessaro_platform/export.h"

namespace tessaro_platform::screen_capture {

// A content fetch gives up after this long.
inline constexpr int CONTENT_FETCH_TIMEOUT_SECS = 5;

// A display of the shareable content; `native` is the platform object, valid
// while the content lives.
struct Display {
  std::uint32_t display_id = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  const void* native = nullptr;
};

struct RunningApplication {
  std::int32_t process_id = 0;
  std::string application_name;
  std::string bundle_identifier;
  const void* native = nullptr;
};

// The shareable content: the displays and running applications, in the
// platform's order.
class TESSARO_PLATFORM_API ShareableContent {
 public:
  ShareableContent(std::vector<Display> displays, std::vector<RunningApplication> applications,
                   std::shared_ptr<const void> native);
  ShareableContent(ShareableContent&&) noexcept;
  ShareableContent& operator=(ShareableContent&&) noexcept;
  ShareableContent(const ShareableContent&) = delete;
  ShareableContent& operator=(const ShareableContent&) = delete;
  ~ShareableContent();

  const std::vector<Display>& displays() const { return displays_; }
  const std::vector<RunningApplication>& applications() const { return applications_; }

 private:
  std::vector<Display> displays_;
  std::vector<RunningApplication> applications_;
  std::shared_ptr<const void> native_;
};

// The content fetch. Calls the main-display query once, then asks for the content
// (desktop windows included, not only on-screen ones) and blocks at most
// CONTENT_FETCH_TIMEOUT_SECS. On failure writes a zero-terminated text into
// `error` ("Timeout waiting for shareable content", the platform's
// description, or "Unknown error"), cut at a character boundary to fit.
TESSARO_PLATFORM_API std::optional<ShareableContent> get_shareable_content(std::span<char> error);

// What a stream captures: a display, with or without chosen applications.
enum class FilterKind : std::uint8_t { Display, DisplayIncludingApplications };

class TESSARO_PLATFORM_API ContentFilter {
 public:
  // A whole display, excluding no windows.
  static ContentFilter display(const Display& display);
  // One display restricted to the given applications, excepting no windows.
  static ContentFilter display_including(const Display& display,
                                         std::span<const RunningApplication* const> applications);

  ContentFilter(ContentFilter&&) noexcept;
  ContentFilter& operator=(ContentFilter&&) noexcept;
  ContentFilter(const ContentFilter&) = delete;
  ContentFilter& operator=(const ContentFilter&) = delete;
  ~ContentFilter();

  struct Native;
  const Native& native() const { return *native_; }

 private:
  explicit ContentFilter(std::unique_ptr<Native> native);
  std::unique_ptr<Native> native_;
};

// The settings a stream configuration receives; a field left
// empty is not set.
struct StreamConfiguration {
  std::optional<bool> captures_audio;
  std::optional<bool> excludes_current_process_audio;
  std::optional<std::uint32_t> sample_rate;
  std::optional<std::uint32_t> channel_count;
};

enum class OutputType : std::uint8_t { Screen = 0, Audio = 1 };

// A delivered sample buffer; valid only during the output call that receives
// it, which is also when it is released.
class SampleBuffer;

// The audio buffer list of a sample buffer together with its
// retained block buffer, both released when this object is. Holds lists of
// up to INLINE_BUFFERS buffers without allocating.
class TESSARO_PLATFORM_API RetainedAudioBufferList {
 public:
  static constexpr std::size_t INLINE_BUFFERS = 8;

  RetainedAudioBufferList();
  RetainedAudioBufferList(const RetainedAudioBufferList&) = delete;
  RetainedAudioBufferList& operator=(const RetainedAudioBufferList&) = delete;
  ~RetainedAudioBufferList();

  // Size query, then fill. False when the sample buffer has no audio buffer
  // list; the object is then empty.
  bool fill(const SampleBuffer& buffer);
  const AudioBufferList* list() const { return list_; }
  void release();

 private:
  alignas(AudioBufferList) unsigned char inline_[sizeof(AudioBufferList) + (INLINE_BUFFERS - 1) * sizeof(AudioBuffer)];
  std::unique_ptr<unsigned char[]> heap_;
  std::size_t heap_size_ = 0;
  AudioBufferList* list_ = nullptr;
  std::shared_ptr<const void> block_;
};

// The stream output protocol: receives every sample buffer of its type on the
// output's serial queue.
class TESSARO_PLATFORM_API StreamOutput {
 public:
  virtual ~StreamOutput();
  virtual void did_output_sample_buffer(const SampleBuffer& buffer, OutputType type) = 0;

 protected:
  StreamOutput() = default;
  StreamOutput(const StreamOutput&) = default;
  StreamOutput& operator=(const StreamOutput&) = default;
};

// A capture stream: creation, outputs, start and stop, release.
class TESSARO_PLATFORM_API Stream {
 public:
  // The stream's delegate writes "SCStream error: {} (code: {})"
  // to standard error when the platform stops the stream with an error.
  Stream(const ContentFilter& filter, const StreamConfiguration& configuration);
  Stream(Stream&&) noexcept;
  Stream& operator=(Stream&&) noexcept;
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;
  // Releases the stream and its registered outputs; no stop call.
  ~Stream();

  // Registers the output on a dedicated serial queue of
  // user-interactive quality of service. Takes the output either way; a
  // refused output is released before this returns false.
  bool add_stream_output(std::unique_ptr<StreamOutput> output, OutputType type);

  // Each blocks until the platform's completion arrives. Empty on
  // success, else "Failed to start capture: {}" / "Failed to stop capture: {}".
  std::optional<std::string> start_capture();
  std::optional<std::string> stop_capture();

  struct Native;

 private:
  std::unique_ptr<Native> native_;
};

}  // namespace tessaro_platform::screen_capture
