"""Recording streams into a WAV file."""

from __future__ import annotations

import os
from collections.abc import Sequence
from typing import TYPE_CHECKING, Any

from . import _checks, _tessaro
from ._backend import Backend
from ._reader import Reader

if TYPE_CHECKING:
    from .engine import Engine, Stream

__all__ = ["Recording"]


class Recording(Reader):
    """A WAV file being written from one or more streams, mixed.

    Made by :meth:`tessaro.Engine.record`, which starts the streams' capture
    if it has not started yet. The file is written by a thread of the engine;
    :meth:`close` (or leaving the ``with`` block, also through an exception
    such as ``KeyboardInterrupt``) finishes it, so the file is a valid WAV
    file whenever the program stops through Python.

    Parameters
    ----------
    path : str or os.PathLike
        The file to write; created or truncated.
    streams : Stream or iterable of Stream
        What to record, mixed (each stream converted to the file's format,
        summed and multiplied by ``gain``).
    samplerate : int
        The file's sample rate, 8000 to 384000 (default 48000).
    channels : int
        1 or 2 (default 2).
    dtype : str or NumPy dtype
        ``"float32"`` (default) or ``"int16"``; NumPy's types and the
        backend's ``"f32"`` / ``"i16"`` are accepted as well.
    gain : float
        The mix gain (default 1.0).
    name : str, optional
        The recording's name; generated when not given.

    Attributes
    ----------
    name : str
    path : str
    streams : list of Stream
    samplerate, channels : int
    dtype : numpy.dtype
    """

    def __init__(self, engine: Engine, path: str | os.PathLike[str], streams: Sequence[Stream], *, samplerate: int,
                 channels: int, dtype: Any, gain: float, name: str | None) -> None:
        path = os.fspath(path)
        if not isinstance(path, str):
            raise TypeError("path must be a str or an os.PathLike of str")
        form = self._checked_format(samplerate, channels, dtype)
        mix_gain = _checks.real(gain, "gain", 0.0)
        super().__init__(engine, streams, name, "recording", form)
        self.path = path
        self._gain = mix_gain
        self._fd = -1
        self._connect()
        engine._add_reader(self)

    def _prepare(self) -> None:
        self._fd = os.open(self.path, os.O_RDWR | os.O_CREAT | os.O_TRUNC | os.O_CLOEXEC, 0o644)

    def _build(self, routes: list[str]) -> None:
        self.engine._call(Backend.build_recording, self.name, routes, self._fd, self.samplerate, self.channels,
                          self._sample_format, self._gain)

    def _abandon(self) -> None:
        fd, self._fd = self._fd, -1
        if fd >= 0:
            os.close(fd)
            os.unlink(self.path)

    @property
    def stats(self) -> _tessaro.WavSinkStats:
        """Frames and samples written, write calls, and the latency of
        writing and finalizing; kept after close."""
        return self.engine._call_always(Backend.recording_stats, self.name)

    def close(self) -> None:
        """Finish the file (its header gets the final sizes) and close it.
        The streams keep capturing for their other readers. A second call
        does nothing."""
        super().close()

    def _finish(self) -> None:
        with self._lock:
            fd, self._fd = self._fd, -1
        if fd >= 0:
            os.close(fd)

    def __repr__(self) -> str:
        state = "closed" if self._closed else "recording"
        return f"<tessaro.Recording {self.name!r} to {self.path!r} ({state})>"
