"""Faults: random start and stop failures, hangs and slow calls injected into
the native sources of many engines, each built on and closed under its
deadlines, on several threads at once.

Each worker thread runs rounds of: an engine with one to three native
streams (microphone through the hardware or the voice-processing unit, system
audio, application audio) and sometimes a synthetic one, each created right
after its own faults were drawn (the virtual host applies faults to the
units and streams created after them): start and stop each succeed, fail,
take 0.05 to 4.5 s (start) or 0.05 to 2.5 s (stop), or hang. Then an ASR
sink build and a WAV sink build on random routes, the sinks closed (or
released), and the engine closed again and again until the virtual host
shows that every microphone unit and capture stream it made is disposed or
released. In a sixth of the rounds the engine is released after its first
close instead and its parked sources must still go. A releaser thread lets
every hung operation go at random intervals of 0.5 to 14 s, so some hangs
outlast the 10 s start deadline and most outlast the 2 s stop deadline.

Bounds: no sink build takes longer than its 10 s start deadline, no engine
close longer than its 2 s deadline, and no sink close longer than 2 s, each
plus the margin; every parked source is collected; after a close that
returns None on an engine that is not poisoned, no unit or stream of it is
alive; at the end no unit or stream is alive at all and the thread count is
back to its baseline. Exits 1 when a bound is broken.
"""

import argparse
import collections
import os
import random
import threading
import time

import measure
import tessaro._tessaro as tessaro
from tessaro import testing

START_DEADLINE = 10.0
STOP_DEADLINE = 2.0
SINK_CLOSE_BOUND = 2.0
COLLECT_LIMIT = 60.0
NATIVE_KINDS = ("hardware microphone", "default microphone", "system audio", "application audio")


def draw_fault(rng, longest_delay):
    """A random fault and its label."""
    roll = rng.random()
    if roll < 0.5:
        return None, "succeed"
    if roll < 0.65:
        return testing.fail(), "fail"
    if roll < 0.85:
        seconds = rng.uniform(0.05, longest_delay)
        return testing.delay(seconds), "delay"
    return testing.hang(), "hang"


class Record:
    """Everything the threads measured; guarded by its lock."""

    def __init__(self):
        self.lock = threading.Lock()
        self.durations = collections.defaultdict(list)  # call kind -> seconds
        self.outcomes = collections.Counter()
        self.faults = collections.Counter()
        self.violations = []
        self.collection_closes = []  # closes each engine needed
        self.collection_seconds = []

    def timed(self, kind, call, *args):
        """Runs call(*args); returns (outcome label, result or error text).
        The exception itself is not kept: its traceback would hold the
        engine, and an engine released on another thread cannot close."""
        began = time.monotonic()
        try:
            result = call(*args)
            label, value = "ok", result
        except (RuntimeError, TimeoutError, OSError, ValueError) as error:
            label, value = type(error).__name__, str(error)
        with self.lock:
            self.durations[kind].append(time.monotonic() - began)
            self.outcomes[f"{kind}: {label}"] += 1
        return label, value

    def note(self, message):
        with self.lock:
            self.violations.append(message)


