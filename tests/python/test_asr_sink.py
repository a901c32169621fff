"""ASR sinks from Python: chunks as NumPy arrays on a worker thread, callables
that raise, block or are not callable, and close semantics."""

import gc
import threading
import time
import weakref

import numpy as np
import pytest

from conftest import ramp_stream, ramp_values, tessaro, wait_for


class Recorder:
    def __init__(self):
        self.calls = []
        self.threads = set()

    def __call__(self, input_id, frames, samples):
        self.threads.add(threading.get_ident())
        self.calls.append((input_id, frames, samples))


def build(engine, callback, route_ids=("r",), rate=16000, channels=1, sample_format="i16", chunk_frames=320):
    return tessaro._create_asr_sink(engine, "a", list(route_ids), rate, channels, sample_format, chunk_frames,
                                    callback)


def test_16k_mono_i16_chunks_arrive_as_int16_arrays(engine):
    ramp_stream(engine, start_value=0.5, step_value=0.0, callback_count=12)
    recorder = Recorder()
    sink = build(engine, recorder)
    # 12 x 160 frames at 48 kHz make 640 frames at 16 kHz, less the start-up
    # trim: at least one whole chunk.
    wait_for(lambda: len(recorder.calls) >= 1, what="a chunk")
    sink.close(engine)
    assert threading.get_ident() not in recorder.threads
    for input_id, frames, samples in recorder.calls:
        assert (input_id, frames) == ("r", 320)
        assert isinstance(samples, np.ndarray) and samples.dtype == np.int16 and samples.shape == (320,)
        assert samples.flags.c_contiguous and samples.flags.writeable and samples.flags.owndata
    # A constant 0.5 settles at round(0.5 * 32767) = 16384 past the filter's start.
    settled = np.concatenate([samples for _, _, samples in recorder.calls])[100:]
    assert np.all(np.abs(settled.astype(int) - 16384) <= 1)
    stats = sink.stats()["r"]
    assert stats.chunks_emitted == len(recorder.calls)
    assert stats.frames_emitted == 320 * len(recorder.calls)
    assert stats.dropped_chunks == 0


def test_48k_stereo_f32_chunks_are_the_interleaved_ramp(engine):
    ramp_stream(engine)
    recorder = Recorder()
    sink = build(engine, recorder, rate=48000, channels=2, sample_format="F32", chunk_frames=160)
    wait_for(lambda: len(recorder.calls) == 4, what="four chunks")
    sink.close()
    samples = np.concatenate([chunk for _, _, chunk in recorder.calls])
    assert samples.dtype == np.float32 and len(samples) == 2 * 640
    np.testing.assert_array_equal(samples[0::2], ramp_values(640))
    np.testing.assert_array_equal(samples[1::2], ramp_values(640))


def test_each_route_is_chunked_on_its_own(engine):
    ramp_stream(engine)
    ramp_stream(engine, "t", "q", start_value=0.5, step_value=0.0)
    recorder = Recorder()
    sink = build(engine, recorder, route_ids=("r", "q"), rate=48000, channels=1, sample_format="f32",
                 chunk_frames=160)
    wait_for(lambda: len(recorder.calls) == 8, what="eight chunks")
    sink.close(engine)
    by_route = {route: np.concatenate([s for r, _, s in recorder.calls if r == route]) for route in ("r", "q")}
    np.testing.assert_array_equal(by_route["r"], ramp_values(640))
    np.testing.assert_array_equal(by_route["q"], np.full(640, 0.5, dtype=np.float32))
    assert sorted(sink.stats()) == ["q", "r"]


def test_a_callable_that_raises_is_reported_and_keeps_receiving(engine, capfd):
    ramp_stream(engine)
    calls = []

    def failing(input_id, frames, samples):
        calls.append(frames)
        raise ValueError(f"recogniser failed on {input_id}")

    sink = build(engine, failing, rate=48000, channels=1, sample_format="f32", chunk_frames=160)
    wait_for(lambda: len(calls) == 4, what="four calls")
    sink.close()
    err = capfd.readouterr().err
    assert err.count("Traceback (most recent call last):") == 4
    assert err.count("ValueError: recogniser failed on r") == 4
    assert "in failing" in err
    assert sink.stats()["r"].chunks_emitted == 4


