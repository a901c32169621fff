"""The public API against the virtual host: streams, recordings, chunk
streams in their three styles, argument checks, and closing."""

import asyncio
import gc
import os
import pathlib
import signal
import subprocess
import sys
import textwrap
import threading
import time
import weakref

import numpy as np
import pytest
import soundfile

import tessaro
from conftest import subprocess_env, wait_for
from tessaro import testing

MIC = 7
RATE = 48000


@pytest.fixture
def host():
    with testing.virtual_host() as virtual:
        virtual.set_microphone_access("authorized")
        virtual.set_screen_capture_allowed(True)
        yield virtual


@pytest.fixture
def on_demand_mic(host):
    """A microphone playing a known ramp, 480 frames per delivered buffer."""
    host.set_pacing("on_demand")
    signal_values = (np.arange(48000, dtype=np.float32) / 48000 - 0.5)
    host.add_microphone(MIC, name="Desk Mic", default=True, signal=testing.samples(signal_values))
    return signal_values


@pytest.fixture
def engine(host):
    # A second of buffer: on-demand delivery lands a burst of buffers at once.
    with tessaro.Engine(buffer=1.0) as running:
        yield running


def deliver(host, buffers):
    assert host.deliver_microphone_buffers(buffers)


def test_chunks_carry_the_samples_with_their_stream_sequence_and_offset(engine, host, on_demand_mic):
    mic = engine.microphone(MIC, name="desk")
    with engine.chunks(mic, samplerate=RATE, channels=2, dtype="float32", frames=240) as chunks:
        deliver(host, 4)
        got = [next(chunks) for _ in range(8)]
    assert [c.sequence for c in got] == list(range(8))
    assert [c.frame_offset for c in got] == [240 * n for n in range(8)]
    assert all(c.stream is mic and c.samples.shape == (240, 2) and c.samples.dtype == np.float32 for c in got)
    left = np.concatenate([c.samples[:, 0] for c in got])
    np.testing.assert_allclose(left, on_demand_mic[:1920], atol=1e-6)
    np.testing.assert_array_equal(got[3].samples[:, 0], got[3].samples[:, 1])
    assert got[2].time == pytest.approx(480 / RATE)


def test_a_recording_holds_what_the_stream_delivered(engine, host, on_demand_mic, tmp_path):
    mic = engine.microphone(MIC)
    mic.add_gain(0.5)
    path = tmp_path / "desk.wav"
    with engine.record(path, [mic], samplerate=RATE, channels=1, dtype=np.int16) as recording:
        deliver(host, 10)
        wait_for(lambda: recording.stats.frames_written >= 4800, what="the file written")
    data, rate = soundfile.read(path, dtype="int16")
    assert rate == RATE and recording.closed
    expected = np.clip(np.rint(on_demand_mic[:4800] * 0.5 * 32767), -32768, 32767)
    np.testing.assert_allclose(data[:4800], expected, atol=1)
    assert mic.stats.processors["gain-1"].latency.count > 0


@pytest.mark.parametrize("dtype, backend", [
    ("int16", np.int16), ("float32", np.float32), (np.int16, np.int16), (np.dtype("float32"), np.float32),
    ("i16", np.int16), ("F32", np.float32)])
def test_dtypes_take_numpy_words(engine, host, on_demand_mic, tmp_path, dtype, backend):
    mic = engine.microphone(MIC)
    with engine.record(tmp_path / "x.wav", mic, dtype=dtype) as recording:
        assert recording.dtype is backend


@pytest.mark.parametrize("call, error, words", [
    (lambda e, s, p: e.record(p, s, samplrate=16000), TypeError, "samplrate"),
    (lambda e, s, p: e.chunks(s, frame=320), TypeError, "frame"),
    (lambda e, s, p: e.record(p, s, dtype="float64"), ValueError, "dtype"),
    (lambda e, s, p: e.record(p, s, dtype=[1]), TypeError, "dtype"),
    (lambda e, s, p: e.chunks(s, samplerate=100), ValueError, "samplerate"),
    (lambda e, s, p: e.chunks(s, samplerate=16000.0), TypeError, "samplerate"),
    (lambda e, s, p: e.chunks(s, channels=3), ValueError, "channels"),
    (lambda e, s, p: e.chunks(s, channels=True), TypeError, "channels"),
    (lambda e, s, p: e.chunks(s, frames=0), ValueError, "frames"),
    (lambda e, s, p: e.chunks(s, queue_size=0), ValueError, "queue_size"),
    (lambda e, s, p: e.chunks(s, callback=5), TypeError, "callback"),
    (lambda e, s, p: e.record(p, s, gain=float("nan")), ValueError, "gain"),
    (lambda e, s, p: e.record(p, []), ValueError, "streams"),
    (lambda e, s, p: e.record(p, [s, s]), ValueError, "twice"),
    (lambda e, s, p: e.record(p, "mic"), TypeError, "Stream"),
    (lambda e, s, p: e.microphone(voice_processing=1), TypeError, "voice_processing"),
    (lambda e, s, p: e.microphone("No Such Mic"), ValueError, "No Such Mic"),
    (lambda e, s, p: e.application_audio("nothing-like-this"), ValueError, "nothing-like-this"),
    (lambda e, s, p: e.application_audio(), TypeError, "at least one"),
    (lambda e, s, p: e.synthetic(name=" padded"), ValueError, "name"),
    (lambda e, s, p: e.synthetic(name=s.name), ValueError, "already used"),
    (lambda e, s, p: tessaro.Engine(buffer=-1), ValueError, "buffer"),
])
def test_bad_arguments_are_refused_before_anything_changes(engine, host, on_demand_mic, tmp_path, call, error, words):
    mic = engine.microphone(MIC)
    path = tmp_path / "refused.wav"
    with pytest.raises(error, match=words):
        call(engine, mic, path)
    assert not path.exists()
    # The stream is still usable and names were not used up.
    with engine.record(path, mic) as recording:
        assert recording.name == "recording-1"


