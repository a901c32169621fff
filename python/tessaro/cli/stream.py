"""tessaro stream: raw PCM or WAV on standard output, for piping."""

from __future__ import annotations

import argparse
import collections
import struct
import sys
from typing import BinaryIO

import numpy as np

from ..chunks import Chunk
from ..engine import Engine, Stream
from .progress import Progress
from .sources import open_streams
from .stopping import interruptible, shielded

# Sizes a WAV header carries when the length is not known in advance.
_UNKNOWN_SIZE = 0xFFFFFFFF


def run(arguments: argparse.Namespace) -> int:
    output: BinaryIO = sys.stdout.buffer
    if output.isatty():
        raise ValueError("standard output is a terminal; pipe it into a program or a file")
    frames = max(1, arguments.rate // 50)
    with Engine(buffer=arguments.buffer) as engine:
        streams = open_streams(engine, arguments)
        for stream in streams:
            if arguments.gain != 1.0:
                stream.add_gain(arguments.gain)
        chunks = engine.chunks(streams, samplerate=arguments.rate, channels=arguments.channels,
                               dtype=arguments.dtype, frames=frames, queue_size=256)
        progress = Progress(engine, streams)
        written = 0
        try:
            if arguments.format == "wav":
                output.write(wav_header(arguments.rate, arguments.channels, chunks.dtype))
            with interruptible():
                for block in mixed(chunks, streams):
                    output.write(block.tobytes())
                    written += len(block)
                    progress.show()
                    if arguments.duration is not None and written >= arguments.duration * arguments.rate:
                        break
            output.flush()
        except BrokenPipeError:
            # The reading program has gone: the normal end of a pipe.
            sys.stdout = None
        finally:
            with shielded():
                chunks.close()
                progress.finish(f"streamed {written / arguments.rate:.1f} s; dropped {chunks.stats.dropped} chunk(s)")
    return 0


def mixed(chunks: collections.abc.Iterable[Chunk], streams: list[Stream]) -> collections.abc.Iterator[np.ndarray]:
    """One block per chunk time: the streams' chunks of the same sequence
    number summed (a stream whose chunk was dropped adds silence)."""
    if len(streams) == 1:
        for chunk in chunks:
            yield chunk.samples
        return
    waiting: dict[str, collections.deque[Chunk]] = {s.name: collections.deque() for s in streams}
    for chunk in chunks:
        waiting[chunk.stream.name].append(chunk)
        while all(waiting.values()):
            sequence = min(queue[0].sequence for queue in waiting.values())
            heads = [queue.popleft() for queue in waiting.values() if queue[0].sequence == sequence]
            yield _sum(heads)


def _sum(heads: list[Chunk]) -> np.ndarray:
    total = np.sum([head.samples.astype(np.float64) for head in heads], axis=0)
    dtype = heads[0].samples.dtype
    if dtype == np.int16:
        clipped: np.ndarray = np.clip(np.rint(total), -32768, 32767).astype(np.int16)
        return clipped
    mixed_floats: np.ndarray = total.astype(np.float32)
    return mixed_floats


def wav_header(samplerate: int, channels: int, dtype: type[np.generic]) -> bytes:
    """A WAV header for a stream of unknown length, as readers of pipes
    expect: the sizes are the largest possible."""
    width = np.dtype(dtype).itemsize
    tag = 3 if dtype == np.float32 else 1
    fmt = struct.pack("<HHIIHH", tag, channels, samplerate, samplerate * channels * width, channels * width,
                      8 * width)
    return (b"RIFF" + struct.pack("<I", _UNKNOWN_SIZE) + b"WAVE" + b"fmt " + struct.pack("<I", len(fmt)) + fmt +
            b"data" + struct.pack("<I", _UNKNOWN_SIZE))