class Host:
    """The process's virtual host, shared by the threads: creating a stream
    and setting the faults it is made with is one step under a lock."""

    def __init__(self, host):
        self.host = host
        self.lock = threading.Lock()

    def script(self):
        host = self.host
        host.set_microphone_access("authorized")
        host.set_screen_capture_allowed(True)
        host.add_microphone(7, name="Desk Mic", signal=testing.sine(440.0, 0.3))
        host.add_microphone(8, name="Default Mic", signal=testing.sine(660.0, 0.3), default=True)
        host.add_display(1)
        host.add_application(42, "Player", signal=testing.sine(220.0, 0.3))

    def create(self, engine, stream_id, kind, start, stop, record):
        """Creates the stream with its faults; returns the ids of the units
        and streams it made, or None when the creation failed."""
        with self.lock:
            if "microphone" in kind:
                self.host.set_microphone_faults(start=start, stop=stop)
            else:
                self.host.set_capture_faults(start=start, stop=stop)
            units_before = {unit["id"] for unit in self.host.microphone_units()}
            streams_before = {stream["id"] for stream in self.host.capture_streams()}
            config = {"hardware microphone": ("microphone", {"device_id": 7, "vpio_enabled": False}),
                      "default microphone": ("microphone", {}),
                      "system audio": ("system_audio", {"display_id": 1}),
                      "application audio": ("application_audio", {"pids": [42], "display_id": 1})}[kind]
            label, _ = record.timed("create_stream", engine.create_stream, stream_id, *config)
            units = {unit["id"] for unit in self.host.microphone_units()} - units_before
            streams = {stream["id"] for stream in self.host.capture_streams()} - streams_before
        return (units, streams) if label == "ok" else None

    def alive(self, units, streams):
        """Which of the given units and streams are neither disposed nor released."""
        return ([unit["id"] for unit in self.host.microphone_units() if unit["id"] in units and not unit["disposed"]],
                [stream["id"] for stream in self.host.capture_streams()
                 if stream["id"] in streams and not stream["released"]])


def one_round(rng, host, record, path, name):
    engine = tessaro._AudioEngineBackend()
    units, streams, routes = set(), set(), []
    for index, kind in enumerate(rng.sample(NATIVE_KINDS, rng.randint(1, 3))):
        start, start_label = draw_fault(rng, 4.5)
        stop, stop_label = draw_fault(rng, 2.5)
        made = host.create(engine, f"n{index}", kind, start, stop, record)
        with record.lock:
            record.faults[f"start {start_label}"] += 1
            record.faults[f"stop {stop_label}"] += 1
        if made is None:
            continue
        units |= made[0]
        streams |= made[1]
        routes.append(f"n{index}")
    if rng.random() < 0.3:
        engine.create_stream("syn", "synthetic", {"frames_per_callback": 480, "callback_count": 10**9,
                                                  "interval_ms": 10})
        routes.append("syn")
    for stream_id in routes:
        engine.route(stream_id + "/asr", stream_id)
        engine.route(stream_id + "/wav", stream_id)

    sinks = []
    label, built = record.timed("sink build", tessaro._create_asr_sink, engine, "a",
                                [r + "/asr" for r in rng.sample(routes, rng.randint(1, len(routes)))] if routes
                                else ["none"], 16000, 1, "i16", 320, lambda *chunk: None)
    if label == "ok":
        sinks.append(built)
    fd = os.open(path, os.O_RDWR | os.O_CREAT | os.O_TRUNC, 0o644)
    label, built = record.timed("sink build", tessaro._create_wav_sink, engine, "w",
                                [r + "/wav" for r in rng.sample(routes, rng.randint(1, len(routes)))] if routes
                                else ["none"], fd, 1.0)
    os.close(fd)
    if label == "ok":
        sinks.append(built)
    poisoned = is_poisoned(engine, routes)
    time.sleep(rng.uniform(0.0, 0.2))

    for sink in rng.sample(sinks, len(sinks)):
        if rng.random() < 0.8:
            record.timed("sink close", sink.close, engine)
    del sinks, built

    began = time.monotonic()
    closes = 0
    dropped = rng.random() < 1 / 6
    while True:
        label, result = record.timed("engine close", engine.close)
        closes += 1
        alive = host.alive(units, streams)
        if label == "ok" and not poisoned and any(alive):
            record.note(f"{name}: close returned None with units/streams {alive} still alive")
        if not any(alive):
            break
        if dropped:
            # Released with sources parked: they must still go once their
            # platform calls return.
            del engine
            if not measure.wait_until(lambda: not any(host.alive(units, streams)), COLLECT_LIMIT, 0.05):
                record.note(f"{name}: released engine's units/streams {host.alive(units, streams)} never went")
            break
        if time.monotonic() - began > COLLECT_LIMIT:
            record.note(f"{name}: units/streams {alive} still alive {COLLECT_LIMIT:.0f} s after the first close")
            break
        time.sleep(0.1)
    with record.lock:
        record.collection_closes.append(closes)
        record.collection_seconds.append(time.monotonic() - began)