def test_backend_errors_keep_their_texts(engine, host):
    with pytest.raises(RuntimeError, match="^failed to create microphone source: "):
        engine.microphone(99)
    engine.close()
    with pytest.raises(RuntimeError, match="^audio engine backend is closed$"):
        engine.synthetic()


def test_an_interrupted_recording_leaves_a_valid_file(engine, host, on_demand_mic, tmp_path):
    path = tmp_path / "interrupted.wav"
    mic = engine.microphone(MIC)
    with pytest.raises(KeyboardInterrupt):
        with engine.record(os.fspath(path), mic, channels=1) as recording:
            deliver(host, 5)
            wait_for(lambda: recording.stats.frames_written >= 2400, what="frames written")
            raise KeyboardInterrupt
    info = soundfile.info(path)
    assert (info.frames, info.channels, info.samplerate) == (2400, 1, RATE)


def test_a_slow_consumer_loses_chunks_that_are_counted(engine, host, on_demand_mic):
    mic = engine.microphone(MIC)
    chunks = engine.chunks(mic, samplerate=RATE, frames=480, queue_size=3)
    deliver(host, 10)
    wait_for(lambda: chunks.stats.delivered + chunks.stats.queued + chunks.stats.dropped == 10,
             what="ten chunks cut")
    chunks.close()
    got = list(chunks)
    stats = chunks.stats
    assert [c.sequence for c in got] == [0, 1, 2]
    assert (stats.delivered, stats.dropped, stats.queued) == (3, 7, 0)
    assert stats.inputs[mic.name].chunks_emitted == 10


def test_a_blocked_iteration_ends_when_another_thread_closes(engine, host, on_demand_mic):
    mic = engine.microphone(MIC)
    chunks = engine.chunks(mic, samplerate=RATE, frames=480)
    deliver(host, 3)
    got = []
    consumer = threading.Thread(target=lambda: got.extend(chunks))
    consumer.start()
    wait_for(lambda: len(got) == 3, what="three chunks")
    assert consumer.is_alive()  # waiting for the next chunk
    threading.Thread(target=engine.close).start()
    consumer.join(10)
    assert not consumer.is_alive() and len(got) == 3 and chunks.closed


def test_ctrl_c_wakes_a_blocked_iteration(engine, host, on_demand_mic):
    chunks = engine.chunks(engine.microphone(MIC))
    timer = threading.Timer(0.2, os.kill, (os.getpid(), signal.SIGINT))
    timer.start()
    with pytest.raises(KeyboardInterrupt):
        next(chunks)
    timer.join()


def test_async_iteration_ends_after_the_last_chunk(engine, host, on_demand_mic):
    mic = engine.microphone(MIC)

    async def consume():
        chunks = engine.chunks(mic, samplerate=RATE, frames=480)
        got = []

        async def close_after_five():
            while len(got) < 5:
                await asyncio.sleep(0.01)
            await asyncio.to_thread(chunks.close)

        closer = asyncio.create_task(close_after_five())
        deliver(host, 5)
        async for chunk in chunks:
            got.append(chunk.sequence)
        await closer
        return got

    assert asyncio.run(asyncio.wait_for(consume(), 20)) == [0, 1, 2, 3, 4]


