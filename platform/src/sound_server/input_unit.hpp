// An audio unit of the sound-server host: a record stream on one of the
// server's sources, delivered through the unit's input callback the way the
// platform's I/O thread delivers hardware buffers.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "connection.hpp"
#include "tessaro_platform/core_audio.h"

namespace tessaro_platform::sound_server {

class InputUnit {
 public:
  explicit InputUnit(bool voice_processing) : voice_processing_(voice_processing) {}
  InputUnit(const InputUnit&) = delete;
  InputUnit& operator=(const InputUnit&) = delete;
  ~InputUnit();

  // Each returns a status; a failure to reach the server leaves its words in
  // `failure`.
  OSStatus set_current_device(AudioObjectID device, std::string& failure);
  OSStatus initialize(std::string& failure);
  OSStatus uninitialize();
  OSStatus set_input_callback(const AURenderCallbackStruct& callback);
  OSStatus stream_format(AudioStreamBasicDescription& format) const;
  OSStatus buffer_frames(UInt32& frames) const;
  OSStatus start(std::string& failure);
  OSStatus stop();
  // On the loop thread, inside the input callback: copies the piece being
  // delivered. Never blocks or allocates.
  OSStatus render(UInt32 frames, AudioBufferList* data);

 private:
  static void on_read(pa_stream* stream, std::size_t bytes, void* self);
  void deliver(const float* samples, std::size_t frames);
  void close_stream();

  bool voice_processing_;
  std::optional<AudioObjectID> current_device_;
  std::shared_ptr<Connection> connection_;
  // The bound source, once initialised.
  std::optional<AudioObjectID> source_index_;
  std::string source_name_;
  std::uint32_t rate_ = 0;
  std::uint32_t channels_ = 0;
  AURenderCallbackStruct callback_{nullptr, nullptr};
  pa_stream* stream_ = nullptr;
  // What render copies: the piece of the server's buffer being delivered.
  const float* piece_ = nullptr;
  std::size_t piece_frames_ = 0;
  // Delivered in place of a hole in the server's data.
  std::vector<float> silence_;
  double sample_time_ = 0;
};

}  // namespace tessaro_platform::sound_server
