// Native starts and stops under deadlines, parking and collection, against the
// virtual host with short deadlines.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

#include "backend/lifecycle.hpp"
#include "backend/native_lifecycle.hpp"
#include "tessaro_platform/virtual_host.hpp"

namespace python_ffi::backend {

// A source whose start dies on its worker without leaving a result.
struct VanishingSource {
  // Only gives the Result an error type with a message(); the start below throws before any such
  // error is built.
  struct Error {
    std::string message() const { return "unused"; }
  };
  // Throws on the start worker instead of returning, so the worker ends without filling its
  // result, which the test at the end of this group reports as a disconnected worker.
  core_engine::Result<void, Error> start() { throw std::runtime_error("worker dies"); }
  core_engine::Result<void, Error> stop() { return core_engine::Ok{}; }
};

// The label names the source in lifecycle messages, e.g. "vanishing source start worker
// disconnected unexpectedly"; MicrophoneSource appears as "microphone source" in the same way.
template <>
constexpr std::string_view lifecycle_label<VanishingSource>() {
  return "vanishing source";
}

namespace {

namespace vh = tessaro_platform::virtual_host;
using namespace std::chrono_literals;
using core_engine::engine::AudioEngineController;
using core_engine::sources::microphone::MicrophoneConfig;

// The virtual host is one shared instance, so the fixture resets it before and after each test to
// keep faults, devices and units from leaking between tests.
vh::VirtualHost& host() { return vh::VirtualHost::instance(); }

// Turns a duration into an absolute deadline; a negative duration such as -1ms gives a deadline
// that has already passed.
Deadline in(LifecycleClock::duration duration) { return LifecycleClock::now() + duration; }

class NativeLifecycle : public ::testing::Test {
 protected:
  void SetUp() override {
    host().reset();
    // Two input devices, 11 and 12, let two microphones hold separate units at once in the
    // cleanup-pass test.
    for (AudioObjectID id : {11U, 12U}) {
      vh::InputDevice device;
      device.id = id;
      device.name = "Mic " + std::to_string(id);
      host().set_input_device(device);
    }
  }
  void TearDown() override { host().reset(); }

  // A hardware-unit microphone on the device, with the unit faults given.
  std::unique_ptr<MicrophoneSource> microphone(AudioObjectID device, vh::UnitFaults faults = {}) {
    // Faults are set for the hardware unit kind before the source is created, so they cover the
    // unit it makes; the default argument sets no faults for that kind.
    host().set_unit_faults(vh::UnitKind::Hardware, std::move(faults));
    // The counter gives each stream a fresh name, s0, s1 and so on, so one fixture can create
    // several streams.
    auto pipeline = controller_.create_stream("s" + std::to_string(streams_++), 8, 4);
    EXPECT_TRUE(pipeline.ok());
    auto source = MicrophoneSource::create(std::move(pipeline).value(), MicrophoneConfig{device, false});
    EXPECT_TRUE(source.ok()) << source.error().message();
    // Records the unit the host made last, so unit(0) is the first microphone created in the test,
    // unit(1) the second.
    units_.push_back(*host().last_unit());
    return std::make_unique<MicrophoneSource>(std::move(source).value());
  }

  // Returns a copy, so each check sees the unit's state at the moment it is called.
  vh::UnitRecord unit(std::size_t index) const { return *host().unit(units_.at(index)); }

  // A synthetic source over a fresh stream with default config; it makes no host unit, so it adds
  // nothing to units_.
  std::unique_ptr<SyntheticSource> synthetic() {
    auto pipeline = controller_.create_stream("s" + std::to_string(streams_++), 8, 4);
    auto source = SyntheticSource::create(std::move(pipeline).value(), {});
    return std::make_unique<SyntheticSource>(std::move(source).value());
  }

  // The unit's start blocks until release_hangs, which lets a start outlive any short deadline.
  static vh::UnitFaults hanging_start() {
    vh::UnitFaults faults;
    faults.start = vh::Action::hang();
    return faults;
  }

