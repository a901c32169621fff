"""_AudioEngineBackend: streams, processors, routes, configuration readers,
close, and the thread binding."""

import sys
import threading

import pytest

from conftest import tessaro


class ConfigDict(dict):
    pass


def test_new_engine_has_no_stats_and_closes_twice():
    engine = tessaro._AudioEngineBackend()
    assert engine.get_stats() == {}
    assert engine.close() is None
    assert engine.close() is None


def test_synthetic_stream_with_empty_config_is_registered_idle(engine):
    engine.create_stream("s", "synthetic", {})
    stats = engine.get_stats()["s"]
    # Not started: no buffer has been through the pipeline yet.
    assert stats.pipeline.latency.count == 0
    assert stats.pipeline.buffer_size == 0
    assert stats.processors == {}


@pytest.mark.parametrize("kind, config, error, message", [
    ("Synthetic", {}, ValueError, "unsupported source_kind 'Synthetic'"),
    ("synthetic", {"frames_per_callback": 0}, ValueError,
     "failed to create synthetic source: frames_per_callback must be greater than zero"),
    ("synthetic", {"callback_count": 0}, ValueError,
     "failed to create synthetic source: callback_count must be greater than zero"),
    ("synthetic", {"step_value": None}, TypeError, "config['step_value']"),
    ("synthetic", {"start_value": "1"}, TypeError, "config['start_value']"),
    ("synthetic", {"interval_ms": -1}, OverflowError, "out of range integral type conversion attempted"),
    ("synthetic", {"start_delay_ms": 2**64}, OverflowError, "out of range"),
    ("synthetic", {"frames_per_callback": 1.5}, TypeError, "config['frames_per_callback']"),
    ("microphone", {"vpio_enabled": 1}, TypeError, "config['vpio_enabled']"),
    ("microphone", {"device_id": 2**32}, OverflowError, "out of range integral type conversion attempted"),
    ("application_audio", {}, ValueError, "application_audio source requires at least one pid in 'pids'"),
    ("application_audio", {"pids": [], "display_id": "1"}, TypeError, "config['display_id']"),
    ("application_audio", {"pids": [1, -1]}, OverflowError, "out of range"),
    ("application_audio", {"pids": "12"}, TypeError, "config['pids']"),
])
def test_create_stream_errors_leave_no_stream(engine, kind, config, error, message):
    with pytest.raises(error, match=message.replace("[", r"\[").replace("(", r"\(")):
        engine.create_stream("s", kind, config)
    assert engine.get_stats() == {}
    engine.create_stream("s", "synthetic", {})


def test_config_is_any_dict_but_nothing_else(engine):
    engine.create_stream("a", "synthetic", ConfigDict(frames_per_callback=8))
    with pytest.raises(TypeError, match="config"):
        engine.create_stream("b", "synthetic", [])
    with pytest.raises(TypeError, match="stream_id"):
        engine.create_stream(1, "synthetic", {})
    with pytest.raises(TypeError):
        engine.create_stream("c", "synthetic")
    with pytest.raises(TypeError):
        engine.create_stream("c", "synthetic", {}, {})
    engine.create_stream(stream_id="d", source_kind="synthetic", config={})
    assert sorted(engine.get_stats()) == ["a", "d"]


class RaisingKey(str):
    """Collides with "gain" and fails the comparison the lookup makes."""

    def __hash__(self):
        return hash("gain")

    def __eq__(self, other):
        raise LookupError("compare failed")


class DroppingValue:
    """Deletes itself from the config while it is being converted."""

    def __init__(self, config):
        self.config = config

    def __float__(self):
        self.config.clear()
        return 0.5


def test_config_lookup_errors_pass_through_and_values_outlive_their_dict(engine):
    engine.create_stream("s", "synthetic", {})
    with pytest.raises(LookupError, match="compare failed"):
        engine.add_processor("s", "g", "gain", {RaisingKey("x"): 1})
    config = {}
    config["gain"] = DroppingValue(config)
    engine.add_processor("s", "g", "gain", config)
    assert list(engine.get_stats()["s"].processors) == ["g"]


def test_duplicate_stream_keeps_the_first(engine):
    engine.create_stream("s", "synthetic", {})
    engine.add_processor("s", "g", "gain", {})
    with pytest.raises(RuntimeError, match="^stream 's' already exists$"):
        engine.create_stream("s", "synthetic", {})
    assert list(engine.get_stats()["s"].processors) == ["g"]