def is_poisoned(engine, routes):
    try:
        engine.route("probe", routes[0] if routes else "none")
    except (RuntimeError, ValueError) as error:
        return "unusable" in str(error)
    return False


def releaser(host, stop, seed):
    rng = random.Random(seed)
    while not stop.wait(rng.uniform(0.5, 14.0)):
        host.release_hangs()


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--threads", type=int, default=4)
    parser.add_argument("--rounds", type=int, default=40, help="engines per thread")
    parser.add_argument("--seed", type=int, default=8)
    parser.add_argument("--margin", type=float, default=1.0, help="seconds allowed beyond each deadline")
    args = parser.parse_args()
    summary = measure.Summary(f"faults ({args.threads} threads x {args.rounds} engines, seed {args.seed})")
    record = Record()
    directory = measure.ROOT / "build" / "reliability" / "faults"
    directory.mkdir(parents=True, exist_ok=True)
    baseline_threads = measure.thread_count()
    began = time.monotonic()

    with testing.virtual_host() as virtual:
        host = Host(virtual)
        host.script()
        stop = threading.Event()
        releasing = threading.Thread(target=releaser, args=(virtual, stop, args.seed))
        releasing.start()

        def worker(number):
            rng = random.Random(args.seed * 1000 + number)
            path = directory / f"worker-{number}.wav"
            for round_ in range(args.rounds):
                one_round(rng, host, record, path, f"thread {number} round {round_}")
            path.unlink(missing_ok=True)

        workers = [threading.Thread(target=worker, args=(number,)) for number in range(args.threads)]
        for thread in workers:
            thread.start()
        for thread in workers:
            thread.join()
        stop.set()
        releasing.join()
        virtual.release_hangs()
        live_units = [unit["id"] for unit in virtual.microphone_units() if not unit["disposed"]]
        live_streams = [stream["id"] for stream in virtual.capture_streams() if not stream["released"]]
        made = (len(virtual.microphone_units()), len(virtual.capture_streams()))
    elapsed = time.monotonic() - began
    measure.wait_until(lambda: measure.thread_count() <= baseline_threads, timeout=10.0)
    threads = measure.thread_count()

    summary.figure("time", f"{elapsed:.1f} s")
    summary.figure("faults drawn", ", ".join(f"{count} {label}" for label, count in sorted(record.faults.items())))
    summary.figure("outcomes", ", ".join(f"{count} {label}" for label, count in sorted(record.outcomes.items())))
    summary.figure("made", f"{made[0]} microphone units, {made[1]} capture streams")
    bounds = {"sink build": START_DEADLINE, "engine close": STOP_DEADLINE, "sink close": SINK_CLOSE_BOUND}
    for kind, deadline in bounds.items():
        durations = sorted(record.durations[kind])
        longest = durations[-1] if durations else 0.0
        summary.bound(f"every {kind} within {deadline:g} s + {args.margin:g} s", longest <= deadline + args.margin,
                      f"{len(durations)} calls, median {durations[len(durations) // 2] if durations else 0:.3f} s, "
                      f"longest {longest:.3f} s")
    closes = record.collection_closes
    summary.figure("closes until an engine's units and streams were gone",
                   f"{collections.Counter(closes).most_common()} (closes: engines), longest "
                   f"{max(record.collection_seconds):.1f} s after the first")
    summary.bound("every parked source collected, none alive after a clean close", not record.violations,
                  "; ".join(record.violations[:5]) or f"{len(closes)} engines checked")
    summary.bound("nothing alive at the end", not live_units and not live_streams,
                  f"units {live_units}, streams {live_streams}")
    summary.bound("threads back to baseline", threads <= baseline_threads,
                  f"{baseline_threads} before, {threads} after")
    return summary.finish()


if __name__ == "__main__":
    raise SystemExit(main())
