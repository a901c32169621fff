"""tessaro transcribe: a live transcript of what the capture hears."""

from __future__ import annotations

import argparse
import contextlib
import json
import sys
from typing import TextIO

from ..chunks import ChunkStream
from ..engine import Engine, Stream
from ..recognizer import Partial, Recognizer, Utterance
from .sources import open_streams
from .stopping import interruptible, shielded

RATE = 16000
FRAMES = 320  # 20 ms


def run(arguments: argparse.Namespace) -> int:
    first = Recognizer(RATE)  # says how to install the extra before anything starts
    # The recogniser holds the interpreter lock while it decodes an utterance:
    # ten seconds of chunks wait for it meanwhile.
    with Engine(buffer=arguments.buffer, chunk_queue=500) as engine, contextlib.ExitStack() as files:
        text_file = files.enter_context(open(arguments.output, "w")) if arguments.output else None
        streams = open_streams(engine, arguments)
        recognizers = {stream.name: first if index == 0 else Recognizer(RATE)
                       for index, stream in enumerate(streams)}
        transcript = Transcript(streams, sys.stdout, text_file, arguments.json)
        if arguments.wav:
            files.enter_context(engine.record(arguments.wav, streams, samplerate=RATE, channels=1, dtype="int16"))
        chunks = engine.chunks(streams, samplerate=RATE, channels=1, dtype="int16", frames=FRAMES,
                               queue_size=arguments.queue)
        try:
            with interruptible():
                for chunk in chunks:
                    recognizer = recognizers[chunk.stream.name]
                    for event in recognizer.feed(chunk.samples[:, 0], chunk.frame_offset):
                        transcript.show(chunk.stream, event)
                    if arguments.duration is not None and chunk.time >= arguments.duration:
                        break
        finally:
            with shielded():
                chunks.close()
                for stream in streams:
                    for event in recognizers[stream.name].finish():
                        transcript.show(stream, event)
                transcript.done()
                print(summary(chunks, streams), file=sys.stderr)
    return 0


class Transcript:
    """Final lines on standard output (and the --output file); the partial
    hypothesis redrawn on standard error when it is a terminal."""

    def __init__(self, streams: list[Stream], out: TextIO, text_file: TextIO | None, as_json: bool) -> None:
        self.labelled = len(streams) > 1
        self.out = out
        self.text_file = text_file
        self.as_json = as_json
        self.partials = sys.stderr.isatty() and not as_json

    def show(self, stream: Stream, event: Partial | Utterance) -> None:
        label = f"[{stream.name}] " if self.labelled else ""
        if isinstance(event, Partial):
            if self.partials:
                sys.stderr.write(f"\r{label}{event.text}\x1b[K")
                sys.stderr.flush()
            return
        if self.partials:
            sys.stderr.write("\r\x1b[K")
        if self.as_json:
            line = json.dumps({"stream": stream.name, "start": round(event.start, 3), "end": round(event.end, 3),
                               "text": event.text})
        else:
            line = f"{label}{event.text}"
        print(line, file=self.out, flush=True)
        if self.text_file is not None:
            print(f"{label}{event.text}", file=self.text_file, flush=True)

    def done(self) -> None:
        if self.partials:
            sys.stderr.write("\r\x1b[K")


def summary(chunks: ChunkStream, streams: list[Stream]) -> str:
    figures = chunks.stats
    parts = [f"chunks {figures.delivered}", f"dropped chunks {figures.dropped}"]
    for stream in streams:
        stats = stream.stats.pipeline
        cut = figures.inputs.get(stream.name)
        hand_over = f", chunk hand-over p50 {cut.callback.p50_us} p99 {cut.callback.p99_us} us" if cut else ""
        parts.append(f"{stream.name}: dropped values {stats.dropped_frames}, "
                     f"capture latency p50 {stats.latency.p50_us} p99 {stats.latency.p99_us} us{hand_over}")
    return "; ".join(parts)
