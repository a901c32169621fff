"""Shutdown: runs of a child Python that exits with running streams of all
four kinds, open WAV and ASR sinks and an ASR callable in progress, rotating
through the ways such a program ends:

* "end of script": the main thread runs off the end while the callable is
  inside a half-second call;
* "sys.exit": SystemExit raised from a function in the same state;
* "callable blocked": the callable waits on an event nobody sets;
* "parked source": a second engine whose microphone stop hangs was closed
  (TimeoutError) and its source parked before the exit;
* "build in progress": a daemon thread is inside a sink build whose
  microphone start hangs.

Native streams deliver in real time, or as fast as possible in every other
run. Every run must exit with code 0 within the time limit, with nothing on
standard error but "tessaro: " lines. Exits 1 when a run breaks that.
"""

import argparse
import collections
import subprocess
import sys
import textwrap
import time

import measure

CHILD = textwrap.dedent("""
    import os, sys, threading, time
    import tessaro._tessaro as t
    from tessaro import testing

    ending, pacing, wav_path = sys.argv[1], sys.argv[2], sys.argv[3]
    host = testing.VirtualHost()
    host.set_microphone_access("authorized")
    host.set_screen_capture_allowed(True)
    host.set_pacing(pacing)
    host.add_microphone(7, signal=testing.sine(440.0, 0.4))
    host.add_microphone(8, signal=testing.sine(550.0, 0.4))
    host.add_display(1)
    host.add_application(42, "Player", signal=testing.sine(220.0, 0.3))

    if ending == "parked source":
        host.set_microphone_faults(stop=testing.hang())
        parked = t._AudioEngineBackend()
        parked.create_stream("m", "microphone", {"device_id": 8, "vpio_enabled": False})
        parked.route("r", "m")
        t._create_asr_sink(parked, "a", ["r"], 16000, 1, "i16", 320, lambda *chunk: None).close(parked)
        try:
            parked.close()
        except TimeoutError:
            pass
        host.set_microphone_faults()

    engine = t._AudioEngineBackend()
    engine.create_stream("syn", "synthetic", {"frames_per_callback": 480, "callback_count": 10**9, "interval_ms": 5,
                                              "step_value": 1e-6})
    engine.create_stream("mic", "microphone", {"device_id": 7, "vpio_enabled": False})
    engine.add_processor("mic", "trim", "gain", {"gain": 0.5})
    engine.create_stream("sys", "system_audio", {"display_id": 1})
    engine.create_stream("app", "application_audio", {"pids": [42], "display_id": 1})
    for stream in ("syn", "mic", "sys", "app"):
        engine.route(stream + "/wav", stream)
        engine.route(stream + "/asr", stream)

    entered = threading.Event()
    never = threading.Event()

    def recogniser(route_id, frames, samples):
        entered.set()
        if ending == "callable blocked":
            never.wait()
        else:
            time.sleep(0.5)

    fd = os.open(wav_path, os.O_RDWR | os.O_CREAT | os.O_TRUNC, 0o644)
    wav = t._create_wav_sink_with_config(engine, "w", [s + "/wav" for s in ("syn", "mic", "sys", "app")], fd,
                                         16000, 1, "i16", 0.25)
    asr = t._create_asr_sink(engine, "a", [s + "/asr" for s in ("syn", "mic", "sys", "app")], 16000, 1, "i16",
                             320, recogniser)

    if ending == "build in progress":
        host.set_microphone_faults(start=testing.hang())

        def build_on_its_own_engine():
            other = t._AudioEngineBackend()
            other.create_stream("m", "microphone", {"device_id": 8, "vpio_enabled": False})
            other.route("r", "m")
            t._create_asr_sink(other, "a", ["r"], 16000, 1, "i16", 320, lambda *chunk: None)

        threading.Thread(target=build_on_its_own_engine, daemon=True).start()
        assert host.wait_hanging_operations(1)

    assert entered.wait(20), "the callable was never called"
    while wav.stats().frames_written == 0:
        time.sleep(0.005)

    def leave():
        sys.exit(0)

    if ending == "sys.exit":
        leave()
""")

ENDINGS = ("end of script", "sys.exit", "callable blocked", "parked source", "build in progress")


def allowed(stderr):
    return all(line.startswith("tessaro: ") for line in stderr.splitlines())


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--runs", type=int, default=100)
    parser.add_argument("--timeout", type=float, default=60.0, help="seconds a run may take")
    args = parser.parse_args()
    summary = measure.Summary(f"shutdown ({args.runs} runs)")
    directory = measure.ROOT / "build" / "reliability" / "shutdown"
    directory.mkdir(parents=True, exist_ok=True)
    wav_path = directory / "exit.wav"

    failures = []
    durations = collections.defaultdict(list)
    messages = collections.Counter()
    began = time.monotonic()
    for run in range(args.runs):
        ending = ENDINGS[run % len(ENDINGS)]
        pacing = "real_time" if run // len(ENDINGS) % 2 == 0 else "as_fast_as_possible"
        started = time.monotonic()
        try:
            done = subprocess.run([sys.executable, "-c", CHILD, ending, pacing, str(wav_path)], env=measure.child_env(),
                                  capture_output=True, text=True, timeout=args.timeout)
        except subprocess.TimeoutExpired as expired:
            failures.append(f"run {run} ({ending}, {pacing}): hung past {args.timeout:g} s; stderr "
                            f"{(expired.stderr or b'')[-300:]!r}")
            continue
        durations[ending].append(time.monotonic() - started)
        for line in done.stderr.splitlines():
            messages[line] += 1
        if done.returncode != 0 or not allowed(done.stderr):
            failures.append(f"run {run} ({ending}, {pacing}): exit code {done.returncode}, stderr "
                            f"{done.stderr[-600:]!r}")
    wav_path.unlink(missing_ok=True)

    summary.figure("time", f"{time.monotonic() - began:.1f} s")
    summary.figure("run time by ending (longest)", ", ".join(
        f"{ending}: {len(times)} runs, {max(times):.2f} s" for ending, times in durations.items()))
    summary.figure("stderr lines", "; ".join(f"{count} x {line!r}" for line, count in messages.most_common())
                   or "none")
    summary.bound("every run exited 0, unhung, with only 'tessaro: ' lines on stderr", not failures,
                  "; ".join(failures[:3]) or f"{args.runs} of {args.runs}")
    return summary.finish()


if __name__ == "__main__":
    raise SystemExit(main())
