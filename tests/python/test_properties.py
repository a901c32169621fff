"""Property tests of the Python surface: random configuration dictionaries,
argument types and call orders only ever raise the documented exception
types, and the engine stays usable until it is closed.

The host is the empty virtual host, so native sources fail at creation at
once. Synthetic pacing values stay small: a source sleeps out its interval
and start delay before it notices a stop, so a huge one only makes a run slow.
"""

import os
import tempfile

import numpy as np
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st
from hypothesis.stateful import RuleBasedStateMachine, initialize, invariant, precondition, rule

from conftest import tessaro

import tessaro.testing as testing

DOCUMENTED = (TypeError, ValueError, OverflowError, RuntimeError)

KINDS = ["synthetic", "microphone", "system_audio", "application_audio"]
KEYS = ["frames_per_callback", "callback_count", "start_value", "step_value", "interval_ms", "start_delay_ms",
        "device_id", "vpio_enabled", "display_id", "pids", "gain"]
PACING_KEYS = {"interval_ms": 3, "start_delay_ms": 3, "frames_per_callback": 4096, "callback_count": 64}

values = st.one_of(
    st.none(), st.booleans(), st.integers(min_value=-(2**70), max_value=2**70),
    st.floats(allow_nan=True, allow_infinity=True), st.text(max_size=8),
    st.lists(st.integers(min_value=-5, max_value=2**33), max_size=4),
    st.tuples(st.integers(min_value=0, max_value=100)), st.just(np.bool_(True)), st.just(np.int64(7)),
    st.just(np.float32(0.5)), st.binary(max_size=4), st.dictionaries(st.text(max_size=2), st.integers(), max_size=2),
)


@st.composite
def configs(draw):
    config = {}
    for key in draw(st.lists(st.sampled_from(KEYS) | st.text(max_size=6), max_size=6, unique=True)):
        value = draw(values)
        if key in PACING_KEYS and type(value) is int and value > PACING_KEYS[key]:
            # Kept small (see above); negative, float, text and other wild
            # values still reach the readers.
            value %= PACING_KEYS[key] + 1
        config[key] = value
    return config


ids = st.one_of(st.text(max_size=4), st.integers(), st.none(), st.binary(max_size=2))
formats = st.one_of(st.sampled_from(["f32", "F32", "i16", "I16", "f16", "", "pcm"]), st.integers(), st.none())


@pytest.fixture(autouse=True)
def empty_host():
    with testing.virtual_host():
        yield


@settings(max_examples=150, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture],
          database=None)
@given(stream_id=ids, kind=st.sampled_from(KINDS) | st.text(max_size=6) | st.integers(), config=configs())
def test_create_stream_raises_only_documented_types(stream_id, kind, config):
    engine = tessaro._AudioEngineBackend()
    try:
        engine.create_stream(stream_id, kind, config)
    except DOCUMENTED:
        pass
    # Usable afterwards, whatever happened.
    engine.create_stream("probe", "synthetic", {})
    assert "probe" in engine.get_stats()
    assert engine.close() is None


class EngineSession(RuleBasedStateMachine):
    """Random call orders on one engine and its sinks."""

    @initialize()
    def open_engine(self):
        self.engine = tessaro._AudioEngineBackend()
        self.sinks = []
        self.closed = False
        self.fds = []

    def attempt(self, call, *args, allowed=DOCUMENTED):
        try:
            return call(*args)
        except allowed:
            return None

    @rule(stream_id=st.sampled_from(["a", "b", "c"]) | ids, kind=st.sampled_from(KINDS), config=configs())
    def create_stream(self, stream_id, kind, config):
        self.attempt(self.engine.create_stream, stream_id, kind, config)

    @rule(stream_id=st.sampled_from(["a", "b", "c"]) | ids, processor_id=ids,
          kind=st.sampled_from(["gain", "echo"]) | ids, config=configs())
    def add_processor(self, stream_id, processor_id, kind, config):
        self.attempt(self.engine.add_processor, stream_id, processor_id, kind, config)

    @rule(route_id=st.sampled_from(["r1", "r2", "r3"]) | ids, stream_id=st.sampled_from(["a", "b", "c"]) | ids)
    def route(self, route_id, stream_id):
        self.attempt(self.engine.route, route_id, stream_id)

    @rule(route_ids=st.lists(st.sampled_from(["r1", "r2", "r3"]) | ids, max_size=3) | ids,
          rate=st.sampled_from([16000, 48000, 0, 7]) | st.integers(), channels=st.integers(min_value=-1, max_value=3),
          sample_format=formats, chunk_frames=st.sampled_from([0, 160, 320]) | st.integers(min_value=-2, max_value=2**40),
          callback=st.sampled_from([lambda *chunk: None, None, 3]))
    def asr_sink(self, route_ids, rate, channels, sample_format, chunk_frames, callback):
        sink = self.attempt(tessaro._create_asr_sink, self.engine, "asr", route_ids, rate, channels, sample_format,
                            chunk_frames, callback)
        if sink is not None:
            self.sinks.append(sink)

    @rule(route_ids=st.lists(st.sampled_from(["r1", "r2", "r3"]), max_size=3),
          fd_kind=st.sampled_from(["file", "negative", "closed"]), mix_gain=values)
    def wav_sink(self, route_ids, fd_kind, mix_gain):
        if fd_kind == "file":
            fd, path = tempfile.mkstemp(suffix=".wav")
            os.unlink(path)
            self.fds.append(fd)
        elif fd_kind == "negative":
            fd = -1
        else:
            fd = os.open("/dev/null", os.O_RDONLY)
            os.close(fd)
        sink = self.attempt(tessaro._create_wav_sink, self.engine, "wav", route_ids, fd, mix_gain,
                            allowed=DOCUMENTED + (OSError,))
        if sink is not None:
            self.sinks.append(sink)

    @precondition(lambda self: self.sinks)
    @rule(data=st.data())
    def close_sink(self, data):
        sink = self.sinks.pop(data.draw(st.integers(min_value=0, max_value=len(self.sinks) - 1)))
        how = data.draw(st.sampled_from(["restore", "no_restore", "engine_twice"]))
        if how == "restore":
            self.attempt(sink.close, self.engine)
        elif how == "no_restore":
            self.attempt(sink.close_no_restore)
        else:
            self.attempt(sink.close, self.engine)
            self.attempt(sink.close, self.engine)
        self.attempt(sink.stats)

    @rule()
    def close_engine(self):
        self.attempt(self.engine.close, allowed=DOCUMENTED + (TimeoutError,))
        self.closed = True

    @invariant()
    def statistics_always_read(self):
        assert isinstance(self.engine.get_stats(), dict)

    @invariant()
    def open_engine_stays_usable(self):
        if not self.closed:
            try:
                self.engine.create_stream("probe", "synthetic", {})
            except RuntimeError as error:
                # The only refusal an open engine may give: the id is taken.
                assert "probe" in str(error)

    def teardown(self):
        for sink in self.sinks:
            self.attempt(sink.close_no_restore)
        self.attempt(self.engine.close, allowed=DOCUMENTED + (TimeoutError,))
        assert self.engine.close() is None
        for fd in self.fds:
            os.close(fd)


EngineSession.TestCase.settings = settings(max_examples=40, stateful_step_count=15, deadline=None, database=None)
test_random_call_orders = EngineSession.TestCase
