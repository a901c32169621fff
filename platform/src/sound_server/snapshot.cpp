/*
 * Reads the sound server's state in one round of five asynchronous queries and builds a Snapshot
 * from the answers. request_snapshot allocates a Round. Each query's callback fills it through
 * on_entry and an add function, and each query's end counts down its pending answers. The last
 * answer fills missing playback process ids from their clients, deletes the round and hands the
 * result to done. fetch_snapshot wraps this for a caller off the loop thread: it waits on the
 * connection until the round finishes or the timeout passes. Snapshot's lookups are linear scans.
 */
#include "snapshot.hpp"

#include <charconv>
#include <cstring>
#include <utility>

namespace tessaro_platform::sound_server {

namespace {

std::string text_or_empty(const char* text) { return text == nullptr ? std::string() : std::string(text); }

// The property must be a whole decimal number. A missing property, trailing text as in "12a", or a
// value out of range for int32 gives no id.
std::optional<std::int32_t> process_id(const Libpulse& pa, const pa_proplist* properties) {
  const char* text = properties == nullptr ? nullptr : pa.pa_proplist_gets(properties, PA_PROP_APPLICATION_PROCESS_ID);
  if (text == nullptr) return std::nullopt;
  std::int32_t pid = 0;
  const char* end = text + std::strlen(text);
  const auto [last, error] = std::from_chars(text, end, pid);
  if (error != std::errc() || last != end) return std::nullopt;
  return pid;
}

std::string property(const Libpulse& pa, const pa_proplist* properties, const char* key) {
  return properties == nullptr ? std::string() : text_or_empty(pa.pa_proplist_gets(properties, key));
}

// The answers of one round; `done` runs when the last query has answered.
struct Round {
  Connection& connection;
  std::function<void(std::optional<Snapshot>)> done;
  Snapshot snapshot;
  int pending = 0;
  bool failed = false;

