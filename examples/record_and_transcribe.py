"""The engine's main job in a few lines: capture what a player process plays,
through a gain processor, into a WAV recording and an ASR feed, with live
figures.

    python3 record_and_transcribe.py OUT.wav -- COMMAND ARGS...

starts COMMAND (a player: paplay, a browser, a meeting client) as a process
of its own and captures its audio by pid until it exits. Without a command
it captures everything the default output plays for ten seconds. Needs a
running sound server (or TESSARO_HOST=virtual with a scripted host).
"""

import os
import subprocess
import sys
import time

import numpy as np

import tessaro._tessaro as tessaro

MOST_SECONDS = 10


def wait_until_listed(pid, timeout=5.0):
    """A player becomes capturable once it is a client of the sound server."""
    deadline = time.monotonic() + timeout
    while not any(application["pid"] == pid for application in tessaro.list_applications()):
        if time.monotonic() > deadline:
            raise RuntimeError(f"process {pid} never connected to the sound server")
        time.sleep(0.02)


def main(path, command):
    player = subprocess.Popen(command) if command else None
    engine = tessaro._AudioEngineBackend()
    if player:
        wait_until_listed(player.pid)
        engine.create_stream("capture", "application_audio", {"pids": [player.pid]})
    else:
        engine.create_stream("capture", "system_audio", {})
    engine.add_processor("capture", "boost", "gain", {"gain": 0.8})
    engine.route("record", "capture")
    engine.route("recognise", "capture")

    chunks = []

    def recogniser(route_id, frames, samples):
        chunks.append(frames)
        if len(chunks) % 25 == 0:
            peak = np.abs(samples.astype(np.int32)).max() / 32767
            print(f"  chunk {len(chunks):4d} from {route_id!r}: {frames} frames of {samples.dtype}, peak {peak:.3f}")

    fd = os.open(path, os.O_RDWR | os.O_CREAT | os.O_TRUNC, 0o644)
    try:
        wav = tessaro._create_wav_sink_with_config(engine, "file", ["record"], fd, 48000, 2, "f32", 1.0)
        asr = tessaro._create_asr_sink(engine, "asr", ["recognise"], 16000, 1, "i16", 320, recogniser)
        started = time.monotonic()
        while time.monotonic() - started < MOST_SECONDS and (player is None or player.poll() is None):
            time.sleep(0.25)
            print(f"[{time.monotonic() - started:5.2f} s] {wav.stats().frames_written} frames written, "
                  f"{len(chunks)} chunks delivered")
        wav.close(engine)
        asr.close(engine)
    finally:
        os.close(fd)
        if player and player.poll() is None:
            player.terminate()
            player.wait()

    stream = engine.get_stats()["capture"]
    engine.close()
    written, fed = wav.stats(), asr.stats()["recognise"]
    pipeline = stream.pipeline.latency
    print()
    print(f"captured:         {'process ' + str(player.pid) if player else 'the default output'}")
    print(f"frames written:   {written.frames_written} ({written.frames_written / 48000:.2f} s at 48 kHz, "
          f"{written.write_calls} writes)")
    print(f"chunks delivered: {len(chunks)} of {fed.chunks_emitted} emitted, 320 frames each at 16 kHz")
    print(f"dropped values:   {stream.pipeline.dropped_frames}")
    print(f"latency (us):     pipeline p50 {pipeline.p50_us} p99 {pipeline.p99_us}; "
          f"gain p50 {stream.processors['boost'].latency.p50_us}; "
          f"wav write p50 {written.write.p50_us} p99 {written.write.p99_us}; "
          f"asr callback p50 {fed.callback.p50_us} p99 {fed.callback.p99_us}")
    print(f"wav file:         {os.path.abspath(path)}")


if __name__ == "__main__":
    arguments = sys.argv[1:]
    command = arguments[arguments.index("--") + 1:] if "--" in arguments else []
    options = arguments[:arguments.index("--")] if "--" in arguments else arguments
    main(options[0] if options else "tessaro-demo.wav", command)
