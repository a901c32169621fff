"""Interpreter exit with live engines, sinks and callables, and create/close
cycles that must leave no threads or objects behind."""

import gc
import os
import subprocess
import sys
import textwrap

import pytest
import soundfile

from conftest import ramp_stream, subprocess_env, tessaro, wait_for

PRELUDE = """
import os, sys, time
import tessaro._tessaro as t
engine = t._AudioEngineBackend()
engine.create_stream("s", "synthetic", {"frames_per_callback": 160, "callback_count": 100000, "interval_ms": 1,
                                        "start_value": 0.0, "step_value": 0.0})
engine.route("r", "s")
engine.route("q", "s")
fd = os.open(sys.argv[1], os.O_RDWR | os.O_CREAT | os.O_TRUNC, 0o644)
"""

CASES = {
    "live sinks": """
        wav = t._create_wav_sink(engine, "w", ["r"], fd, 1.0)
        asr = t._create_asr_sink(engine, "a", ["q"], 16000, 1, "i16", 320, lambda *a: None)
        while wav.stats().frames_written == 0:
            time.sleep(0.01)
    """,
    "callable still running": """
        wav = t._create_wav_sink(engine, "w", ["r"], fd, 1.0)
        entered = []
        def slow(*args):
            entered.append(1)
            time.sleep(1.0)
        asr = t._create_asr_sink(engine, "a", ["q"], 16000, 1, "i16", 320, slow)
        while not entered:
            time.sleep(0.01)
    """,
    "callable that raises": """
        wav = t._create_wav_sink(engine, "w", ["r"], fd, 1.0)
        def broken(*args):
            raise RuntimeError("recogniser gone")
        asr = t._create_asr_sink(engine, "a", ["q"], 16000, 1, "i16", 320, broken)
        time.sleep(0.2)
    """,
}


@pytest.mark.parametrize("case", CASES)
def test_exit_with_running_streams_and_sinks_is_clean(case, tmp_path):
    path = tmp_path / "exit.wav"
    script = PRELUDE + textwrap.dedent(CASES[case])
    done = subprocess.run([sys.executable, "-c", script, str(path)], env=subprocess_env(), capture_output=True,
                          text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    assert "tessaro: AudioEngineBackend dropped with Python runtime unavailable" in done.stderr
    assert "tessaro: WavSinkBackend dropped with Python runtime unavailable; sink cleanup skipped" in done.stderr
    assert "tessaro: AsrSinkBackend dropped with Python runtime unavailable; sink cleanup skipped" in done.stderr
    # The writer still finished the file as the sink went.
    info = soundfile.info(str(path))
    assert info.samplerate == 48000 and info.frames > 0


NATIVE_CASES = {
    "running microphone": "",
    # The stop hangs: the close parks the source, and the exit leaves its
    # worker alone instead of waiting for it.
    "microphone parked by a hanging stop": """
        host.set_microphone_faults(stop=testing.hang(), unit="hardware")
        engine2 = t._AudioEngineBackend()
        engine2.create_stream("m", "microphone", {"device_id": 5, "vpio_enabled": False})
        engine2.route("r", "m")
        t._create_asr_sink(engine2, "a", ["r"], 16000, 1, "i16", 320, lambda *a: None).close(engine2)
        try:
            engine2.close()
        except TimeoutError:
            pass
    """,
}


@pytest.mark.parametrize("case", NATIVE_CASES)
def test_exit_with_native_sources_is_clean(case):
    script = textwrap.dedent("""
        import time
        import tessaro._tessaro as t
        from tessaro import testing
        host = testing.VirtualHost()
        host.set_microphone_access("authorized")
        host.add_microphone(5, signal=testing.sine(440.0, 0.5))
        engine = t._AudioEngineBackend()
        engine.create_stream("mic", "microphone", {"device_id": 5, "vpio_enabled": False})
        engine.route("r", "mic")
        chunks = []
        asr = t._create_asr_sink(engine, "a", ["r"], 16000, 1, "i16", 320, lambda *a: chunks.append(1))
        while not chunks:
            time.sleep(0.01)
    """) + textwrap.dedent(NATIVE_CASES[case])
    done = subprocess.run([sys.executable, "-c", script], env=subprocess_env(), capture_output=True, text=True,
                          timeout=60)
    assert done.returncode == 0, done.stderr
    assert "tessaro: AudioEngineBackend dropped with Python runtime unavailable" in done.stderr


def test_exit_with_a_callable_still_busy_after_the_exit_wait(tmp_path):
    # The interpreter ends the worker when it next takes the lock back; the
    # worker is stopped there instead of being unwound through our frames.
    # Whether the script's globals are released after that (and their release
    # messages printed) depends on the Python version and the timing.
    script = PRELUDE + textwrap.dedent("""
        entered = []
        def busy(*args):
            entered.append(1)
            end = time.monotonic() + 8.0
            while time.monotonic() < end:
                pass
        asr = t._create_asr_sink(engine, "a", ["q"], 16000, 1, "i16", 320, busy)
        while not entered:
            time.sleep(0.01)
    """)
    # What the parked thread holds is never freed, by the interpreter's design:
    # no leak check for this exit.
    env = dict(subprocess_env(), ASAN_OPTIONS=os.environ.get("ASAN_OPTIONS", "") + ":detect_leaks=0")
    done = subprocess.run([sys.executable, "-c", script, str(tmp_path / "x.wav")], env=env,
                          capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    assert all(line.startswith("tessaro: ") for line in done.stderr.splitlines()), done.stderr


def test_a_closed_engine_and_sinks_exit_silently(tmp_path):
    script = PRELUDE + textwrap.dedent("""
        wav = t._create_wav_sink(engine, "w", ["r"], fd, 1.0)
        wav.close()
        engine.close()
    """)
    done = subprocess.run([sys.executable, "-c", script, str(tmp_path / "x.wav")], env=subprocess_env(),
                          capture_output=True, text=True, timeout=60)
    assert (done.returncode, done.stderr) == (0, "")


def thread_count():
    with open("/proc/self/status") as status:
        return next(int(line.split()[1]) for line in status if line.startswith("Threads:"))


def cycle(path):
    engine = tessaro._AudioEngineBackend()
    ramp_stream(engine)
    engine.route("q", "s")
    engine.add_processor("s", "g", "gain", {"gain": 0.5})
    fd = os.open(path, os.O_RDWR | os.O_CREAT | os.O_TRUNC, 0o644)
    try:
        chunks = []
        wav = tessaro._create_wav_sink(engine, "w", ["r"], fd, 1.0)
        asr = tessaro._create_asr_sink(engine, "a", ["q"], 48000, 2, "f32", 160, lambda *a: chunks.append(a))
        wait_for(lambda: len(chunks) == 4, what="four chunks")
        engine.get_stats()
        wav.close(engine)
        asr.close(engine)
        engine.close()
    finally:
        os.close(fd)


def test_create_build_close_cycles_leave_nothing_behind(tmp_path):
    path = tmp_path / "cycle.wav"
    for _ in range(5):
        cycle(path)
    gc.collect()
    threads, objects = thread_count(), len(gc.get_objects())
    for _ in range(50):
        cycle(path)
    gc.collect()
    assert thread_count() == threads
    assert len(gc.get_objects()) - objects < 50
