"""The engine's main job: a live transcript of what another program plays,
while it plays, with the audio recorded beside it.

    python3 record_and_transcribe.py OUT.wav [--reference TEXT] -- COMMAND ARGS...

starts COMMAND (a player: paplay, a browser, a meeting client) as a process
of its own, captures its audio by pid through a gain processor into OUT.wav
(48 kHz float) and into a speech recogniser (16 kHz mono int16, 20 ms
chunks), and prints each utterance as it ends, until the player exits. With
--reference, the text the player speaks, it ends with the word error rate.
Needs a running sound server and the transcribe extra.
"""

from __future__ import annotations

import argparse
import os
import subprocess
import sys
import time

import tessaro
from tessaro.recognizer import Partial, Recognizer, Utterance, word_error_rate

TAIL_SECONDS = 1.0  # captured after the player exits: its last words are still on their way


def wait_until_listed(pid: int, timeout: float = 5.0) -> None:
    """A player becomes capturable once it is a client of the sound server."""
    deadline = time.monotonic() + timeout
    while not any(application.pid == pid for application in tessaro.applications()):
        if time.monotonic() > deadline:
            raise RuntimeError(f"process {pid} never connected to the sound server")
        time.sleep(0.02)


def show(event: Partial | Utterance, live: bool) -> str:
    if isinstance(event, Partial):
        if live:
            print(f"\r  ... {event.text}\x1b[K", end="", flush=True)
        return ""
    print(f"\r[{event.start:6.2f} - {event.end:6.2f} s] {event.text}\x1b[K" if live else
          f"[{event.start:6.2f} - {event.end:6.2f} s] {event.text}", flush=True)
    return event.text


def main(path: str, reference: str | None, command: list[str]) -> None:
    recognizer = Recognizer(16000)
    live = sys.stdout.isatty()
    heard: list[str] = []
    player = subprocess.Popen(command)
    try:
        wait_until_listed(player.pid)
        # The recogniser holds the interpreter lock while it decodes an
        # utterance: ten seconds of chunks wait for it meanwhile.
        with tessaro.Engine(buffer=0.5, chunk_queue=500) as engine:
            capture = engine.application_audio(player.pid, name="player")
            capture.add_gain(0.8, name="boost")
            recording = engine.record(path, capture)
            chunks = engine.chunks(capture, samplerate=16000, channels=1, dtype="int16", frames=320, queue_size=512)
            ended: float | None = None
            for chunk in chunks:
                heard += [show(event, live) for event in recognizer.feed(chunk.samples[:, 0], chunk.frame_offset)]
                if ended is None and player.poll() is not None:
                    ended = chunk.time
                if ended is not None and chunk.time >= ended + TAIL_SECONDS:
                    break
            chunks.close()
            recording.close()
            heard += [show(event, live) for event in recognizer.finish()]
            stream, written, cut = capture.stats, recording.stats, chunks.stats
    finally:
        if player.poll() is None:
            player.terminate()
            player.wait()

    fed, pipeline = cut.inputs["player"], stream.pipeline
    print()
    if reference is not None:
        hypothesis = " ".join(text for text in heard if text)
        print(f"spoken:           {reference}")
        print(f"heard:            {hypothesis}")
        print(f"word error rate:  {word_error_rate(reference, hypothesis):.3f}")
    print(f"captured:         process {player.pid} ({' '.join(command)})")
    print(f"wav file:         {os.path.abspath(path)}: {written.frames_written / 48000:.2f} s at 48 kHz")
    print(f"chunks:           {cut.delivered} recognised, {fed.chunks_emitted} cut, {cut.dropped} dropped; "
          f"{pipeline.dropped_frames} values dropped in capture")
    print(f"latency (us):     capture callback p50 {pipeline.latency.p50_us} p99 {pipeline.latency.p99_us}; "
          f"gain p50 {stream.processors['boost'].latency.p50_us}; "
          f"wav write p50 {written.write.p50_us} p99 {written.write.p99_us}; "
          f"chunk hand-over p50 {fed.callback.p50_us} p99 {fed.callback.p99_us}")


if __name__ == "__main__":
    arguments = sys.argv[1:]
    split = arguments.index("--") if "--" in arguments else len(arguments)
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("output", nargs="?", default="tessaro-demo.wav")
    parser.add_argument("--reference", help="the text the player speaks")
    options = parser.parse_args(arguments[:split])
    if split == len(arguments) or split + 1 == len(arguments):
        parser.error("give the player's command after --")
    main(options.output, options.reference, arguments[split + 1:])
