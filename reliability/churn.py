"""Churn: cycles of engine, streams of all four kinds, WAV and ASR sinks,
delivery and close, with ASR callables that raise and callables that refer
back to their sink, measuring what every cycle might leave behind.

One cycle: a fresh virtual host; an engine with a synthetic, a microphone, a
system-audio and an application-audio stream (a gain on the microphone); a
WAV sink mixing the four streams (16 kHz mono "i16") and an ASR sink on
four other routes (16 kHz mono "i16", 320-frame chunks); eight buffers from
each native stream; then, once every input has delivered a chunk, the sinks
and the engine closed. The cycles rotate through

* callables: one that counts; one that raises; one that refers back to its
  sink through a closure and calls it (which raises: the sink belongs to the
  thread that built it); a bound method of an object that owns the engine
  and both sinks (so the engine may be released on the callback thread);
* closes: sinks closed with the engine, then the engine; the engine first,
  then the sinks without it; the sinks released without a close (only when
  the callable does not refer back: such a sink is kept alive by its own
  callable until it is closed).

After each engine close every microphone unit must be disposed and every
capture stream released. Measured after a warm-up: the thread count back to
its baseline, resident memory growth, and, on a debug interpreter
(python3-dbg, with the extension built against its headers),
sys.gettotalrefcount() and the number of objects the collector tracks.
Exits 1 when a bound is broken.
"""

import argparse
import array
import collections
import gc
import os
import sys
import time

import measure
import tessaro._tessaro as tessaro
from tessaro import testing

STREAMS = measure.STREAMS
BUFFERS = 8
CALLABLES = ("counts", "raises", "refers back", "owner's method")
CLOSES = ("sinks with engine, then engine", "engine, then sinks", "sinks released")


class Tracebacks:
    """Stands in for sys.stderr while cycles run: counts the tracebacks the
    callback worker prints for the callables that raise."""

    def __init__(self):
        self.count = 0
        self.kinds = collections.Counter()
        self.pending = ""

    def write(self, text):
        if text.startswith("Traceback"):
            self.count += 1
        # The exception line names its type: "ValueError: ...".
        self.pending += text
        *lines, self.pending = self.pending.split("\n")
        for line in lines:
            if line[:1].isalpha() and ": " in line and " " not in line.split(": ")[0]:
                self.kinds[line.split(": ")[0]] += 1
        return len(text)

    def flush(self):
        pass


def script_host(host):
    host.set_microphone_access("authorized")
    host.set_screen_capture_allowed(True)
    host.set_pacing("on_demand")
    host.add_microphone(7, signal=testing.sine(440.0, 0.4))
    host.add_display(1)
    host.add_application(42, "Player", signal=testing.sine(220.0, 0.3))
    host.add_application(43, "Caller", signal=testing.sine(330.0, 0.3))


def open_engine():
    return measure.open_four_stream_engine(tessaro, {"frames_per_callback": 480, "callback_count": BUFFERS,
                                                     "start_value": 0.0, "step_value": 1e-4})


class Owner:
    """Owns the engine and the sinks; its method is the callable."""

    def __init__(self):
        self.engine = self.wav = self.asr = None
        self.calls = 0

    def on_chunk(self, route_id, frames, samples):
        self.calls += 1


def make_callable(kind, box):
    """The callable and the list its calls are noted in."""
    calls = []
    if kind == "counts":
        return (lambda route_id, frames, samples: calls.append(frames)), calls
    if kind == "raises":
        def raises(route_id, frames, samples):
            calls.append(frames)
            raise ValueError(f"recogniser rejected {route_id}")
        return raises, calls

    def refers_back(route_id, frames, samples):
        calls.append(frames)
        sink = box.get("sink")  # set once the build returns
        if sink is not None:
            sink.stats()  # RuntimeError: the sink belongs to the thread that built it
    return refers_back, calls


def cycle(index, host, path):
    """One cycle; returns the problems it saw."""
    kind = CALLABLES[index % len(CALLABLES)]
    close = CLOSES[index % len(CLOSES)]
    if close == "sinks released" and kind in ("refers back", "owner's method"):
        close = "sinks with engine, then engine"
    problems = []
    box = {}
    owner = Owner() if kind == "owner's method" else None
    if owner is not None:
        callable_, calls = owner.on_chunk, None
    else:
        callable_, calls = make_callable(kind, box)
    engine = open_engine()
    fd = os.open(path, os.O_RDWR | os.O_CREAT | os.O_TRUNC, 0o644)
    try:
        wav = tessaro._create_wav_sink_with_config(engine, "w", [s + "/wav" for s in STREAMS], fd, 16000, 1, "i16",
                                                   0.25)
        asr = tessaro._create_asr_sink(engine, "a", [s + "/asr" for s in STREAMS], 16000, 1, "i16", 320, callable_)
        box["sink"] = asr
        if owner is not None:
            owner.engine, owner.wav, owner.asr = engine, wav, asr
        called = (lambda: owner.calls) if owner is not None else (lambda: len(calls))
        if not deliver_until_chunked(host, asr, called):
            problems.append(f"cycle {index}: not every input delivered a chunk within 10 s")
        engine.get_stats()
        wav.stats()
        if close == "sinks with engine, then engine":
            wav.close(engine)
            asr.close(engine)
            engine.close()
        elif close == "engine, then sinks":
            engine.close()
            wav.close()
            asr.close()
        else:
            del wav, asr, box["sink"]
            engine.close()
    finally:
        os.close(fd)
    live = alive_native_objects(host)
    if live:
        problems.append(f"cycle {index}: native objects alive after the engine's close: {live}")
    return problems


