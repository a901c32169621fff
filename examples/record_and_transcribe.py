"""The engine's main job in a few lines: one capture stream, a gain processor,
a WAV recording and an ASR feed, with live figures.

The stream is the built-in synthetic source (a ramp from -1 to 1), so this
runs on any machine. Usage: python3 record_and_transcribe.py [output.wav]
"""

import os
import sys
import time

import numpy as np

import tessaro._tessaro as tessaro

SECONDS = 2
FRAMES_PER_CALLBACK = 160  # 3.3 ms at 48 kHz


def main(path):
    callbacks = SECONDS * 48000 // FRAMES_PER_CALLBACK
    engine = tessaro._AudioEngineBackend()
    engine.create_stream("capture", "synthetic", {
        "frames_per_callback": FRAMES_PER_CALLBACK,
        "callback_count": callbacks,
        "start_value": -1.0,
        "step_value": 2.0 / (SECONDS * 48000),
        "interval_ms": 3,  # roughly real time
    })
    engine.add_processor("capture", "half", "gain", {"gain": 0.5})
    engine.route("record", "capture")
    engine.route("recognise", "capture")

    chunks = []

    def recogniser(route_id, frames, samples):
        chunks.append(frames)
        peak = np.abs(samples.astype(np.int32)).max() / 32767
        print(f"  chunk {len(chunks):3d} from {route_id!r}: {frames} frames of {samples.dtype}, peak {peak:.3f}")

    fd = os.open(path, os.O_RDWR | os.O_CREAT | os.O_TRUNC, 0o644)
    try:
        wav = tessaro._create_wav_sink_with_config(engine, "file", ["record"], fd, 48000, 2, "f32", 1.0)
        asr = tessaro._create_asr_sink(engine, "asr", ["recognise"], 16000, 1, "i16", 320, recogniser)
        started = time.monotonic()
        while engine.get_stats()["capture"].pipeline.latency.count < callbacks:
            time.sleep(0.25)
            print(f"[{time.monotonic() - started:4.2f} s] {wav.stats().frames_written} frames written, "
                  f"{len(chunks)} chunks delivered")
        wav.close(engine)
        asr.close(engine)
    finally:
        os.close(fd)

    stream = engine.get_stats()["capture"]
    engine.close()
    written, fed = wav.stats(), asr.stats()["recognise"]
    pipeline = stream.pipeline.latency
    print()
    print(f"frames written:   {written.frames_written} ({written.frames_written / 48000:.2f} s at 48 kHz, "
          f"{written.write_calls} writes)")
    print(f"chunks delivered: {len(chunks)} of {fed.chunks_emitted} emitted, 320 frames each at 16 kHz")
    print(f"dropped values:   {stream.pipeline.dropped_frames}")
    print(f"latency (us):     pipeline p50 {pipeline.p50_us} p99 {pipeline.p99_us}; "
          f"gain p50 {stream.processors['half'].latency.p50_us}; "
          f"wav write p50 {written.write.p50_us} p99 {written.write.p99_us}; "
          f"asr callback p50 {fed.callback.p50_us} p99 {fed.callback.p99_us}")
    print(f"wav file:         {os.path.abspath(path)}")


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else "tessaro-demo.wav")