  // Runs once per query. Once any query fails, failed stays true. pending starts at 5, and the
  // fifth call finishes the round.
  void answered(bool ok) {
    failed = failed || !ok;
    if (--pending > 0) return;
    // Process ids missing on a stream come from its client.
    for (PlaybackEntry& playback : snapshot.playbacks) {
      if (playback.pid) continue;
      // The playback takes the matching client's pid as it is, so a client without one leaves the
      // playback without one. If several clients match, the last one wins.
      for (const ClientEntry& client : snapshot.clients) {
        if (client.index == playback.client) playback.pid = client.pid;
      }
    }
    // done is moved out and the round deleted before finish runs, so nothing of the round is
    // touched by or after the callback.
    std::function<void(std::optional<Snapshot>)> finish = std::move(done);
    std::optional<Snapshot> result;
    if (!failed) result = std::move(snapshot);
    delete this;
    finish(std::move(result));
  }
};

// The list queries share one shape: an entry per call, then eol (1 at the
// end, negative on failure).
template <typename Info>
void on_entry(Round& round, const Info* info, int eol, void (*add)(Round&, const Info&)) {
  // Only the end marker counts as an answer, so each list query decrements pending exactly once,
  // however many entries it delivered.
  if (eol != 0) {
    round.answered(eol > 0);
    return;
  }
  if (info != nullptr) add(round, *info);
}

// monitor_of_sink holds a sink index only on a monitor source. PA_INVALID_INDEX marks a real
// input.
void add_source(Round& round, const pa_source_info& info) {
  round.snapshot.sources.push_back(SourceEntry{info.index, text_or_empty(info.name), text_or_empty(info.description),
                                               info.sample_spec.rate, info.sample_spec.channels,
                                               info.monitor_of_sink != PA_INVALID_INDEX});
}

void add_sink(Round& round, const pa_sink_info& info) {
  round.snapshot.sinks.push_back(
      SinkEntry{info.index, text_or_empty(info.name), text_or_empty(info.description),
                text_or_empty(info.monitor_source_name)});
}

void add_client(Round& round, const pa_client_info& info) {
  const Libpulse& pa = round.connection.pa();
  std::string name = property(pa, info.proplist, PA_PROP_APPLICATION_NAME);
  // Prefers the application name property, then the client's own name. For the binary it falls
  // back from the process binary to the application id.
  if (name.empty()) name = text_or_empty(info.name);
  std::string binary = property(pa, info.proplist, PA_PROP_APPLICATION_PROCESS_BINARY);
  if (binary.empty()) binary = property(pa, info.proplist, PA_PROP_APPLICATION_ID);
  round.snapshot.clients.push_back(
      ClientEntry{info.index, process_id(pa, info.proplist), std::move(name), std::move(binary)});
}

void add_playback(Round& round, const pa_sink_input_info& info) {
  round.snapshot.playbacks.push_back(
      PlaybackEntry{info.index, info.client, info.sink, process_id(round.connection.pa(), info.proplist)});
}

}  // namespace

const SourceEntry* Snapshot::source(std::uint32_t index) const {
  for (const SourceEntry& entry : sources) {
    if (entry.index == index) return &entry;
  }
  return nullptr;
}

// Matches by name and skips monitors: if the default source is a monitor, this gives null rather
// than the monitor.
const SourceEntry* Snapshot::default_microphone() const {
  for (const SourceEntry& entry : sources) {
    if (entry.name == default_source && !entry.monitor) return &entry;
  }
  return nullptr;
}

const SinkEntry* Snapshot::sink(std::uint32_t index) const {
  for (const SinkEntry& entry : sinks) {
    if (entry.index == index) return &entry;
  }
  return nullptr;
}

std::vector<const SinkEntry*> Snapshot::outputs() const {
  std::vector<const SinkEntry*> ordered;
  for (const SinkEntry& entry : sinks) {
    // Inserting at the front puts the default first, and the others keep server order. For
    // example, sinks A, B (default), C give B, A, C.
    if (entry.name == default_sink) ordered.insert(ordered.begin(), &entry);
    else ordered.push_back(&entry);
  }
  return ordered;
}

void request_snapshot(Connection& connection, std::function<void(std::optional<Snapshot>)> done) {
  const Libpulse& pa = connection.pa();
  pa_context* context = connection.context();
  // pending starts at 5, one for each query issued below; the count must change with the number of
  // queries.
  auto* round = new Round{connection, std::move(done), {}, 5, false};
  // An operation that could not be issued counts as a failed answer. An issued one is unreferenced
  // at once, because the result travels through the round, not the operation.
  const auto track = [&](pa_operation* operation) {
    if (operation == nullptr) {
      round->answered(false);
      return false;
    }
    pa.pa_operation_unref(operation);
    return true;
  };
  // Each failure to issue counts as that query's answer, so the round still
  // ends exactly once.
  track(pa.pa_context_get_server_info(
      context,
      [](pa_context*, const pa_server_info* info, void* self) {
        auto& r = *static_cast<Round*>(self);
        if (info != nullptr) {
          r.snapshot.default_sink = text_or_empty(info->default_sink_name);
          r.snapshot.default_source = text_or_empty(info->default_source_name);
        }
        r.answered(info != nullptr);
      },
      round));
  track(pa.pa_context_get_source_info_list(
      context,
      [](pa_context*, const pa_source_info* info, int eol, void* self) {
        on_entry(*static_cast<Round*>(self), info, eol, &add_source);
      },
      round));
  track(pa.pa_context_get_sink_info_list(
      context,
      [](pa_context*, const pa_sink_info* info, int eol, void* self) {
        on_entry(*static_cast<Round*>(self), info, eol, &add_sink);
      },
      round));
  track(pa.pa_context_get_client_info_list(
      context,
      [](pa_context*, const pa_client_info* info, int eol, void* self) {
        on_entry(*static_cast<Round*>(self), info, eol, &add_client);
      },
      round));
  track(pa.pa_context_get_sink_input_info_list(
      context,
      [](pa_context*, const pa_sink_input_info* info, int eol, void* self) {
        on_entry(*static_cast<Round*>(self), info, eol, &add_playback);
      },
      round));
}

std::optional<Snapshot> fetch_snapshot(Connection& connection, std::string& error) {
  // Shared with the round: a round that outlives this wait still has
  // somewhere to put its answer.
  struct Outcome {
    bool answered = false;
    std::optional<Snapshot> snapshot;
  };
  auto outcome = std::make_shared<Outcome>();
  // The loop stays locked from the readiness check through issuing the queries, so no callback can
  // run before the round is complete.
  LoopLock lock(connection);
  if (!connection.ready()) {
    error = connection.failure();
    return std::nullopt;
  }
  request_snapshot(connection, [outcome, &connection](std::optional<Snapshot> snapshot) {
    outcome->snapshot = std::move(snapshot);
    outcome->answered = true;
    // Runs on the loop thread once the round ends, and wakes the waiter below.
    connection.signal();
  });
  if (!connection.wait([&] { return outcome->answered; },
                       std::chrono::duration_cast<std::chrono::milliseconds>(SERVER_TIMEOUT))) {
    // If the connection dropped during the wait, its own failure is reported instead of the
    // timeout.
    error = connection.ready() ? std::string("no answer from the sound server within 5 s") : connection.failure();
    return std::nullopt;
  }
  // An answered round with no snapshot means a query failed. The connection's failure text gives
  // the server's reason.
  if (!outcome->snapshot) error = "the sound server refused a query: " + connection.failure();
  return std::move(outcome->snapshot);
}

}  // namespace tessaro_platform::sound_server