 private:
  AudioEngineController controller_{32, 4096};
  std::vector<vh::UnitId> units_;
  int streams_ = 0;
};

// A completed start hands the source back to the caller with its unit running.
TEST_F(NativeLifecycle, AStartInTimeCompletesWithTheSource) {
  auto started = start_native_source_with_deadline(microphone(11), in(START_DEADLINE_SECS));
  ASSERT_EQ(started.kind, OutcomeKind::Completed);
  ASSERT_TRUE(started.source);
  EXPECT_TRUE(unit(0).running);
}

// With the deadline already passed no worker is started, so the source comes back untouched and
// nothing is parked; the message quotes the fixed 10s start deadline, not the -1ms given.
TEST_F(NativeLifecycle, ADeadlineAlreadyPassedStartsNoWorker) {
  auto started = start_native_source_with_deadline(microphone(11), in(-1ms));
  EXPECT_EQ(started.kind, OutcomeKind::Unfinished);
  EXPECT_TRUE(started.source);
  EXPECT_FALSE(started.cleanup);
  EXPECT_EQ(started.message, "timed out starting microphone source before the 10s lifecycle deadline elapsed");
  EXPECT_FALSE(unit(0).running);
}

// The worker took the source and vanished with it, so the outcome holds neither a source nor a
// cleanup to park.
TEST_F(NativeLifecycle, AWorkerThatEndsWithoutAResultLosesTheSource) {
  auto started = start_native_source_with_deadline(std::make_unique<VanishingSource>(), in(START_DEADLINE_SECS));
  EXPECT_EQ(started.kind, OutcomeKind::Unfinished);
  EXPECT_FALSE(started.source);
  EXPECT_FALSE(started.cleanup);
  EXPECT_EQ(started.message, "vanishing source start worker disconnected unexpectedly");
}

// The stop hangs past its 50ms deadline, so the source moves into a cleanup in the Stopping phase,
// and the message quotes the 2s stop deadline.
TEST_F(NativeLifecycle, AHangingStopIsParkedAndReleasedOnceItFinishes) {
  auto started = start_native_source_with_deadline(microphone(11), in(START_DEADLINE_SECS));
  ASSERT_EQ(started.kind, OutcomeKind::Completed);
  vh::UnitFaults faults;
  faults.stop = vh::Action::hang();
  host().set_unit_faults(unit(0).id, faults);

  auto stopped = stop_native_source_with_deadline(std::move(started.source), in(50ms));
  ASSERT_EQ(stopped.kind, OutcomeKind::Unfinished);
  EXPECT_FALSE(stopped.source);
  ASSERT_TRUE(stopped.cleanup);
  EXPECT_EQ(stopped.cleanup->phase, CleanupPhase::Stopping);
  EXPECT_EQ(stopped.message, "timed out stopping microphone source before the 2s lifecycle deadline elapsed");

  host().release_hangs();
  // Waits for the worker's completion signal, so the stop's result is in the slot before
  // collection.
  ASSERT_TRUE(stopped.cleanup->completion.receive_timeout(5s).ok());
  PendingCleanupMap parked;
  parked.insert_or_assign("m", PendingRuntimeCleanup{std::move(*stopped.cleanup)});
  // The result already waits in the slot: collected even with no time left.
  auto [left, error] = cleanup_pending_cleanups_with_deadline(std::move(parked), in(-1ms));
  EXPECT_TRUE(left.empty());
  EXPECT_FALSE(error);
  EXPECT_TRUE(unit(0).disposed);
}

// Both starts hang past 20ms, so each is parked as a Starting cleanup; a 50ms pass can finish
// neither, so both stay parked.
TEST_F(NativeLifecycle, ACleanupPassKeepsHangingEntriesAndReportsTheFirst) {
  PendingCleanupMap parked;
  for (const char* id : {"a", "b"}) {
    // Stream 'a' takes device 11 and 'b' takes device 12, each with a hanging start.
    auto started = start_native_source_with_deadline(microphone(id[0] == 'a' ? 11 : 12, hanging_start()), in(20ms));
    ASSERT_TRUE(started.cleanup);
    EXPECT_EQ(started.cleanup->phase, CleanupPhase::Starting);
    parked.insert_or_assign(id, PendingRuntimeCleanup{std::move(*started.cleanup)});
  }
  auto [left, error] = cleanup_pending_cleanups_with_deadline(std::move(parked), in(50ms));
  EXPECT_EQ(left.size(), 2U);
  // Only the first entry's text is kept; the map's order is unspecified.
  ASSERT_TRUE(error);
  EXPECT_TRUE(*error == "timed out waiting for cleanup of stream 'a' before the 2s lifecycle deadline elapsed" ||
              *error == "timed out waiting for cleanup of stream 'b' before the 2s lifecycle deadline elapsed")
      << *error;

  // The late starts succeed: the next pass stops and releases both.
  host().release_hangs();
  // Once released, each late start has succeeded, so this pass stops the unit and then disposes
  // it.
  auto [none_left, no_error] = cleanup_pending_cleanups_with_deadline(std::move(left), in(STOP_DEADLINE_SECS));
  EXPECT_TRUE(none_left.empty());
  EXPECT_FALSE(no_error);
  for (std::size_t index : {0U, 1U}) {
    EXPECT_FALSE(unit(index).running);
    EXPECT_TRUE(unit(index).disposed);
  }
}

// Builds a parked Starting cleanup by hand whose slot already holds the source together with a
// start error.
TEST_F(NativeLifecycle, ALateStartThatFailedIsReleasedWithoutAnError) {
  auto [sender, receiver] = core_engine::engine::make_channel<Completion>(1);
  auto slot = std::make_shared<ResultSlot<MicrophoneSource>>();
  // The error string marks the late start as failed; collection still disposes the source and does
  // not report the error.
  slot->result = DeferredResult<MicrophoneSource>{microphone(11), std::string("driver error: late")};
  PendingCleanupMap parked;
  parked.insert_or_assign(
      "m", PendingRuntimeCleanup{PendingCleanup<MicrophoneSource>{std::move(receiver), slot, CleanupPhase::Starting}});
  auto [left, error] = cleanup_pending_cleanups_with_deadline(std::move(parked), in(STOP_DEADLINE_SECS));
  EXPECT_TRUE(left.empty());
  EXPECT_FALSE(error);
  EXPECT_TRUE(unit(0).disposed);
}

TEST_F(NativeLifecycle, AReadyCleanupIsStoppedWhenCollected) {
  // A synthetic runtime yields no cleanup.
  EXPECT_FALSE(pending_cleanup_from_ready_runtime(StreamRuntime{synthetic()}));

  auto started = start_native_source_with_deadline(microphone(11), in(START_DEADLINE_SECS));
  ASSERT_EQ(started.kind, OutcomeKind::Completed);
  // A started microphone runtime becomes a cleanup in the Ready phase; collecting it stops and
  // then disposes the unit.
  auto ready = pending_cleanup_from_ready_runtime(StreamRuntime{std::move(started.source)});
  ASSERT_TRUE(ready);
  EXPECT_EQ(std::get<PendingCleanup<MicrophoneSource>>(*ready).phase, CleanupPhase::Ready);
  PendingCleanupMap parked;
  parked.insert_or_assign("m", std::move(*ready));
  auto [left, error] = cleanup_pending_cleanups_with_deadline(std::move(parked), in(STOP_DEADLINE_SECS));
  EXPECT_TRUE(left.empty());
  EXPECT_FALSE(error);
  EXPECT_FALSE(unit(0).running);
  EXPECT_TRUE(unit(0).disposed);
}

// With zero time, the synthetic start runs in place and succeeds, while the microphone's deadline
// has already passed when its turn comes; its source comes back untouched, so there are no pending
// cleanups and no timed-out streams, yet the failure still carries poison with the same message.
TEST_F(NativeLifecycle, AStartWalkWithNoTimeLeftPoisonsWithoutTimedOutStreams) {
  StreamStateList states;
  states.emplace_back("syn", StreamRuntimeState{synthetic(), false});
  states.emplace_back("mic", StreamRuntimeState{microphone(11), false});
  // A zero duration puts the walk's deadline at the moment it begins.
  auto started = start_stream_states_with_timeout(std::move(states), LifecycleClock::duration::zero());
  ASSERT_FALSE(started.ok());
  StartStreamsError failure = std::move(started).error();
  const std::string message =
      "failed to start source for stream 'mic': timed out starting microphone source before the 10s lifecycle "
      "deadline elapsed";
  EXPECT_EQ(failure.message, message);
  ASSERT_TRUE(failure.poison);
  EXPECT_EQ(failure.poison->message, message);
  EXPECT_TRUE(failure.poison->timed_out_streams.empty());
  EXPECT_TRUE(failure.pending_cleanups.empty());
  // Both back and idle: the synthetic start, made in place, was rolled back.
  ASSERT_EQ(failure.states.size(), 2U);
  for (const auto& [id, state] : failure.states) EXPECT_FALSE(state.started) << id;
  EXPECT_FALSE(unit(0).running);
}

// A stop that fails, rather than hangs, keeps the source parked as Ready and not disposed; a later
// close run retries it.
TEST_F(NativeLifecycle, TheCloseWorkerParksAFailedStopAsReady) {
  auto started = start_native_source_with_deadline(microphone(11), in(START_DEADLINE_SECS));
  ASSERT_EQ(started.kind, OutcomeKind::Completed);
  vh::UnitFaults faults;
  faults.stop = vh::Action::fail_status(-50);
  host().set_unit_faults(unit(0).id, faults);
  core_engine::engine::StringMap<StreamRuntimeState> runtimes;
  runtimes.insert_or_assign("mic", StreamRuntimeState{StreamRuntime{std::move(started.source)}, true});

  // The first argument is the pending cleanups to collect, the second the runtimes to stop.
  auto closed = run_engine_close_worker({}, std::move(runtimes));
  ASSERT_TRUE(closed.error);
  EXPECT_EQ(*closed.error, "failed to stop source: driver error: Invalid parameter");
  ASSERT_EQ(closed.pending_cleanups.size(), 1U);
  EXPECT_EQ(std::get<PendingCleanup<MicrophoneSource>>(closed.pending_cleanups.at("mic")).phase, CleanupPhase::Ready);
  EXPECT_FALSE(unit(0).disposed);

  // Clearing the faults lets the retry succeed; passing the parked cleanups back stops and
  // disposes the unit with no error.
  host().set_unit_faults(unit(0).id, vh::UnitFaults{});
  auto again = run_engine_close_worker(std::move(closed.pending_cleanups), {});
  EXPECT_FALSE(again.error);
  EXPECT_TRUE(again.pending_cleanups.empty());
  EXPECT_TRUE(unit(0).disposed);
}

}  // namespace
}  // namespace python_ffi::backend