def test_a_callback_gets_every_chunk_and_survives_its_own_errors(engine, host, on_demand_mic, capfd):
    seen = []

    def callback(chunk):
        seen.append(chunk.sequence)
        if chunk.sequence == 1:
            raise ValueError("consumer bug")

    chunks = engine.chunks(engine.microphone(MIC), samplerate=RATE, frames=480, callback=callback)
    with pytest.raises(TypeError, match="callback"):
        iter(chunks)
    deliver(host, 4)
    wait_for(lambda: len(seen) == 4, what="four callbacks")
    chunks.close()
    assert seen == [0, 1, 2, 3]
    assert "consumer bug" in capfd.readouterr().err


def test_two_readers_of_one_stream_and_closing_a_stream(engine, host, on_demand_mic, tmp_path):
    mic = engine.microphone(MIC)
    recording = engine.record(tmp_path / "a.wav", mic)
    chunks = engine.chunks(mic, samplerate=RATE, frames=480)
    deliver(host, 2)
    wait_for(lambda: chunks.stats.queued == 2, what="two chunks cut")
    mic.close()
    assert recording.closed and chunks.closed and len(list(chunks)) == 2
    with pytest.raises(ValueError, match="closed"):
        engine.record(tmp_path / "b.wav", mic)


def test_the_engine_works_from_any_thread(host, on_demand_mic, tmp_path):
    results = {}

    def in_a_thread():
        engine = tessaro.Engine()
        results["engine"] = engine
        results["mic"] = engine.microphone(MIC)

    worker = threading.Thread(target=in_a_thread)
    worker.start()
    worker.join()
    engine, mic = results["engine"], results["mic"]
    with engine, engine.record(tmp_path / "t.wav", mic) as recording:
        deliver(host, 2)
        wait_for(lambda: recording.stats.frames_written >= 960, what="frames written")
    assert engine.closed and mic.name in engine.stats


def test_listings_and_permissions_are_typed(host):
    host.add_microphone(3, name="USB Mic", default=True)
    host.add_display(5, width=1280, height=720)
    host.add_application(321, "player", bundle_id="org.example.player")
    assert tessaro.microphones() == [tessaro.Microphone(id=3, name="USB Mic", is_default=True)]
    assert tessaro.outputs() == [tessaro.Output(id=5, name="Display 5", width=1280, height=720, is_default=True)]
    assert tessaro.applications() == [tessaro.Application(321, "player", "org.example.player", True)]
    assert tessaro.microphone_access() is tessaro.Access.AUTHORIZED
    assert tessaro.screen_capture_access() is True
    host.set_screen_capture_allowed(False)
    with pytest.raises(RuntimeError, match="^driver error: "):
        tessaro.applications()


def test_applications_are_chosen_by_name_pid_or_listing(engine, host):
    host.add_display(1)
    for pid, name in ((100, "player"), (101, "player"), (102, "other")):
        host.add_application(pid, name, signal=testing.sine(440))
    for choice in ("Player", 100, tessaro.applications()[0]):
        stream = engine.application_audio(choice)
        with engine.chunks(stream, frames=160) as chunks:
            assert next(chunks).samples.shape == (160, 1)


def test_an_engine_left_open_is_closed_at_exit(tmp_path):
    path = tmp_path / "left-open.wav"
    program = textwrap.dedent(f"""
        import numpy as np, tessaro
        from tessaro import testing
        host = testing.VirtualHost()
        host.set_microphone_access("authorized")
        host.add_microphone(7, default=True, signal=testing.sine(300))
        engine = tessaro.Engine()
        recording = engine.record({str(path)!r}, engine.microphone(7), channels=1)
        import time
        while recording.stats.frames_written < 4800:
            time.sleep(0.01)
    """)
    result = subprocess.run([sys.executable, "-c", program], env=subprocess_env(), capture_output=True, text=True,
                            timeout=60)
    assert result.returncode == 0, result.stderr
    assert "dropped with Python runtime unavailable" not in result.stderr
    assert soundfile.info(path).frames >= 4800


def test_an_engine_dropped_unclosed_with_chunks_waiting_is_collected_and_closed(host, on_demand_mic):
    def open_and_drop():
        engine = tessaro.Engine(buffer=1.0)
        chunks = engine.chunks(engine.microphone(MIC), samplerate=RATE, frames=480)
        deliver(host, 2)
        wait_for(lambda: chunks.stats.queued == 2, what="two chunks cut")
        return weakref.ref(engine)

    dropped = open_and_drop()
    gc.collect()
    assert dropped() is None
    assert not host.microphone_units()[-1]["running"]  # its finaliser closed it


def test_the_package_documents_what_it_exports():
    for name in tessaro.__all__:
        item = getattr(tessaro, name)
        if callable(item) and not isinstance(item, type(tessaro._tessaro.StreamStats)) or name in (
                "Engine", "Recording", "ChunkStream", "Chunk", "Stream"):
            assert item.__doc__ and item.__doc__.strip(), name
    assert (pathlib.Path(tessaro.__file__).parent / "py.typed").exists()
