"""tessaro record: streams into a WAV file until a duration or Ctrl-C."""

from __future__ import annotations

import argparse
import time

from ..engine import Engine
from .progress import Progress
from .sources import open_streams
from .stopping import interruptible, shielded


def run(arguments: argparse.Namespace) -> int:
    with Engine(buffer=arguments.buffer) as engine:
        streams = open_streams(engine, arguments)
        recording = engine.record(arguments.output, streams, samplerate=arguments.rate, channels=arguments.channels,
                                  dtype=arguments.dtype, gain=arguments.gain)
        progress = Progress(engine, streams)
        try:
            with interruptible():
                while arguments.duration is None or progress.elapsed < arguments.duration:
                    progress.show()
                    time.sleep(0.1)
        finally:
            with shielded():
                recording.close()
                figures = recording.stats
                dropped = progress.dropped()
                progress.finish(f"wrote {arguments.output}: {figures.frames_written / arguments.rate:.1f} s, "
                                f"{arguments.rate} Hz, {arguments.channels} channel(s), {recording.dtype.__name__}; "
                                f"dropped {dropped}")
    return 0
