"""Native sources under the start and stop deadlines, against the virtual host:
sink builds that time out or fail (roll-back, poisoning), closes that time out
or fail (parking and later collection), and the stop order.

The two ten-second cases run side by side, each on its own thread and engine.
"""

import threading
import time

import pytest

from conftest import tessaro, wait_for

import tessaro.testing as testing

START_TIMEOUT = "timed out starting microphone source before the 10s lifecycle deadline elapsed"
STOP_TIMEOUT = "timed out stopping microphone source before the 2s lifecycle deadline elapsed"


@pytest.fixture
def host():
    with testing.virtual_host() as virtual:
        virtual.set_microphone_access("authorized")
        virtual.set_screen_capture_allowed(True)
        virtual.add_microphone(11, default=True)
        virtual.add_microphone(12)
        virtual.add_microphone(13)
        virtual.add_display(1)
        virtual.add_application(42, "Player", bundle_id="com.example.player")
        yield virtual


def close_when_collected(engine, host):
    """Lets every hung operation finish, then closes until nothing is parked."""
    host.release_hangs()
    outcome = {}

    def closed():
        try:
            outcome["value"] = engine.close()
            return True
        except (RuntimeError, TimeoutError):
            return False

    wait_for(closed, what="the parked sources to be collected")


def asr_sink(engine, route_ids):
    return tessaro._create_asr_sink(engine, "a", list(route_ids), 16000, 1, "i16", 320, lambda *chunk: None)


def synthetic(engine, stream_id="syn", route_id="r-syn"):
    # Runs until stopped, so its callback count shows whether it is running.
    engine.create_stream(stream_id, "synthetic", {"frames_per_callback": 160, "callback_count": 10**9,
                                                  "interval_ms": 1})
    engine.route(route_id, stream_id)


def callbacks(engine, stream_id):
    return engine.get_stats()[stream_id].pipeline.latency.count


def microphone(engine, stream_id, route_id, device_id=None):
    config = {} if device_id is None else {"device_id": device_id, "vpio_enabled": False}
    engine.create_stream(stream_id, "microphone", config)
    engine.route(route_id, stream_id)


def unit_of(host, device_id):
    units = [unit for unit in host.microphone_units() if unit["device_id"] == device_id]
    assert len(units) == 1
    return units[0]


def timed_build(engine, route_ids):
    began = time.monotonic()
    with pytest.raises(RuntimeError) as failure:
        asr_sink(engine, route_ids)
    elapsed = time.monotonic() - began
    message = str(failure.value)
    # The traceback holds this frame, and with it the engine: break the cycle
    # so the engine goes with its own thread.
    del failure
    return message, elapsed


def in_thread(scenario, *args):
    """Runs a scenario on a thread of its own (an engine stays on the thread
    that made it); returns a function that joins it and gives its result."""
    result = {}

    def run():
        try:
            result["value"] = scenario(*args)
        except BaseException as error:  # handed to the test's thread
            result["error"] = error

    thread = threading.Thread(target=run)
    thread.start()

    def join():
        thread.join()
        if "error" in result:
            raise result["error"]
        return result["value"]

    return join


def poisoned_engine_error(engine):
    with pytest.raises(RuntimeError) as unusable:
        engine.create_stream("later", "synthetic", {})
    message = str(unusable.value)
    del unusable
    return message


def hanging_start_after_synthetic(host, built, released):
    """A synthetic stream, then the default microphone whose start hangs."""
    engine = tessaro._AudioEngineBackend()
    synthetic(engine)
    host.set_microphone_faults(start=testing.hang(), unit="voice_processing")
    microphone(engine, "mic", "r-mic")
    message, elapsed = timed_build(engine, ["r-syn", "r-mic"])
    settled = callbacks(engine, "syn")
    time.sleep(0.05)
    observed = dict(message=message, elapsed=elapsed, rolled_back=callbacks(engine, "syn") == settled,
                    unusable=poisoned_engine_error(engine))
    built.set()
    released.wait(60)
    observed["close"] = engine.close()
    return observed


def hanging_start_after_a_started_microphone(host, second_unit_may_hang, built, released):
    """Microphone 12 starts; microphone 13's start hangs, so the roll-back of 12
    finds no time left."""
    engine = tessaro._AudioEngineBackend()
    microphone(engine, "first", "r-first", device_id=12)
    second_unit_may_hang.wait()
    microphone(engine, "second", "r-second", device_id=13)
    message, elapsed = timed_build(engine, ["r-first", "r-second"])
    observed = dict(message=message, elapsed=elapsed, first_running=unit_of(host, 12)["running"],
                    unusable=poisoned_engine_error(engine))
    built.set()
    released.wait(60)
    observed["close"] = engine.close()
    return observed


def test_starts_that_miss_the_deadline_poison_the_engine(host):
    second_unit_may_hang, released = threading.Event(), threading.Event()
    built = (threading.Event(), threading.Event())
    rollback = in_thread(hanging_start_after_a_started_microphone, host, second_unit_may_hang, built[0], released)
    # Faults apply to units created after they are set: microphone 12 gets a
    # working hardware unit, microphone 13 a hanging one.
    wait_for(lambda: any(unit["device_id"] == 12 for unit in host.microphone_units()), what="microphone 12's unit")
    host.set_microphone_faults(start=testing.hang(), unit="hardware")
    second_unit_may_hang.set()
    after_synthetic = in_thread(hanging_start_after_synthetic, host, built[1], released)
    # Once both builds have timed out, the parked starts finish late.
    try:
        assert built[0].wait(30) and built[1].wait(30)
        host.release_hangs()
    finally:
        released.set()
    outcome, rolled = after_synthetic(), rollback()

    # Synthetic, then a hanging microphone: the synthetic stream is rolled back.
    assert outcome["message"] == "failed to start source for stream 'mic': " + START_TIMEOUT
    assert 9.5 < outcome["elapsed"] < 20
    assert outcome["rolled_back"]
    assert outcome["unusable"] == ("audio engine backend is unusable after a native startup timeout: "
                                   + outcome["message"] + " (timed out stream(s): mic)")

    # A started microphone, then a hanging one: no time is left to roll back.
    assert rolled["message"] == ("failed to start source for stream 'second': " + START_TIMEOUT + "; failed to roll back source for stream 'first': " + STOP_TIMEOUT)
    assert 9.5 < rolled["elapsed"] < 20
    assert rolled["first_running"]
    assert rolled["unusable"].endswith(" (timed out stream(s): second)")

    # A poisoned engine's close reports nothing; it collects the late starts
    # and stops them.
    assert outcome["close"] is None and rolled["close"] is None
    for device_id in (11, 12, 13):
        unit = unit_of(host, device_id)
        assert not unit["running"] and unit["disposed"], device_id