def test_a_callback_that_is_not_callable_prints_type_errors(engine, capfd):
    ramp_stream(engine)
    sink = build(engine, 42, rate=48000, channels=1, sample_format="f32", chunk_frames=160)
    wait_for(lambda: sink.stats()["r"].chunks_emitted == 4, what="four chunks")
    sink.close()
    assert capfd.readouterr().err.count("TypeError: 'int' object is not callable") == 4


def test_a_blocked_callable_loses_chunks_beyond_the_queue_and_is_detached(engine, capfd):
    ramp_stream(engine, frames_per_callback=16, callback_count=100)
    release = threading.Event()
    calls = []

    def blocked(input_id, frames, samples):
        calls.append(frames)
        release.wait(30)

    sink = build(engine, blocked, rate=48000, channels=1, sample_format="f32", chunk_frames=16)
    wait_for(lambda: sink.stats()["r"].chunks_emitted == 100, what="every chunk emitted")
    started = time.monotonic()
    sink.close()
    waited = time.monotonic() - started
    assert 0.45 < waited < 10
    assert "tessaro: ASR callback worker thread did not exit within 500ms; detaching to avoid blocking shutdown\n" in (
        capfd.readouterr().err)
    release.set()
    # The queue holds 32 chunks (33 if the worker took one before it filled);
    # the rest were dropped, and counted.
    wait_for(lambda: len(calls) >= 32, what="the queued chunks")
    time.sleep(0.05)
    assert len(calls) in (32, 33)
    final = sink.stats()["r"]
    assert (final.chunks_emitted, final.dropped_chunks) == (100, 100 - len(calls))


@pytest.mark.parametrize("arguments, error, message", [
    ({"chunk_frames": 0}, ValueError, "^chunk_frames must be greater than zero$"),
    ({"channels": 3}, ValueError, "^unsupported output channels for asr sink: 3$"),
    ({"sample_format": "int16"}, ValueError, "^unsupported sample_format 'int16', expected 'f32' or 'i16'$"),
    ({"chunk_frames": -1}, OverflowError, "out of range"),
    ({"route_ids": ()}, ValueError, "^routes must not be empty$"),
    ({"route_ids": ("x",)}, ValueError, "^route 'x' is not available$"),
])
def test_refused_builds_leave_the_engine_unchanged(engine, arguments, error, message):
    ramp_stream(engine)
    with pytest.raises(error, match=message):
        build(engine, print, **arguments)
    assert engine.get_stats()["s"].pipeline.latency.count == 0
    build(engine, print).close(engine)


def test_close_twice_keeps_the_final_figures(engine):
    ramp_stream(engine)
    sink = build(engine, Recorder(), rate=48000, chunk_frames=100)
    wait_for(lambda: sink.stats()["r"].chunks_emitted == 6, what="six chunks")
    assert sink.close(engine) is None
    assert sink.close(engine) is None
    assert sink.close_no_restore() is None
    final = sink.stats()["r"]
    assert (final.chunks_emitted, final.frames_emitted, final.pending_frames) == (6, 600, 0)
    assert final.callback.count == 6
    with pytest.raises(TypeError, match="engine"):
        sink.close(engine="e")


def test_a_callable_that_refers_to_its_sink_does_not_keep_it_alive(engine):
    ramp_stream(engine)

    class Holder:
        sink = None

        def __call__(self, *args):
            assert self.sink is not None

    holder = Holder()
    holder.sink = build(engine, holder)
    sink_ref = weakref.ref(holder.sink)
    holder.sink.close(engine)
    holder_ref = weakref.ref(holder)
    del holder
    gc.collect()
    assert sink_ref() is None and holder_ref() is None


def test_stats_are_empty_without_chunks_and_sink_is_thread_bound(engine):
    ramp_stream(engine)
    sink = build(engine, print, chunk_frames=10**6)
    assert sink.stats()["r"].chunks_emitted == 0
    errors = []
    worker = threading.Thread(target=lambda: errors.append(pytest.raises(RuntimeError, sink.stats)))
    worker.start()
    worker.join()
    assert len(errors) == 1
    sink.close(engine)
