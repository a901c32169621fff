"""Real capture through the sound-server host, on private PulseAudio and
PipeWire servers (script/sound_server.py).

1. Click delay: a player process writes a click every 200 ms through its own
   playback stream, in real time, and notes on the monotonic clock when it
   handed each click to the server. tessaro captures the player by pid (ASR
   sink, 48 kHz mono f32, 480-frame chunks); the delay of a click is the time
   from its write to the entry of the Python callable whose chunk holds it.
   Beside it, parec reads the same clicks from a monitor of the same stream
   (--latency-msec=10): the delay to the read that returns it.
2. CPU: the process's CPU time per second of audio while one application
   stream is captured into a WAV sink and an ASR sink, and while 8 (--streams)
   application streams (8 players) are captured each into one sink (WAV and
   ASR in turn), on the sound-server host and on the virtual host
   (applications of the same tone, real-time pacing), one after the other in
   the same run. The sound-server host delivers silence while nothing plays,
   so an engine with live sinks is never idle there; bench/end_to_end.py
   measures the idle engine on the virtual host.

Usage: python3 bench/sound_server.py [python-dir] [--clicks N] [--cpu-seconds S] [--streams N]
(python-dir defaults to build/release/python).
"""

import argparse
import importlib.machinery
import os
import pathlib
import subprocess
import sys
import tempfile
import textwrap
import threading
import time
import types

import numpy as np

ROOT = pathlib.Path(__file__).resolve().parents[1]
RATE = 48000
CLICK_EVERY = 0.2
THRESHOLD = 0.25


def parse_args():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("python_dir", nargs="?", default=str(ROOT / "build" / "release" / "python"))
    parser.add_argument("--clicks", type=int, default=120)
    parser.add_argument("--cpu-seconds", type=float, default=10.0)
    parser.add_argument("--streams", type=int, default=8)
    return parser.parse_args()


ARGS = parse_args()
sys.path.insert(0, ARGS.python_dir)

import tessaro._tessaro as tessaro  # noqa: E402
from tessaro import testing  # noqa: E402

_loader = importlib.machinery.SourceFileLoader("sound_server", str(ROOT / "script" / "sound_server.py"))
sound_server = types.ModuleType(_loader.name)
_loader.exec_module(sound_server)

# Writes 10 ms blocks in real time through libpulse-simple with a 20 ms
# target buffer; prints the monotonic time at which each click's block was
# handed over.
CLICK_PLAYER = textwrap.dedent("""
    import ctypes, sys, time
    import numpy as np
    simple = ctypes.CDLL("libpulse-simple.so.0")
    class SampleFormat(ctypes.Structure):
        _fields_ = [("format", ctypes.c_int), ("rate", ctypes.c_uint32), ("channels", ctypes.c_uint8)]
    class BufferAttr(ctypes.Structure):
        _fields_ = [(name, ctypes.c_uint32) for name in ("maxlength", "tlength", "prebuf", "minreq", "fragsize")]
    sample_format = SampleFormat(5, 48000, 1)
    attr = BufferAttr(0xFFFFFFFF, 48000 * 4 * 20 // 1000, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF)
    simple.pa_simple_new.restype = ctypes.c_void_p
    error = ctypes.c_int()
    stream = ctypes.c_void_p(simple.pa_simple_new(None, b"click-player", 1, None, b"clicks",
                                                  ctypes.byref(sample_format), None, ctypes.byref(attr),
                                                  ctypes.byref(error)))
    assert stream, error.value
    clicks, every = int(sys.argv[1]), float(sys.argv[2])
    block = 480
    silence = np.zeros(block, np.float32).tobytes()
    click = np.zeros(block, np.float32)
    click[:48] = 0.8
    click = click.tobytes()
    print("ready", flush=True)
    sys.stdin.readline()
    start = time.monotonic()
    written = 0
    for n in range(int(clicks * every * 100) + 50):
        data = click if n % int(every * 100) == 0 and n // int(every * 100) < clicks else silence
        simple.pa_simple_write(stream, data, ctypes.c_size_t(len(data)), None)
        if data is click:
            print(time.monotonic(), flush=True)
        written += 1
        ahead = start + written * 0.01 - time.monotonic()
        if ahead > 0.02:
            time.sleep(ahead - 0.02)
""")


def onsets(samples, previous_tail):
    """Indices in `samples` where the level first rises above the threshold."""
    joined = np.concatenate([previous_tail, samples])
    above = np.abs(joined) > THRESHOLD
    rising = np.flatnonzero(above[1:] & ~above[:-1]) + 1
    return [i - len(previous_tail) for i in rising if i >= len(previous_tail)]


def percentiles(delays_ms):
    if not delays_ms:
        return "no clicks"
    p50, p99 = np.percentile(delays_ms, [50, 99])
    return f"p50 {p50:6.1f} ms  p99 {p99:6.1f} ms  ({len(delays_ms)} clicks)"


def pair(written, seen):
    """Each written click with the first arrival after it; arrivals are in order."""
    delays = []
    arrivals = iter(seen)
    arrival = next(arrivals, None)
    for time_written in written:
        while arrival is not None and arrival < time_written:
            arrival = next(arrivals, None)
        if arrival is None:
            break
        delays.append((arrival - time_written) * 1000)
        arrival = next(arrivals, None)
    return delays


