"""WAV sinks from Python: files read back with libsndfile (soundfile) and sox,
argument checks, close semantics and route hand-back."""

import os
import shutil
import subprocess

import numpy as np
import pytest
import soundfile

from conftest import ramp_stream, ramp_values, tessaro, wait_for


def record(engine, fd, route_ids, callbacks=4, **config):
    """Builds a sink and waits until the source has delivered every buffer;
    closing then drains the rings into the file."""
    if config:
        sink = tessaro._create_wav_sink_with_config(engine, "w", route_ids, fd, config["sample_rate"],
                                                    config["channels"], config["sample_format"], config["mix_gain"])
    else:
        sink = tessaro._create_wav_sink(engine, "w", route_ids, fd, 1.0)
    wait_for(lambda: engine.get_stats()["s"].pipeline.latency.count >= callbacks, what="the ramp to be delivered")
    return sink


def test_default_sink_writes_the_ramp_as_48k_stereo_float(engine, wav_fd):
    fd, path = wav_fd
    ramp_stream(engine)
    sink = record(engine, fd, ["r"])
    sink.close(engine)

    data, rate = soundfile.read(path, dtype="float32", always_2d=True)
    info = soundfile.info(path)
    assert (rate, info.channels, info.subtype) == (48000, 2, "FLOAT")
    np.testing.assert_array_equal(data[:, 0], ramp_values(640))
    np.testing.assert_array_equal(data[:, 0], data[:, 1])
    stats = sink.stats()
    assert (stats.frames_written, stats.samples_written) == (640, 1280)
    assert stats.write.count == stats.write_calls > 0
    assert stats.finalize.count == 1
    # The caller's descriptor is still its own and usable.
    os.lseek(fd, 0, os.SEEK_SET)
    assert os.read(fd, 4) == b"RIFF"


def test_two_routes_of_one_stream_are_mixed(engine, wav_fd):
    fd, path = wav_fd
    ramp_stream(engine)
    engine.route("r2", "s")
    record(engine, fd, ["r", "r2"], sample_rate=48000, channels=1, sample_format="F32", mix_gain=0.5).close()
    data, _ = soundfile.read(path, dtype="float32")
    np.testing.assert_allclose(data, ramp_values(640), atol=1e-7)


@pytest.mark.skipif(shutil.which("sox") is None, reason="sox is not installed")
def test_16k_mono_pcm16_file_reads_back_in_sox(engine, wav_fd):
    fd, path = wav_fd
    ramp_stream(engine, start_value=0.25, step_value=0.0, callback_count=12)
    sink = record(engine, fd, ["r"], 12, sample_rate=16000, channels=1, sample_format="i16", mix_gain=1.0)
    sink.close()
    header = subprocess.run(["sox", "--i", str(path)], check=True, capture_output=True, text=True).stdout
    assert "Channels       : 1" in header
    assert "Sample Rate    : 16000" in header
    assert "16-bit Signed Integer PCM" in header
    raw = subprocess.run(["sox", str(path), "-t", "s16", "-"], check=True, capture_output=True).stdout
    samples = np.frombuffer(raw, dtype="<i2")
    assert len(samples) == sink.stats().frames_written
    # A constant 0.25 settles at round(0.25 * 32767) once the filter has filled.
    assert np.all(np.abs(samples[200:-200].astype(int) - 8192) <= 1)


@pytest.mark.parametrize("fd, config, error, message", [
    (-1, None, OSError, "^failed to duplicate file descriptor: file descriptor must be non-negative$"),
    (10**6, None, OSError, r"^failed to duplicate file descriptor: Bad file descriptor \(os error 9\)$"),
    (-1, (48000, 3, "f32"), ValueError, "^unsupported output channels for wav sink: 3$"),
    (-1, (0, 2, "f32"), ValueError, "^converter error: resampler initialization failed"),
    (-1, (48000, 2, "float"), ValueError, r"^unsupported sample_format 'float', expected 'f32' or 'i16'$"),
    (-1, (48000, 2, "f16"), ValueError, "unsupported sample_format 'f16'"),
    (-1, (48000, 2, "i16 "), ValueError, "unsupported sample_format 'i16 '"),
    (-1, (48000, 2, ""), ValueError, "unsupported sample_format ''"),
])
def test_refused_builds_change_nothing(engine, fd, config, error, message):
    ramp_stream(engine)
    with pytest.raises(error, match=message):
        if config is None:
            tessaro._create_wav_sink(engine, "w", ["r"], fd, 1.0)
        else:
            tessaro._create_wav_sink_with_config(engine, "w", ["r"], fd, *config, 1.0)
    # The route is still free and the stream still idle.
    assert engine.get_stats()["s"].pipeline.latency.count == 0
    read_end, write_end = os.pipe()
    os.close(read_end)
    os.close(write_end)


