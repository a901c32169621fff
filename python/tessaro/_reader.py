"""What a recording and a chunk stream share: a name in their engine, the
streams they read in one format, the routes to their sink, and closing (by
themselves, or with the engine)."""

from __future__ import annotations

import threading
from collections.abc import Sequence
from types import TracebackType
from typing import TYPE_CHECKING, Any, NamedTuple, Self

from . import _checks
from ._backend import Backend

if TYPE_CHECKING:
    from .engine import Engine, Stream


class Format(NamedTuple):
    """A reader's format, checked."""

    samplerate: int
    channels: int
    sample_format: str  # the backend's "f32" or "i16"


class Reader:
    """A sink on an engine's streams.

    A subclass checks the format with :meth:`_checked_format` and then its
    own arguments, calls ``Reader.__init__`` (which checks the streams and
    takes the name), sets what its sink needs and calls :meth:`_connect`,
    which builds the sink through :meth:`_build`. It releases what it owns
    in :meth:`_finish`, which runs once, however the reader is closed."""

    def __init__(self, engine: Engine, streams: Sequence[Stream], name: str | None, kind: str,
                 form: Format) -> None:
        engine._check_streams(streams)
        self.engine = engine
        self.streams = list(streams)
        self.name = engine._name(name, kind)
        self.samplerate = form.samplerate
        self.channels = form.channels
        self.dtype = _checks.numpy_dtype(form.sample_format)
        self._sample_format = form.sample_format
        self._lock = threading.Lock()
        self._closed = False

    @staticmethod
    def _checked_format(samplerate: Any, channels: Any, dtype: Any) -> Format:
        return Format(_checks.samplerate(samplerate), _checks.channels(channels), _checks.backend_format(dtype))

    def _connect(self) -> None:
        """Route each stream to this reader (as ``name/stream``) and build the
        sink on those routes. On a failure the name is given back and
        :meth:`_abandon` runs; routes made before it stay. The subclass adds
        itself to the engine's readers once it is ready."""
        try:
            self._prepare()
            routes = []
            for stream in self.streams:
                route = f"{self.name}/{stream.name}"
                self.engine._call(Backend.route, route, stream.name)
                routes.append(route)
            self._build(routes)
        except BaseException:
            self._abandon()
            self.engine._forget_name(self.name)
            raise

    def _prepare(self) -> None:
        """What the sink needs before any route is made."""

    def _build(self, routes: list[str]) -> None:
        raise NotImplementedError

    def _abandon(self) -> None:
        """Undo :meth:`_prepare` after a failure."""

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
