"""What a recording and a chunk stream share: a name in their engine, the
streams they read, and closing (by themselves, or with the engine)."""

from __future__ import annotations

import threading
from collections.abc import Sequence
from types import TracebackType
from typing import TYPE_CHECKING, Self

from ._backend import Backend

if TYPE_CHECKING:
    from .engine import Engine, Stream


class Reader:
    """A sink on an engine's streams. Subclasses release what they own in
    :meth:`_finish`, which runs once, however the reader is closed."""

    def __init__(self, engine: Engine, streams: Sequence[Stream], name: str) -> None:
        self.engine = engine
        self.streams = list(streams)
        self.name = name
        self._lock = threading.Lock()
        self._closed = False

    @property
    def closed(self) -> bool:
        return self._closed

    def close(self) -> None:
        """Close the reader; the streams keep capturing for their other
        readers. A second call does nothing."""
        with self._lock:
            if self._closed:
                return
            self._closed = True
        try:
            if not self.engine.closed:
                self.engine._call_always(Backend.close_sink, self.name)
        finally:
            self._finish()
            self.engine._remove_reader(self)

    def _engine_closed(self) -> None:
        # The engine has closed the sink already.
        with self._lock:
            already, self._closed = self._closed, True
        if not already:
            self._finish()
            self.engine._remove_reader(self)

    def _finish(self) -> None:
        raise NotImplementedError

    def __enter__(self) -> Self:
        return self

    def __exit__(self, kind: type[BaseException] | None, error: BaseException | None,
                 traceback: TracebackType | None) -> None:
        self.close()
