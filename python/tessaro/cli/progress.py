"""Elapsed time, a level meter per stream and dropped counts on standard
error: one line redrawn on a terminal, a plain line a second otherwise."""

from __future__ import annotations

import math
import sys
import time
from typing import TextIO

import numpy as np

from ..chunks import Chunk
from ..engine import Engine, Stream

_METER_WIDTH = 12
_FLOOR_DB = -60.0


class Progress:
    def __init__(self, engine: Engine, streams: list[Stream], stream: TextIO | None = None) -> None:
        self.out = stream if stream is not None else sys.stderr
        self.terminal = self.out.isatty()
        self.streams = streams
        self.peaks = {s.name: 0.0 for s in streams}
        self.started = time.monotonic()
        self.last_plain = -math.inf
        # Levels come from a chunk stream of their own: 100 ms at 8 kHz mono.
        self.meter = engine.chunks(streams, samplerate=8000, channels=1, dtype="float32", frames=800,
                                   callback=self._measure, name="level-meter")

    @property
    def elapsed(self) -> float:
        return time.monotonic() - self.started

    def _measure(self, chunk: Chunk) -> None:
        self.peaks[chunk.stream.name] = float(np.max(np.abs(chunk.samples))) if chunk.samples.size else 0.0

    def dropped(self) -> int:
        figures = self.streams[0].engine.stats
        return sum(figures[s.name].pipeline.dropped_frames for s in self.streams if s.name in figures)

    def show(self, extra: str = "") -> None:
        now = self.elapsed
        if not self.terminal and now - self.last_plain < 1.0:
            return
        self.last_plain = now
        minutes, seconds = divmod(now, 60)
        parts = [f"{int(minutes):02d}:{seconds:04.1f}"]
        for name, peak in self.peaks.items():
            parts.append(f"{name} {_meter(peak)}")
        parts.append(f"dropped {self.dropped()}")
        if extra:
            parts.append(extra)
        line = "  ".join(parts)
        if self.terminal:
            self.out.write("\r" + line + "\x1b[K")
        else:
            self.out.write(line + "\n")
        self.out.flush()

    def finish(self, summary: str) -> None:
        self.meter.close()
        if self.terminal:
            self.out.write("\r\x1b[K")
        self.out.write(summary + "\n")
        self.out.flush()


def _meter(peak: float) -> str:
    db = 20 * math.log10(peak) if peak > 0 else -math.inf
    filled = 0 if db <= _FLOOR_DB else round(_METER_WIDTH * (db - _FLOOR_DB) / -_FLOOR_DB)
    text = f"{db:5.1f} dB" if math.isfinite(db) else "  -inf dB"
    return "[" + "#" * filled + "." * (_METER_WIDTH - filled) + "] " + text