def click_delays(server):
    player = subprocess.Popen([sys.executable, "-c", CLICK_PLAYER, str(ARGS.clicks), str(CLICK_EVERY)],
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, env={**os.environ})
    try:
        assert player.stdout.readline().strip() == "ready"
        deadline = time.monotonic() + 10
        while not any(a["pid"] == player.pid for a in tessaro.list_applications()):
            assert time.monotonic() < deadline, "the click player never appeared"
            time.sleep(0.02)
        index = next(line.split()[0] for line in server.pactl("list", "short", "sink-inputs").splitlines())

        seen_by_tessaro = []
        tail = {"tessaro": np.zeros(1, np.float32), "parec": np.zeros(1, np.float32)}

        def on_chunk(route, frames, samples):
            now = time.monotonic()
            if onsets(samples, tail["tessaro"]):
                seen_by_tessaro.append(now)
            tail["tessaro"] = samples[-1:]

        engine = tessaro._AudioEngineBackend()
        engine.create_stream("app", "application_audio", {"pids": [player.pid]})
        engine.route("r", "app")
        sink = tessaro._create_asr_sink(engine, "asr", ["r"], RATE, 1, "f32", 480, on_chunk)

        seen_by_parec = []
        parec = subprocess.Popen(["parec", "--raw", "--format=float32le", f"--rate={RATE}", "--channels=1",
                                  "--latency-msec=10", f"--monitor-stream={index}", "-d",
                                  f"{sound_server.SINK}.monitor"], stdout=subprocess.PIPE, env={**os.environ})

        def read_parec():
            while True:
                data = parec.stdout.read1(65536)
                if not data:
                    return
                now = time.monotonic()
                samples = np.frombuffer(data[:len(data) // 4 * 4], np.float32)
                if onsets(samples, tail["parec"]):
                    seen_by_parec.append(now)
                if len(samples):
                    tail["parec"] = samples[-1:]

        reader = threading.Thread(target=read_parec, daemon=True)
        reader.start()
        time.sleep(0.5)
        player.stdin.write("go\n")
        player.stdin.flush()
        written = [float(line) for line in player.stdout]
        time.sleep(0.5)
        sink.close(engine)
        engine.close()
        parec.kill()
        parec.wait()
        reader.join(5)
        return pair(written, seen_by_tessaro), pair(written, seen_by_parec)
    finally:
        player.kill()
        player.wait()


def cpu_per_audio_second(pids):
    """One application stream per pid; one stream feeds a WAV and an ASR sink, several feed one sink each."""
    engine = tessaro._AudioEngineBackend()
    routes = []
    for i, pid in enumerate(pids):
        engine.create_stream(f"app{i}", "application_audio", {"pids": [pid]})
        for kind in ("wav", "asr") if len(pids) == 1 else ("wav" if i % 2 == 0 else "asr",):
            engine.route(f"{kind}{i}", f"app{i}")
            routes.append((kind, f"{kind}{i}"))
    with tempfile.TemporaryDirectory() as scratch:
        sinks, fds = [], []
        for kind, route in routes:
            if kind == "wav":
                fds.append(os.open(os.path.join(scratch, f"{route}.wav"), os.O_RDWR | os.O_CREAT | os.O_TRUNC, 0o644))
                sinks.append(tessaro._create_wav_sink_with_config(engine, route, [route], fds[-1], 48000, 2, "f32",
                                                                  1.0))
            else:
                sinks.append(tessaro._create_asr_sink(engine, route, [route], 16000, 1, "i16", 320, lambda *a: None))
        time.sleep(0.5)
        cpu, wall = time.process_time(), time.monotonic()
        time.sleep(ARGS.cpu_seconds)
        cpu, wall = time.process_time() - cpu, time.monotonic() - wall
        for sink in sinks:
            sink.close(engine)
        for fd in fds:
            os.close(fd)
    engine.close()
    return cpu / wall


def main():
    saved = dict(os.environ)
    tone = (0.5 * np.sin(2 * np.pi * 440 * np.arange(RATE * 60) / RATE)).astype(np.float32)
    for kind in sound_server.KINDS:
        why = sound_server.available(kind)
        if why:
            print(f"{kind}: skipped ({why})")
            continue
        with sound_server.start(kind) as server:
            os.environ.update(server.env)
            ours, theirs = click_delays(server)
            print(f"## {kind}: click written by a player -> seen")
            print(f"  tessaro ASR callable  {percentiles(ours)}")
            print(f"  parec, same monitor   {percentiles(theirs)}")
            if ours and theirs:
                print(f"  ratio of p50          {np.median(ours) / np.median(theirs):.2f}")
            players = [server.play(tone, name=f"cpu-player-{i}") for i in range(ARGS.streams)]
            try:
                time.sleep(0.3)
                server_cpu = {count: cpu_per_audio_second([p.pid for p in players[:count]])
                              for count in (1, ARGS.streams)}
            finally:
                for player in players:
                    player.kill()
                    player.wait()
        os.environ.clear()
        os.environ.update(saved)
        with testing.virtual_host() as host:
            host.set_screen_capture_allowed(True)
            host.add_display(1)
            for i in range(ARGS.streams):
                host.add_application(4242 + i, name=f"cpu-player-{i}", signal=testing.sine(440.0, 0.5))
            virtual_cpu = {count: cpu_per_audio_second(list(range(4242, 4242 + count)))
                           for count in (1, ARGS.streams)}
        print(f"## {kind}: CPU per second of captured audio")
        for count, what in ((1, "1 application stream -> WAV + ASR sinks"),
                            (ARGS.streams, f"{ARGS.streams} application streams -> {ARGS.streams} sinks")):
            print(f"  {what}: sound-server host {100 * server_cpu[count]:5.1f} % of a core   "
                  f"virtual host {100 * virtual_cpu[count]:5.1f} %   ratio {server_cpu[count] / virtual_cpu[count]:.2f}")


if __name__ == "__main__":
    main()