def deliver_until_chunked(host, asr, called):
    """Has every native stream deliver its buffers; True once every ASR
    input has emitted a chunk and the callable has been called."""
    for unit in host.microphone_units():
        host.deliver_microphone_buffers(BUFFERS, unit=unit["id"])
    for stream in host.capture_streams():
        host.deliver_capture_buffers(BUFFERS, stream=stream["id"])

    def every_input_chunked():
        inputs = asr.stats()
        return called() > 0 and all(inputs[s + "/asr"].chunks_emitted > 0 for s in STREAMS)

    return measure.wait_until(every_input_chunked, timeout=10.0)


def alive_native_objects(host):
    """Ids of the microphone units not disposed and capture streams not released."""
    return ([unit["id"] for unit in host.microphone_units() if not unit["disposed"]]
            + [stream["id"] for stream in host.capture_streams() if not stream["released"]])


FIGURES = ("threads", "rss", "objects", "refs")


def figures():
    gc.collect()
    refs = sys.gettotalrefcount() if hasattr(sys, "gettotalrefcount") else -1
    return dict(threads=measure.thread_count(), rss=measure.rss_bytes(), objects=len(gc.get_objects()), refs=refs)


class Trend:
    """The figures every 100 cycles, kept in a preallocated array so that
    keeping them adds no objects or references between measurements."""

    def __init__(self, cycles):
        self.values = array.array("q", [0] * (len(FIGURES) * (cycles // 100)))
        self.count = 0

    def add(self, sample):
        for offset, name in enumerate(FIGURES):
            self.values[self.count * len(FIGURES) + offset] = sample[name]
        self.count += 1

    def text(self):
        rows = [self.values[i * len(FIGURES):(i + 1) * len(FIGURES)] for i in range(self.count)]
        return "; ".join(f"{100 * (i + 1)}: {threads}, {measure.mib(rss)}, {objects}, {refs}"
                         for i, (threads, rss, objects, refs) in enumerate(rows))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--cycles", type=int, default=1000)
    parser.add_argument("--warm-up", type=int, default=50)
    parser.add_argument("--rss-growth-mib", type=float, default=1.0)
    parser.add_argument("--ref-drift", type=int, default=200,
                        help="bound on the total reference count's drift over all cycles (debug interpreter)")
    args = parser.parse_args()
    debug = hasattr(sys, "gettotalrefcount")
    summary = measure.Summary(f"churn ({args.cycles} cycles, {'debug' if debug else 'release'} interpreter "
                              f"{sys.version.split()[0]})")

    directory = measure.ROOT / "build" / "reliability" / "churn"
    directory.mkdir(parents=True, exist_ok=True)
    path = directory / f"cycle-{os.getpid()}.wav"
    tracebacks = Tracebacks()
    problems = []
    trend = Trend(args.cycles)
    began = time.monotonic()
    real_stderr, sys.stderr = sys.stderr, tracebacks
    try:
        for index in range(args.warm_up + args.cycles):
            if index == args.warm_up:
                # Lifecycle workers are detached and end on their own just
                # after a start or stop.
                time.sleep(0.5)
                baseline = figures()
                measured_from = time.monotonic()
            with testing.virtual_host() as host:
                script_host(host)
                problems += cycle(index, host, path)
            done = index + 1 - args.warm_up
            if done > 0 and done % 100 == 0:
                trend.add(figures())
    finally:
        sys.stderr = real_stderr
    elapsed = time.monotonic() - measured_from
    measure.wait_until(lambda: measure.thread_count() <= baseline["threads"], timeout=5.0)
    final = figures()
    path.unlink(missing_ok=True)

    summary.figure("time", f"{elapsed:.1f} s for {args.cycles} cycles ({1000 * elapsed / args.cycles:.1f} ms each) "
                   f"after {args.warm_up} warm-up cycles; {time.monotonic() - began:.1f} s in all")
    summary.figure("tracebacks printed by the callback worker", f"{tracebacks.count} "
                   f"({', '.join(f'{count} {kind}' for kind, count in sorted(tracebacks.kinds.items()))})")
    summary.figure("every 100 cycles (threads, RSS, objects tracked, total refs or -1)", trend.text())
    summary.bound("cycles without problems", not problems, "; ".join(problems[:5]) or
                  f"every input delivered, every unit disposed and stream released after every close")
    summary.bound("threads back to baseline", final["threads"] == baseline["threads"],
                  f"{baseline['threads']} after warm-up, {final['threads']} at the end")
    growth = final["rss"] - baseline["rss"]
    summary.bound("resident memory growth", growth < args.rss_growth_mib * 2**20,
                  f"{measure.mib(baseline['rss'])} -> {measure.mib(final['rss'])} ({measure.mib(growth)}), "
                  f"bound {args.rss_growth_mib} MiB")
    summary.figure("objects tracked by the collector", f"{baseline['objects']} -> {final['objects']} "
                   f"({final['objects'] - baseline['objects']:+d})")
    if debug:
        drift = final["refs"] - baseline["refs"]
        summary.bound("total reference count flat", abs(drift) <= args.ref_drift,
                      f"{baseline['refs']} -> {final['refs']} ({drift:+d}, {drift / args.cycles:+.3f} per cycle), "
                      f"bound +-{args.ref_drift}")
    else:
        summary.figure("total reference count", "not measured: run on a debug interpreter (python3-dbg)")
    return summary.finish()


if __name__ == "__main__":
    raise SystemExit(main())
