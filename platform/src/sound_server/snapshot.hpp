// What the sound server has, read in one round of queries: its defaults, its
// sources (microphones and monitors), its sinks (outputs), its clients
// (applications) and their playback streams.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "connection.hpp"

namespace tessaro_platform::sound_server {

struct SourceEntry {
  std::uint32_t index = 0;
  std::string name;
  std::string description;
  std::uint32_t rate = 0;
  std::uint8_t channels = 0;
  // A sink's monitor, not a microphone.
  bool monitor = false;
};

struct SinkEntry {
  std::uint32_t index = 0;
  std::string name;
  std::string description;
  std::string monitor_source_name;
};

struct ClientEntry {
  std::uint32_t index = 0;
  std::optional<std::int32_t> pid;
  std::string name;
  std::string binary;
};

// A playback stream. Its process id is its own, else its client's (native
// PipeWire clients carry it only on the client).
struct PlaybackEntry {
  std::uint32_t index = 0;
  std::uint32_t client = 0;
  std::uint32_t sink = 0;
  std::optional<std::int32_t> pid;
};

struct Snapshot {
  std::string default_sink;
  std::string default_source;
  std::vector<SourceEntry> sources;
  std::vector<SinkEntry> sinks;
  std::vector<ClientEntry> clients;
  std::vector<PlaybackEntry> playbacks;

  const SourceEntry* source(std::uint32_t index) const;
  const SourceEntry* default_microphone() const;
  const SinkEntry* sink(std::uint32_t index) const;
  // Sinks with the default one first, the others in the server's order.
  std::vector<const SinkEntry*> outputs() const;
};

// With the loop locked: asks for everything; `done` runs on the loop thread
// once every answer is in, with nothing when a query failed.
void request_snapshot(Connection& connection, std::function<void(std::optional<Snapshot>)> done);

// Blocks for at most SERVER_TIMEOUT; the loop must not be locked.
std::optional<Snapshot> fetch_snapshot(Connection& connection, std::string& error);

}  // namespace tessaro_platform::sound_server
