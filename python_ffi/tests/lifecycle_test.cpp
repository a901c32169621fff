// The engine backend's start walk, roll-back and close worker, on synthetic
// sources (their start and stop run in place).
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>

#include "backend/engine_core.hpp"
#include "backend/lifecycle.hpp"

namespace python_ffi::backend {
namespace {

using core_engine::sources::synthetic::SyntheticSourceConfig;

StreamRuntime synthetic_runtime(EngineBackendCore& core, const std::string& id) {
  auto pipeline = core.register_stream(id);
  EXPECT_TRUE(pipeline.ok());
  SyntheticSourceConfig config;
  config.callback_count = 1000000;
  config.interval = std::chrono::milliseconds(1);
  auto source = SyntheticSource::create(std::move(pipeline).value(), config);
  EXPECT_TRUE(source.ok());
  return std::make_unique<SyntheticSource>(std::move(source).value());
}

SyntheticSource& source_of(StreamRuntimeState& state) { return *std::get<std::unique_ptr<SyntheticSource>>(state.runtime); }

TEST(StartStreamStates, StartsOnlyWhatIsNotStartedYet) {
  EngineBackendCore core;
  StreamStateList states;
  states.emplace_back("a", StreamRuntimeState{synthetic_runtime(core, "a"), false});
  states.emplace_back("b", StreamRuntimeState{synthetic_runtime(core, "b"), false});
  ASSERT_TRUE(source_of(states[1].second).start().ok());
  states[1].second.started = true;

  auto started = start_stream_states_with_timeout(std::move(states), START_DEADLINE_SECS);
  ASSERT_TRUE(started.ok());
  for (auto& [id, state] : started.value()) EXPECT_TRUE(state.started) << id;
}

TEST(StartStreamStates, AFailedStartRollsBackTheEarlierStartsOfTheBuild) {
  EngineBackendCore core;
  StreamStateList states;
  states.emplace_back("first", StreamRuntimeState{synthetic_runtime(core, "first"), false});
  states.emplace_back("second", StreamRuntimeState{synthetic_runtime(core, "second"), false});
  // Started behind the walk's back, so its start fails.
  ASSERT_TRUE(source_of(states[1].second).start().ok());

  auto started = start_stream_states_with_timeout(std::move(states), START_DEADLINE_SECS);
  ASSERT_FALSE(started.ok());
  StartStreamsError failure = std::move(started).error();
  EXPECT_EQ(failure.message, "failed to start source for stream 'second': synthetic source already started");
  EXPECT_FALSE(failure.poison.has_value());
  ASSERT_EQ(failure.states.size(), 2U);
  EXPECT_EQ(failure.states[0].first, "first");
  EXPECT_FALSE(failure.states[0].second.started);
  // Rolled back: stopped, so a second stop finds nothing to stop.
  EXPECT_FALSE(source_of(failure.states[0].second).stop().ok());
  EXPECT_FALSE(failure.states[1].second.started);
}

TEST(EngineClose, ReportsTheFirstStopFailureAndClosesAnyway) {
  EngineBackendCore core;
  core.insert_stream_runtime("idle", synthetic_runtime(core, "idle"));
  // Marked started but never started: its stop fails.
  auto broken = synthetic_runtime(core, "broken");
  auto work = core.begin_close();
  work.runtimes.insert_or_assign("broken", StreamRuntimeState{std::move(broken), true});

  auto error = core.finish_close(run_engine_close_worker({}, std::move(work.runtimes)));
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->type, ErrorType::RuntimeError);
  EXPECT_EQ(error->message, "failed to stop source: synthetic source already stopped");
  EXPECT_TRUE(core.closed());
  EXPECT_EQ(core.ensure_open().error().message, "audio engine backend is closed");
  EXPECT_FALSE(core.finish_close({}).has_value());
}

TEST(EngineBackendCore, PoisonMessagesNameTheTimedOutStreams) {
  EngineBackendCore core;
  StartStreamsError failure{"first failure", {}, BackendPoisonState{"first failure", {"mic", "sys"}}, {}};
  EXPECT_EQ(core.absorb_start_failure(std::move(failure)).message, "first failure");
  EXPECT_EQ(core.ensure_open().error().message,
            "audio engine backend is unusable after a native startup timeout: first failure (timed out stream(s): "
            "mic, sys)");
  core.absorb_start_failure(StartStreamsError{"second", {}, BackendPoisonState{"rolled back", {}}, {}});
  EXPECT_EQ(core.ensure_open().error().message,
            "audio engine backend is unusable after a native startup failure: rolled back");
  // A poisoned engine's close reports nothing.
  EXPECT_FALSE(core.finish_close({std::string("failed to stop source: x"), {}}).has_value());
}

TEST(EngineBackendCore, CreationRollbackRemovesTheControllerStream) {
  EngineBackendCore core;
  ASSERT_TRUE(core.register_stream("s").ok());
  const CallError error = core.rollback_failed_stream_creation("s", CallError::value_error("bad"));
  EXPECT_EQ(error, CallError::value_error("bad"));
  EXPECT_TRUE(core.register_stream("s").ok());
  // Already gone: the second removal fails and says so.
  ASSERT_TRUE(core.rollback_failed_stream_creation("s", CallError::value_error("bad")).message == "bad");
  const CallError twice = core.rollback_failed_stream_creation("s", CallError::value_error("bad"));
  EXPECT_EQ(twice.type, ErrorType::RuntimeError);
  EXPECT_EQ(twice.message,
            "ValueError: bad; additionally failed to roll back controller stream 's': stream 's' is not registered");
}

}  // namespace
}  // namespace python_ffi::backend
