"""The engine's main job in a few lines: capture what a player process plays,
through a gain processor, into a WAV recording and 20 ms chunks for a speech
recogniser, with live figures.

    python3 record_and_transcribe.py OUT.wav -- COMMAND ARGS...

starts COMMAND (a player: paplay, a browser, a meeting client) as a process
of its own and captures its audio by pid until it exits. Without a command
it captures everything the default output plays for ten seconds. Needs a
running sound server (or TESSARO_HOST=virtual with a scripted host).
"""

from __future__ import annotations

import os
import subprocess
import sys
import time

import numpy as np

import tessaro

MOST_SECONDS = 10


def wait_until_listed(pid: int, timeout: float = 5.0) -> None:
    """A player becomes capturable once it is a client of the sound server."""
    deadline = time.monotonic() + timeout
    while not any(application.pid == pid for application in tessaro.applications()):
        if time.monotonic() > deadline:
            raise RuntimeError(f"process {pid} never connected to the sound server")
        time.sleep(0.02)


def main(path: str, command: list[str]) -> None:
    player = subprocess.Popen(command) if command else None
    delivered = 0

    def recogniser(chunk: tessaro.Chunk) -> None:
        nonlocal delivered
        delivered += 1
        if delivered % 25 == 0:
            peak = np.abs(chunk.samples.astype(np.int32)).max() / 32767
            print(f"  chunk {chunk.sequence:4d} at {chunk.time:5.2f} s from {chunk.stream.name!r}: "
                  f"{chunk.frames} frames of {chunk.samples.dtype}, peak {peak:.3f}")

    try:
        with tessaro.Engine() as engine:
            if player:
                wait_until_listed(player.pid)
                capture = engine.application_audio(player.pid, name="capture")
            else:
                capture = engine.system_audio(name="capture")
            capture.add_gain(0.8, name="boost")
            recording = engine.record(path, capture)
            chunks = engine.chunks(capture, samplerate=16000, channels=1, dtype="int16", frames=320,
                                   callback=recogniser)
            started = time.monotonic()
            while time.monotonic() - started < MOST_SECONDS and (player is None or player.poll() is None):
                time.sleep(0.25)
                print(f"[{time.monotonic() - started:5.2f} s] {recording.stats.frames_written} frames written, "
                      f"{delivered} chunks delivered")
            recording.close()
            chunks.close()
            stream, written, fed = capture.stats, recording.stats, chunks.stats
    finally:
        if player and player.poll() is None:
            player.terminate()
            player.wait()

    pipeline, cut = stream.pipeline.latency, fed.inputs["capture"]
    print()
    print(f"captured:         {'process ' + str(player.pid) if player else 'the default output'}")
    print(f"frames written:   {written.frames_written} ({written.frames_written / 48000:.2f} s at 48 kHz, "
          f"{written.write_calls} writes)")
    print(f"chunks delivered: {fed.delivered} of {cut.chunks_emitted} cut, 320 frames each at 16 kHz; "
          f"{fed.dropped} dropped")
    print(f"dropped values:   {stream.pipeline.dropped_frames}")
    print(f"latency (us):     pipeline p50 {pipeline.p50_us} p99 {pipeline.p99_us}; "
          f"gain p50 {stream.processors['boost'].latency.p50_us}; "
          f"wav write p50 {written.write.p50_us} p99 {written.write.p99_us}; "
          f"chunk hand-over p50 {cut.callback.p50_us} p99 {cut.callback.p99_us}")
    print(f"wav file:         {os.path.abspath(path)}")


if __name__ == "__main__":
    arguments = sys.argv[1:]
    command = arguments[arguments.index("--") + 1:] if "--" in arguments else []
    options = arguments[:arguments.index("--")] if "--" in arguments else arguments
    main(options[0] if options else "tessaro-demo.wav", command)
