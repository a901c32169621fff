"""End to end from Python, against the virtual host in real-time pacing.

1. Chunk delay: a 48 kHz stereo virtual microphone (480-frame buffers) feeds
   an ASR sink (16 kHz mono i16, 320-frame chunks). For each chunk, the time
   from the start of the delivery of the buffer that completes it to the
   moment the Python callable is entered. Which buffer completes which chunk
   is found first in an on-demand run of the same configuration (the
   conversion is deterministic), then the real-time run is timed. The delay
   includes the microphone's render and conversion and the pipeline callback.
2. CPU: the process's CPU time per second of audio for the same microphone
   feeding a WAV sink (48 kHz stereo float) and the ASR sink.

With --probe (bench/machine_probe), each figure gets a baseline from the same
run: while the chunks are timed, a bare thread waking every 10 ms reports how
late the machine wakes it; after the CPU run, two bare threads doing nothing
but the sinks' idle sleep report what that sleep alone costs.

Usage: python3 bench/end_to_end.py [python-dir] [--chunks N] [--cpu-seconds S]
       [--probe PATH]
(python-dir defaults to build/release/python).
"""

import argparse
import json
import os
import pathlib
import subprocess
import sys
import tempfile
import time

import numpy as np

ROOT = pathlib.Path(__file__).resolve().parents[1]


def parse_args():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("python_dir", nargs="?", default=str(ROOT / "build" / "release" / "python"))
    parser.add_argument("--chunks", type=int, default=2000)
    parser.add_argument("--cpu-seconds", type=float, default=20.0)
    parser.add_argument("--probe", help="bench/machine_probe, for the machine's baseline")
    return parser.parse_args()


ARGS = parse_args()
sys.path.insert(0, ARGS.python_dir)

import tessaro._tessaro as tessaro  # noqa: E402
from tessaro import testing  # noqa: E402

DEVICE = 5
BUFFER_FRAMES = 480
CHUNK_FRAMES = 320


def microphone_engine(host, routes=("asr", "wav")):
    host.set_microphone_access("authorized")
    host.add_microphone(DEVICE, sample_rate=48000.0, channels=2, buffer_frames=BUFFER_FRAMES,
                        signal=testing.sine(440.0, 0.5))
    engine = tessaro._AudioEngineBackend()
    engine.create_stream("mic", "microphone", {"device_id": DEVICE, "vpio_enabled": False})
    for route in routes:
        engine.route(route, "mic")
    return engine


def completing_buffers(chunks):
    """Index of the buffer whose delivery completes each chunk."""
    with testing.virtual_host() as host:
        host.set_pacing("on_demand")
        engine = microphone_engine(host, routes=("asr",))
        seen = []
        sink = tessaro._create_asr_sink(engine, "a", ["asr"], 16000, 1, "i16", CHUNK_FRAMES,
                                        lambda *chunk: seen.append(1))
        completing = []
        buffer = 0
        while len(completing) < chunks:
            # Each buffer reaches the route ring in one write, and the sink's
            # pass that reads it emits every chunk it completes before it
            # counts itself in the poll histogram.
            passes = sink.stats()["asr"].poll.count
            assert host.deliver_microphone_buffers(1)
            deadline = time.monotonic() + 5
            while sink.stats()["asr"].poll.count == passes:
                assert time.monotonic() < deadline, "the sink never read the buffer"
                time.sleep(0.0002)
            emitted = sink.stats()["asr"].chunks_emitted
            completing.extend([buffer] * (emitted - len(completing)))
            buffer += 1
        sink.close(engine)
        engine.close()
    return np.array(completing[:chunks])


def chunk_delays(chunks, completing):
    with testing.virtual_host() as host:
        host.set_delivery_log(True)
        engine = microphone_engine(host, routes=("asr",))
        entered = []
        sink = tessaro._create_asr_sink(engine, "a", ["asr"], 16000, 1, "i16", CHUNK_FRAMES,
                                        lambda *chunk: entered.append(time.monotonic_ns()))
        # Values lost at a full ring shift every later chunk against the
        # calibration run, so the timing stops at the first loss, keeping the
        # chunks entered well before it was seen.
        overflowed_before = None
        while len(entered) < chunks:
            time.sleep(0.05)
            if engine.get_stats()["mic"].pipeline.dropped_frames:
                overflowed_before = max(len(entered) - 4, 1)
                break
        sink.close(engine)
        delivered = host.microphone_delivery_times()
        engine.close()
    if overflowed_before is not None:
        print(f"  the ASR route's ring overflowed after chunk {overflowed_before}: timing the chunks up to there")
        chunks = overflowed_before
    entered = np.array(entered[:chunks], dtype=np.int64)
    delays = (entered - delivered[completing[:chunks]]) / 1000.0
    # A chunk entered before its buffer was delivered would mean the two runs
    # cut the audio differently.
    assert delays.min() > 0, "the completing buffers do not match this run"
    return delays


