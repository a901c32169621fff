"""End to end from Python, against the virtual host in real-time pacing.

1. Chunk delay: a 48 kHz stereo virtual microphone (480-frame buffers) feeds
   an ASR sink (16 kHz mono i16, 320-frame chunks). For each chunk, the time
   from the start of the delivery of the buffer that completes it to the
   moment the Python callable is entered. Which buffer completes which chunk
   is found first in an on-demand run of the same configuration (the
   conversion is deterministic), then the real-time run is timed. The delay
   includes the microphone's render and conversion and the pipeline callback.
   With --sink-wake (bench/sink_wake), the sink's own part of it: the delay
   from a buffer's write into a route ring to the ASR sink reading it, beside
   a bare thread polling the ring every 200 us in the same run.
2. CPU: the process's CPU time per second of audio for the same microphone
   feeding a WAV sink (48 kHz stereo float) and the ASR sink; for 8 such
   microphones each feeding one sink (4 WAV, 4 ASR); and per second of wall
   time for an idle engine: the microphone with both sinks live, in on-demand
   pacing with nothing delivered.
3. Headroom: 250 ms of audio (25 buffers) delivered on demand into a route
   that no sink reads yet, then a WAV sink built on it, with the default ring
   and with a 1-second ring (ring_capacity=96000): the values dropped, and
   whether the WAV holds exactly what the microphone played. A build without
   the ring_capacity keyword reports the default ring only.

With --probe (bench/machine_probe), the figures get a baseline from the same
run: while the chunks are timed, a bare thread waking every 10 ms reports how
late the machine wakes it; after the CPU runs, two bare threads doing nothing
but the 200 us sleep that sinks used to poll with report what that sleep alone
costs, and two bare threads waiting on an event count with the sinks' idle
timeout report what waiting costs.

Usage: python3 bench/end_to_end.py [python-dir] [--chunks N] [--cpu-seconds S]
       [--streams N] [--probe PATH] [--sink-wake PATH]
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
    parser.add_argument("--streams", type=int, default=8, help="microphones of the many-streams CPU run")
    parser.add_argument("--probe", help="bench/machine_probe, for the machine's baseline")
    parser.add_argument("--sink-wake", help="bench/sink_wake, for the sink's wake-up delay")
    return parser.parse_args()


ARGS = parse_args()
sys.path.insert(0, ARGS.python_dir)

import tessaro._tessaro as tessaro  # noqa: E402
from tessaro import testing  # noqa: E402

DEVICE = 5
BUFFER_FRAMES = 480
CHUNK_FRAMES = 320
DEFAULT_RING = 4096
BIG_RING = 96000
BURST_BUFFERS = 25


def has_capacity_keywords():
    try:
        tessaro._AudioEngineBackend(ring_capacity=DEFAULT_RING).close()
    except TypeError:
        return False
    return True


def microphone_engine(host, routes=("asr", "wav"), device=DEVICE, engine=None, stream="mic"):
    host.set_microphone_access("authorized")
    host.add_microphone(device, sample_rate=48000.0, channels=2, buffer_frames=BUFFER_FRAMES,
                        signal=testing.sine(440.0, 0.5))
    engine = engine or tessaro._AudioEngineBackend()
    engine.create_stream(stream, "microphone", {"device_id": device, "vpio_enabled": False})
    for route in routes:
        engine.route(route, stream)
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


def cpu_many_streams(streams, seconds):
    """CPU per second of audio for `streams` microphones, each into one sink (WAV and ASR in turn)."""
    with testing.virtual_host() as host, tempfile.TemporaryDirectory() as scratch:
        engine = tessaro._AudioEngineBackend()
        sinks, fds = [], []
        for i in range(streams):
            microphone_engine(host, routes=(f"r{i}",), device=DEVICE + i, engine=engine, stream=f"mic{i}")
        for i in range(streams):
            if i % 2 == 0:
                fd = os.open(os.path.join(scratch, f"{i}.wav"), os.O_RDWR | os.O_CREAT | os.O_TRUNC, 0o644)
                fds.append(fd)
                sinks.append(tessaro._create_wav_sink_with_config(engine, f"w{i}", [f"r{i}"], fd, 48000, 2, "f32",
                                                                  1.0))
            else:
                sinks.append(tessaro._create_asr_sink(engine, f"a{i}", [f"r{i}"], 16000, 1, "i16", CHUNK_FRAMES,
                                                      lambda *chunk: None))
        time.sleep(0.5)
        cpu0, wall0 = time.process_time(), time.monotonic()
        frames0 = sinks[0].stats().frames_written
        time.sleep(seconds)
        cpu1, wall1 = time.process_time(), time.monotonic()
        frames1 = sinks[0].stats().frames_written
        for sink in sinks:
            sink.close(engine)
        for fd in fds:
            os.close(fd)
        dropped = sum(stats.pipeline.dropped_frames for stats in engine.get_stats().values())
        engine.close()
    audio_seconds = (frames1 - frames0) / 48000
    return (cpu1 - cpu0) / audio_seconds, audio_seconds, wall1 - wall0, dropped


def cpu_idle(seconds):
    """CPU per second of wall time: a microphone with a WAV and an ASR sink, nothing delivered."""
    with testing.virtual_host() as host, tempfile.TemporaryDirectory() as scratch:
        host.set_pacing("on_demand")
        engine = microphone_engine(host)
        fd = os.open(os.path.join(scratch, "out.wav"), os.O_RDWR | os.O_CREAT | os.O_TRUNC, 0o644)
        wav = tessaro._create_wav_sink_with_config(engine, "w", ["wav"], fd, 48000, 2, "f32", 1.0)
        asr = tessaro._create_asr_sink(engine, "a", ["asr"], 16000, 1, "i16", CHUNK_FRAMES, lambda *chunk: None)
        time.sleep(0.5)
        cpu0, wall0 = time.process_time(), time.monotonic()
        time.sleep(seconds)
        cpu1, wall1 = time.process_time(), time.monotonic()
        wav.close(engine)
        asr.close(engine)
        os.close(fd)
        engine.close()
    return (cpu1 - cpu0) / (wall1 - wall0)


def read_wav_f32_stereo(path):
    data = pathlib.Path(path).read_bytes()
    at = 12
    while at + 8 <= len(data):
        tag, size = data[at:at + 4], int.from_bytes(data[at + 4:at + 8], "little")
        if tag == b"data":
            return np.frombuffer(data[at + 8:at + 8 + size], dtype="<f4").reshape(-1, 2)
        at += 8 + size + (size & 1)
    raise ValueError("no data chunk")


def headroom(ring_capacity):
    """A burst into a route nobody reads yet, then its WAV sink: (dropped values, frames written, exact)."""
    frames = BURST_BUFFERS * BUFFER_FRAMES
    with testing.virtual_host() as host, tempfile.TemporaryDirectory() as scratch:
        host.set_pacing("on_demand")
        host.set_microphone_access("authorized")
        signal = testing.sine(440.0, 0.5)
        host.add_microphone(DEVICE, sample_rate=48000.0, channels=2, buffer_frames=BUFFER_FRAMES, signal=signal)
        engine = (tessaro._AudioEngineBackend(ring_capacity=ring_capacity) if ring_capacity
                  else tessaro._AudioEngineBackend())
        engine.create_stream("mic", "microphone", {"device_id": DEVICE, "vpio_enabled": False})
        engine.route("live", "mic")
        engine.route("held", "mic")
        # The live route's sink starts the microphone; the held one is read by nobody during the burst.
        live = tessaro._create_asr_sink(engine, "a", ["live"], 48000, 2, "f32", BUFFER_FRAMES, lambda *chunk: None)
        assert host.deliver_microphone_buffers(BURST_BUFFERS)
        path = os.path.join(scratch, "held.wav")
        fd = os.open(path, os.O_RDWR | os.O_CREAT | os.O_TRUNC, 0o644)
        wav = tessaro._create_wav_sink_with_config(engine, "w", ["held"], fd, 48000, 2, "f32", 1.0)
        # Until it has all of it, or what it has stops growing (a small ring kept only part).
        deadline, last, settled = time.monotonic() + 10, -1, 0
        while time.monotonic() < deadline and settled < 30:
            written = wav.stats().frames_written
            if written == frames:
                break
            settled = settled + 1 if written == last else 0
            last = written
            time.sleep(0.01)
        wav.close(engine)
        live.close(engine)
        os.close(fd)
        dropped = engine.get_stats()["mic"].pipeline.dropped_frames
        engine.close()
        recorded = read_wav_f32_stereo(path)
        expected = signal.values(frames, channels=2)
    exact = recorded.shape == expected.shape and np.array_equal(recorded, expected)
    return dropped, len(recorded), exact


def probe(*args, quiet=False):
    """Starts bench/machine_probe with `args`; its JSON line comes from .communicate()."""
    return subprocess.Popen([ARGS.probe, *map(str, args)], stdout=subprocess.PIPE, text=True,
                            stderr=subprocess.DEVNULL if quiet else None)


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
    if ARGS.sink_wake:
        out = subprocess.run([ARGS.sink_wake, "16"], check=True, capture_output=True, text=True).stdout
        wake = json.loads(out)
        sink, poll = wake["sink"], wake["poll"]
        print(f"sink wake-up, buffer written to the ring -> read by the ASR sink, over {sink['buffers']} buffers (us): "
              f"p50 {sink['p50_us']:.0f}  p99 {sink['p99_us']:.0f}  max {sink['max_us']:.0f}; "
              f"CPU {sink['cpu_fraction'] * 100:.2f} % of a core")
        print(f"  same run, a bare thread polling the ring every 200 us: p50 {poll['p50_us']:.0f}  "
              f"p99 {poll['p99_us']:.0f}  max {poll['max_us']:.0f}; CPU {poll['cpu_fraction'] * 100:.2f} %; "
              f"sink / poller: p50 {sink['p50_us'] / max(poll['p50_us'], 1):.2f}x  "
              f"p99 {sink['p99_us'] / max(poll['p99_us'], 1):.2f}x  "
              f"CPU {sink['cpu_fraction'] / max(poll['cpu_fraction'], 1e-6):.2f}x")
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
    print(f"  goal: under 2 % {'met' if cpu < 0.02 else 'NOT met'}")
    many, audio_seconds, wall, dropped = cpu_many_streams(ARGS.streams, ARGS.cpu_seconds)
    print(f"CPU per second of audio, {ARGS.streams} microphones -> {ARGS.streams} sinks "
          f"({(ARGS.streams + 1) // 2} WAV, {ARGS.streams // 2} ASR): {many * 100:.2f} % of one core, "
          f"{many * 100 / ARGS.streams:.2f} % per stream ({audio_seconds:.1f} s of audio in {wall:.1f} s, "
          f"{dropped} dropped values); against one stream -> WAV + ASR: {many / cpu:.2f}x")
    idle = cpu_idle(ARGS.cpu_seconds)
    print(f"CPU of an idle engine (microphone, WAV and ASR sinks live, no audio): {idle * 100:.2f} % of one core; "
          f"against one stream -> WAV + ASR: {idle / cpu:.2f}x")
    if ARGS.probe:
        poll = probe_result(probe("idle-poll", 2, ARGS.cpu_seconds))["cpu_fraction"]
        print(f"  the machine, same run: two bare threads doing only a 200 us idle sleep (how sinks used to "
              f"wait) take {poll * 100:.2f} % of one core; one stream -> WAV + ASR takes {cpu / poll:.2f}x that, "
              f"the idle engine {idle / poll:.2f}x")
        # A probe older than the sinks' event count has no such mode.
        waiting = probe("idle-wait", 2, ARGS.cpu_seconds, quiet=True)
        out, _ = waiting.communicate()
        if waiting.returncode == 0:
            wait = json.loads(out)["cpu_fraction"]
            print(f"  the machine, same run: two bare threads waiting on an event count with the sinks' idle "
                  f"timeout take {wait * 100:.2f} % of one core")
    for capacity in ([None, BIG_RING] if has_capacity_keywords() else [None]):
        dropped, written, exact = headroom(capacity)
        print(f"headroom, {BURST_BUFFERS * 10} ms burst into an unread route, then its WAV sink, ring of "
              f"{capacity or DEFAULT_RING} values ({(capacity or DEFAULT_RING) / 96:.0f} ms): {dropped} values "
              f"dropped, {written} of {BURST_BUFFERS * BUFFER_FRAMES} frames written, WAV "
              f"{'exact' if exact else 'NOT exact'}")


if __name__ == "__main__":
    main()
