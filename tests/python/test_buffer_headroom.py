"""How much audio an engine keeps for a reader that cannot take it yet: the
route ring (ring_capacity) in front of a WAV sink, and the chunk queue
(chunk_queue_capacity) in front of an ASR sink's callable."""

import os
import threading

import numpy as np
import pytest
import soundfile

from conftest import tessaro, wait_for

import tessaro.testing as testing

DEVICE = 3
BUFFER_FRAMES = 480
BURST = 25  # 250 ms of 48 kHz audio
# Different values on the two channels, so that a frame split across a
# ring's edge would show as swapped channels.
SIGNAL = testing.samples(np.random.default_rng(7).uniform(-0.5, 0.5, (24_000, 2)).astype(np.float32))


@pytest.fixture
def host():
    with testing.virtual_host() as virtual:
        virtual.set_microphone_access("authorized")
        virtual.set_pacing("on_demand")
        virtual.add_microphone(DEVICE, sample_rate=48000.0, channels=2, buffer_frames=BUFFER_FRAMES, signal=SIGNAL)
        yield virtual


def new_engine(**capacities):
    engine = tessaro._AudioEngineBackend(**capacities)
    engine.create_stream("mic", "microphone", {"device_id": DEVICE, "vpio_enabled": False})
    return engine


@pytest.mark.parametrize("capacities, kept_frames", [
    ({}, 2048),                          # the default 4096 values: 43 ms
    ({"ring_capacity": 96_000}, 12_000),  # one second: the whole burst
    ({"ring_capacity": 1025}, 513),       # rounded up to whole frames
], ids=["default", "one-second", "odd"])
def test_a_route_keeps_what_its_ring_holds_while_nobody_reads_it(host, tmp_path, capacities, kept_frames):
    engine = new_engine(**capacities)
    try:
        engine.route("live", "mic")
        engine.route("held", "mic")
        # The live route's sink starts the microphone; nothing reads the held
        # route while 250 ms of audio arrive.
        live = tessaro._create_asr_sink(engine, "a", ["live"], 48000, 2, "f32", BUFFER_FRAMES, lambda *chunk: None)
        assert host.deliver_microphone_buffers(BURST)
        path = tmp_path / "held.wav"
        fd = os.open(path, os.O_RDWR | os.O_CREAT | os.O_TRUNC, 0o644)
        try:
            wav = tessaro._create_wav_sink_with_config(engine, "w", ["held"], fd, 48000, 2, "f32", 1.0)
            wait_for(lambda: wav.stats().frames_written == kept_frames, what="the held audio")
            # Audio after the loss follows on whole frames (one buffer at a
            # time: the smallest ring holds one).
            for more in (1, 2):
                assert host.deliver_microphone_buffers(1)
                wait_for(lambda: wav.stats().frames_written == kept_frames + more * BUFFER_FRAMES,
                         what="the next buffer")
            wav.close(engine)
        finally:
            os.close(fd)
        live.close(engine)
        dropped = engine.get_stats()["mic"].pipeline.dropped_frames
    finally:
        engine.close()
    recorded, _ = soundfile.read(path, dtype="float32", always_2d=True)
    played = SIGNAL.values(BURST * BUFFER_FRAMES + 2 * BUFFER_FRAMES, channels=2)
    np.testing.assert_array_equal(recorded, np.concatenate([played[:kept_frames], played[BURST * BUFFER_FRAMES:]]))
    if kept_frames == BURST * BUFFER_FRAMES:
        assert dropped == 0
    else:
        # What the held ring could not keep, and maybe some of the live
        # route's, whose ring is as small.
        assert dropped >= 2 * (BURST * BUFFER_FRAMES - kept_frames)


@pytest.mark.parametrize("capacities, room", [
    ({}, 32),
    ({"chunk_queue_capacity": 4}, 4),
    ({"chunk_queue_capacity": 64}, 64),
], ids=["default", "small", "large"])
def test_a_held_up_callable_loses_only_what_its_queue_cannot_hold(host, capacities, room):
    # A ring that holds the whole burst, so that only the queue can lose it.
    engine = new_engine(ring_capacity=96_000, **capacities)
    release = threading.Event()
    received = []

    def held_up(route_id, frames, samples):
        release.wait(30)
        received.append(samples)

    try:
        engine.route("r", "mic")
        sink = tessaro._create_asr_sink(engine, "a", ["r"], 48000, 2, "f32", BUFFER_FRAMES, held_up)
        # One chunk a buffer, all emitted while the callable is stuck in the first.
        assert host.deliver_microphone_buffers(BURST)
        wait_for(lambda: sink.stats()["r"].chunks_emitted == BURST, what="every chunk emitted")
        release.set()
        dropped = sink.stats()["r"].dropped_chunks
        wait_for(lambda: len(received) == BURST - dropped, what="the queued chunks")
        sink.close(engine)
    finally:
        release.set()
        engine.close()
    # The chunk in the callable and `room` queued ones get through, or one
    # fewer if the queue filled before the callable's thread took the first.
    assert dropped in {max(0, BURST - room - 1), max(0, BURST - room)}
    # Each received chunk is one of the burst's, in order; the first `room`
    # are its start. (When the queue filled before the callable took the
    # first chunk, the chunk that then found room is a later one.)
    burst = SIGNAL.values(BURST * BUFFER_FRAMES, channels=2).reshape(BURST, -1)
    positions = [next(i for i in range(BURST) if np.array_equal(burst[i], chunk)) for chunk in received]
    assert positions[:room] == list(range(min(room, len(positions))))
    assert positions == sorted(set(positions))