def cpu_per_audio_second(seconds):
    with testing.virtual_host() as host, tempfile.TemporaryDirectory() as scratch:
        engine = microphone_engine(host)
        fd = os.open(os.path.join(scratch, "out.wav"), os.O_RDWR | os.O_CREAT | os.O_TRUNC, 0o644)
        wav = tessaro._create_wav_sink_with_config(engine, "w", ["wav"], fd, 48000, 2, "f32", 1.0)
        chunks = []
        asr = tessaro._create_asr_sink(engine, "a", ["asr"], 16000, 1, "i16", CHUNK_FRAMES,
                                       lambda route, frames, samples: chunks.append(frames))
        time.sleep(0.5)  # past start-up
        cpu0, wall0 = time.process_time(), time.monotonic()
        frames0 = wav.stats().frames_written
        time.sleep(seconds)
        cpu1, wall1 = time.process_time(), time.monotonic()
        frames1 = wav.stats().frames_written
        wav.close(engine)
        asr.close(engine)
        os.close(fd)
        dropped = engine.get_stats()["mic"].pipeline.dropped_frames
        engine.close()
    audio_seconds = (frames1 - frames0) / 48000
    return (cpu1 - cpu0) / audio_seconds, audio_seconds, wall1 - wall0, dropped, len(chunks)


def probe(*args):
    """Starts bench/machine_probe with `args`; its JSON line comes from .communicate()."""
    return subprocess.Popen([ARGS.probe, *map(str, args)], stdout=subprocess.PIPE, text=True)


def probe_result(process):
    out, _ = process.communicate()
    if process.returncode != 0:
        raise RuntimeError(f"machine_probe failed with exit code {process.returncode}")
    return json.loads(out)


def timed_chunks(chunks, completing):
    """Delays of at least `chunks` chunks, over as many runs as ring overflows cut short."""
    delays, runs = [], 0
    while sum(map(len, delays)) < chunks:
        delays.append(chunk_delays(chunks - sum(map(len, delays)), completing))
        runs += 1
    return np.concatenate(delays), runs


def main():
    print(f"module: {tessaro.__file__}")
    completing = completing_buffers(ARGS.chunks)
    # The bare thread wakes for as long as the chunks take to arrive.
    waker = probe("wake", ARGS.chunks * CHUNK_FRAMES / 16000 + 1) if ARGS.probe else None
    delays, runs = timed_chunks(ARGS.chunks, completing)
    p50, p99 = np.percentile(delays, [50, 99])
    print(f"chunk delay over {len(delays)} chunks in {runs} run(s) (us): p50 {p50:.0f}  p99 {p99:.0f}  "
          f"max {delays.max():.0f}  min {delays.min():.0f}")
    if waker:
        woke = probe_result(waker)
        print(f"  the machine, same run: a bare thread waking every 10 ms woke late by p50 {woke['p50_us']:.0f}  "
              f"p99 {woke['p99_us']:.0f}  max {woke['max_us']:.0f} us ({woke['wakes']} wakes); "
              f"chunk p99 / bare wake p99: {p99 / max(woke['p99_us'], 1):.2f}x")
    print(f"  goals: p50 < 500 us {'met' if p50 < 500 else 'NOT met'}, p99 < 2000 us "
          f"{'met' if p99 < 2000 else 'NOT met'}")
    cpu, audio_seconds, wall, dropped, chunk_count = cpu_per_audio_second(ARGS.cpu_seconds)
    print(f"CPU per second of audio, 48 kHz stereo microphone -> WAV + ASR: {cpu * 100:.2f} % of one core "
          f"({audio_seconds:.1f} s of audio in {wall:.1f} s, {chunk_count} chunks, {dropped} dropped values)")
    if ARGS.probe:
        idle = probe_result(probe("idle-poll", 2, ARGS.cpu_seconds))["cpu_fraction"]
        print(f"  the machine, same run: two bare threads doing only the sinks' idle sleep take {idle * 100:.2f} % "
              f"of one core; the engine takes {cpu / idle:.2f}x that, {(cpu - idle) * 100:.2f} % of a core above it")
    print(f"  goal: under 2 % {'met' if cpu < 0.02 else 'NOT met'}")


if __name__ == "__main__":
    main()