def test_processor_and_route_errors(engine):
    engine.create_stream("s", "synthetic", {})
    with pytest.raises(ValueError, match="^unsupported processor_kind 'Gain'$"):
        engine.add_processor("s", "g", "Gain", {})
    with pytest.raises(TypeError, match=r"config\['gain'\]"):
        engine.add_processor("s", "g", "gain", {"gain": None})
    with pytest.raises(RuntimeError, match="^stream 'x' is not registered$"):
        engine.add_processor("x", "g", "gain", {})
    engine.add_processor("s", "g", "gain", {})
    with pytest.raises(RuntimeError, match="^processor 'g' already exists for stream 's'$"):
        engine.add_processor("s", "g", "gain", {"gain": 2})
    with pytest.raises(RuntimeError, match="^stream 'x' is not registered$"):
        engine.route("r", "x")
    engine.route("r", "s")
    with pytest.raises(RuntimeError, match="^route for output 'r' already exists$"):
        engine.route("r", "s")


def test_closed_engine_refuses_everything_but_stats_and_close():
    engine = tessaro._AudioEngineBackend()
    engine.create_stream("s", "synthetic", {})
    engine.close()
    for call in (lambda: engine.create_stream("t", "Bogus", {}), lambda: engine.add_processor("s", "g", "gain", {}),
                 lambda: engine.route("r", "s"),
                 lambda: tessaro._create_wav_sink(engine, "w", ["r"], 1, 1.0),
                 lambda: tessaro._create_asr_sink(engine, "a", ["r"], 16000, 1, "i16", 320, print)):
        with pytest.raises(RuntimeError, match="^audio engine backend is closed$"):
            call()
    assert list(engine.get_stats()) == ["s"]
    assert engine.close() is None


def test_engine_is_bound_to_its_thread(engine):
    engine.create_stream("s", "synthetic", {})
    errors = []

    def use():
        for call in (engine.get_stats, engine.close, lambda: engine.route("r", "s")):
            try:
                call()
            except RuntimeError as error:
                errors.append(str(error))

    worker = threading.Thread(target=use)
    worker.start()
    worker.join()
    assert len(errors) == 3
    assert all("thread" in text for text in errors)
    # Untouched by the refused calls.
    engine.route("r", "s")


def release_on_another_thread(objects):
    """Empties the list `objects` on a new thread; returns the unraisable
    errors (type and text) that reported."""
    seen = []
    hook = sys.unraisablehook
    sys.unraisablehook = lambda unraisable: seen.append((unraisable.exc_type, str(unraisable.exc_value)))
    try:
        worker = threading.Thread(target=objects.clear)
        worker.start()
        worker.join()
    finally:
        sys.unraisablehook = hook
    return seen


def test_engine_released_on_another_thread_reports_unraisable():
    assert [kind for kind, _ in release_on_another_thread([tessaro._AudioEngineBackend()])] == [RuntimeError]


SINK_BUILDS = {
    "_WavSinkBackend": lambda engine, fd: tessaro._create_wav_sink(engine, "w", ["r"], fd, 1.0),
    "_AsrSinkBackend": lambda engine, fd: tessaro._create_asr_sink(engine, "a", ["r"], 16000, 1, "i16", 320,
                                                                  lambda *args: None),
}


@pytest.mark.parametrize("name", SINK_BUILDS)
def test_a_sink_released_on_another_thread_reports_unraisable(engine, wav_fd, name):
    engine.create_stream("s", "synthetic", {})
    engine.route("r", "s")
    assert release_on_another_thread([SINK_BUILDS[name](engine, wav_fd[0])]) == [
        (RuntimeError, f"{name} released on another thread than the one that created it; it was not closed")]


def test_a_conflicting_call_on_the_same_thread_fails_instead_of_waiting(engine):
    engine.create_stream("s", "synthetic", {})
    seen = []

    class ReentrantGain:
        # Read while add_processor holds the engine, so each call below
        # conflicts with it on the same thread.
        def __float__(self):
            for call in (engine.close, engine.get_stats, lambda: engine.route("x", "s")):
                try:
                    call()
                except RuntimeError as error:
                    seen.append(str(error))
            return 0.5

    engine.add_processor("s", "g", "gain", {"gain": ReentrantGain()})
    assert seen == ["_AudioEngineBackend is already in use"] * 3
    assert engine.route("r", "s") is None