@pytest.mark.parametrize("route_ids, message", [
    ([], "^routes must not be empty$"),
    (["nope"], "^route 'nope' is not available$"),
    (["r", "r"], "^route 'r' is named more than once$"),
])
def test_route_list_errors(engine, wav_fd, route_ids, message):
    ramp_stream(engine)
    with pytest.raises(ValueError, match=message):
        tessaro._create_wav_sink(engine, "w", route_ids, wav_fd[0], 1.0)
    tessaro._create_wav_sink(engine, "w", ["r"], wav_fd[0], 1.0).close(engine)


@pytest.mark.parametrize("argument, value", [("engine", object()), ("route_ids", "r"), ("fd", 1.0),
                                             ("mix_gain", "1")])
def test_argument_types_are_checked_first(engine, argument, value):
    arguments = {"engine": engine, "sink_id": "w", "route_ids": ["r"], "fd": 3, "mix_gain": 1.0, argument: value}
    with pytest.raises(TypeError, match=argument):
        tessaro._create_wav_sink(**arguments)


def test_sample_format_accepts_a_capital_first_letter(engine, wav_fd):
    ramp_stream(engine)
    tessaro._create_wav_sink_with_config(engine, "w", ["r"], wav_fd[0], 48000, 2, "F32", 1.0).close(engine)
    tessaro._create_wav_sink_with_config(engine, "w", ["r"], wav_fd[0], 48000, 2, "I16", 1.0).close(engine)


def test_close_semantics_and_route_hand_back(engine, wav_fd):
    fd, _ = wav_fd
    ramp_stream(engine)
    first = record(engine, fd, ["r"])
    first.close(engine)
    first = tessaro._create_wav_sink(engine, "w", ["r"], fd, 1.0)
    with pytest.raises(ValueError, match="^route 'r' is not available$"):
        tessaro._create_wav_sink(engine, "w2", ["r"], fd, 1.0)
    assert first.close(engine) is None
    figures = first.stats().frames_written
    assert first.close(engine) is None
    assert first.stats().frames_written == figures
    with pytest.raises(TypeError, match="engine"):
        first.close(42)

    # Given back: a second sink can take the route, and closing it without
    # the engine loses the route for good.
    second = tessaro._create_wav_sink(engine, "w2", ["r"], fd, 1.0)
    second.close()
    with pytest.raises(ValueError, match="^route 'r' is not available$"):
        tessaro._create_wav_sink(engine, "w3", ["r"], fd, 1.0)


def test_close_no_restore_and_a_closed_engine_still_taking_routes_back(wav_fd):
    engine = tessaro._AudioEngineBackend()
    ramp_stream(engine)
    ramp_stream(engine, "t", "q")
    kept = tessaro._create_wav_sink(engine, "w", ["r"], wav_fd[0], 1.0)
    dropped = tessaro._create_wav_sink(engine, "w", ["q"], wav_fd[0], 1.0)
    assert dropped.close_no_restore() is None
    assert dropped.close_no_restore() is None
    engine.close()
    assert kept.close(engine) is None
    assert kept.stats().finalize.count == 1


def test_a_descriptor_the_writer_refuses_fails_the_close_and_keeps_the_routes(engine, tmp_path):
    ramp_stream(engine)
    read_end, write_end = os.pipe()
    try:
        # Sizes are patched in place at the end, so a pipe cannot hold a WAV file.
        sink = tessaro._create_wav_sink(engine, "w", ["r"], write_end, 1.0)
        with pytest.raises(RuntimeError, match="^failed to stop wav sink: wav writer error: "):
            sink.close(engine)
    finally:
        os.close(read_end)
        os.close(write_end)
    assert sink.stats().frames_written == 0
    fd = os.open(tmp_path / "ok.wav", os.O_RDWR | os.O_CREAT, 0o644)
    try:
        tessaro._create_wav_sink(engine, "w", ["r"], fd, 1.0).close(engine)
    finally:
        os.close(fd)