def test_a_start_that_fails_at_once_rolls_back_without_poisoning(host, engine):
    synthetic(engine)
    host.set_microphone_faults(start=testing.fail(), unit="voice_processing")
    microphone(engine, "mic", "r-mic")
    message, elapsed = timed_build(engine, ["r-syn", "r-mic"])
    assert message.startswith("failed to start source for stream 'mic': driver error: ")
    assert elapsed < 5
    settled = callbacks(engine, "syn")
    time.sleep(0.05)
    assert callbacks(engine, "syn") == settled

    # Not poisoned: a later build starts another microphone. (A synthetic
    # source starts at most once, so the rolled-back one stays stopped.)
    microphone(engine, "mic2", "r-mic2", device_id=12)
    sink = asr_sink(engine, ["r-mic2"])
    assert unit_of(host, 12)["running"]
    sink.close(engine)
    assert engine.close() is None
    assert unit_of(host, 12)["disposed"]


def test_a_shared_started_stream_is_neither_restarted_nor_stopped(host, engine):
    synthetic(engine)
    engine.route("r-syn-2", "syn")
    first = asr_sink(engine, ["r-syn"])
    host.set_microphone_faults(start=testing.fail(), unit="voice_processing")
    microphone(engine, "mic", "r-mic")
    message, _ = timed_build(engine, ["r-syn-2", "r-mic"])
    # Restarting the running synthetic stream would have failed first.
    assert message.startswith("failed to start source for stream 'mic': ")
    running = callbacks(engine, "syn")
    wait_for(lambda: callbacks(engine, "syn") > running, what="the shared stream to keep running")
    first.close(engine)


def test_close_with_a_hanging_stop_parks_the_source_until_it_finishes(host, engine):
    host.set_microphone_faults(stop=testing.hang(), unit="voice_processing")
    microphone(engine, "mic", "r-mic")
    asr_sink(engine, ["r-mic"]).close(engine)

    began = time.monotonic()
    with pytest.raises(TimeoutError) as first:
        engine.close()
    assert 1.5 < time.monotonic() - began < 6
    assert str(first.value) == "failed to stop source: " + STOP_TIMEOUT
    with pytest.raises(RuntimeError, match="audio engine backend is closed"):
        engine.route("x", "mic")

    with pytest.raises(TimeoutError) as second:
        engine.close()
    assert str(second.value) == ("timed out waiting for cleanup of stream 'mic' before the 2s lifecycle deadline "
                                 "elapsed")
    assert not unit_of(host, 11)["disposed"]

    host.release_hangs()
    wait_for(lambda: not unit_of(host, 11)["running"], what="the hung stop to finish")
    assert engine.close() is None
    assert unit_of(host, 11)["disposed"]
    assert engine.close() is None


def test_a_failing_stop_is_reported_and_retried_on_the_next_close(host, engine):
    host.set_microphone_faults(stop=testing.fail(), unit="voice_processing")
    microphone(engine, "mic", "r-mic")
    asr_sink(engine, ["r-mic"]).close(engine)

    with pytest.raises(RuntimeError) as first:
        engine.close()
    assert type(first.value) is RuntimeError
    stop_error = str(first.value)
    assert stop_error.startswith("failed to stop source: driver error: ")
    assert not unit_of(host, 11)["disposed"]

    # Parked as idle: the next close stops it again (and fails again), then
    # releases it.
    with pytest.raises(RuntimeError) as second:
        engine.close()
    assert str(second.value) == ("failed to clean up timed out source for stream 'mic': failed to stop timed out "
                                 "microphone source: " + stop_error.removeprefix("failed to stop source: "))
    assert unit_of(host, 11)["disposed"]
    assert engine.close() is None


def test_close_stops_screen_capture_sources_before_the_others(host, engine):
    # The microphone's stop hangs: whatever is stopped after it finds the
    # deadline gone and stays capturing.
    host.set_microphone_faults(stop=testing.hang(), unit="voice_processing")
    synthetic(engine)
    microphone(engine, "mic", "r-mic")
    engine.create_stream("system", "system_audio", {})
    engine.route("r-system", "system")
    engine.create_stream("app", "application_audio", {"pids": [42]})
    engine.route("r-app", "app")
    asr_sink(engine, ["r-syn", "r-mic", "r-system", "r-app"]).close(engine)
    assert [stream["state"] for stream in host.capture_streams()] == ["capturing", "capturing"]

    with pytest.raises(TimeoutError, match="^failed to stop source: " + STOP_TIMEOUT):
        engine.close()
    assert [stream["state"] for stream in host.capture_streams()] == ["stopped", "stopped"]
    settled = callbacks(engine, "syn")
    time.sleep(0.05)
    assert callbacks(engine, "syn") == settled
    close_when_collected(engine, host)
