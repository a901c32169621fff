"""Streams taken in fixed-size chunks, for a speech recogniser or any
consumer that wants NumPy arrays as the audio arrives."""

from __future__ import annotations

import asyncio
import collections
import dataclasses
import sys
import threading
import traceback
import weakref
from collections.abc import Callable, Sequence
from typing import TYPE_CHECKING, Any

import numpy as np

from . import _checks, _tessaro
from ._backend import Backend
from ._reader import Reader

if TYPE_CHECKING:
    from .engine import Engine, Stream

__all__ = ["Chunk", "ChunkStream", "ChunkStreamStats"]

_MAX_CHUNK_FRAMES = 1 << 22
_MAX_QUEUE_SIZE = 1 << 20


@dataclasses.dataclass(frozen=True)
class Chunk:
    """One chunk of one stream.

    Attributes
    ----------
    samples : numpy.ndarray
        Shape ``(frames, channels)``, dtype float32 or int16.
    stream : Stream
        The stream it came from.
    sequence : int
        0, 1, 2, ... per stream; a gap means this chunk stream's queue
        dropped chunks. Chunks the engine drops while Python is held up
        (see ``Engine(chunk_queue=)``) leave no gap; both are counted in
        :attr:`ChunkStream.stats`.
    frame_offset : int
        Frames of this stream, at the chunk stream's rate, before this chunk,
        less any the engine dropped.
    samplerate : int
        The chunk stream's sample rate.
    """

    samples: np.ndarray
    stream: Stream
    sequence: int
    frame_offset: int
    samplerate: int

    @property
    def time(self) -> float:
        """Seconds from the start of the stream's chunks to this chunk."""
        return self.frame_offset / self.samplerate

    @property
    def frames(self) -> int:
        return int(self.samples.shape[0])


@dataclasses.dataclass(frozen=True)
class ChunkStreamStats:
    """Figures of a chunk stream.

    Attributes
    ----------
    inputs : dict of str to AsrInputStats
        The engine's figures per stream name: chunks and frames emitted,
        frames waiting for a full chunk, and the latency of cutting and of
        handing over a chunk.
    delivered : int
        Chunks handed to the consumer (the iterator or the callback).
    dropped : int
        Chunks lost because the consumer fell behind: those that found the
        ``queue_size`` queue full, and those that found the engine's
        ``chunk_queue`` full while Python was busy.
    queued : int
        Chunks waiting for the consumer now.
    """

    inputs: dict[str, _tessaro.AsrInputStats]
    delivered: int
    dropped: int
    queued: int


class _Queue:
    """Bounded queue between the engine's callback thread and the consumer;
    offers never wait, and drop when it is full."""

    def __init__(self, capacity: int) -> None:
        self.capacity = capacity
        self.items: collections.deque[Chunk] = collections.deque()
        self.condition = threading.Condition()
        self.ended = False
        self.delivered = 0
        self.dropped = 0
        self.wakers: list[Callable[[], None]] = []

    def offer(self, chunk: Chunk) -> None:
        with self.condition:
            if len(self.items) >= self.capacity:
                self.dropped += 1
                return
            self.items.append(chunk)
            self._wake()

    def end(self) -> None:
        with self.condition:
            self.ended = True
            self._wake()

    def take(self) -> Chunk | None:
        """The next chunk, waiting for it; None once ended and empty."""
        with self.condition:
            while not self.items and not self.ended:
                self.condition.wait()
            return self._pop()

    def take_or_wait(self, waker: Callable[[], None]) -> tuple[bool, Chunk | None]:
        """(True, next chunk or None when ended), or (False, None) after
        registering ``waker`` to be called once something changes."""
        with self.condition:
            if self.items or self.ended:
                return True, self._pop()
            self.wakers.append(waker)
            return False, None

    def _pop(self) -> Chunk | None:
        if not self.items:
            return None
        self.delivered += 1
        return self.items.popleft()

    def _wake(self) -> None:
        self.condition.notify_all()
        wakers, self.wakers = self.wakers, []
        for waker in wakers:
            waker()


class ChunkStream(Reader):
    """Streams cut into chunks of ``frames`` frames, converted to one format.

    Made by :meth:`tessaro.Engine.chunks`, which starts the streams' capture
    if it has not started yet. Take the chunks in one of three ways:

    * iterate: ``for chunk in chunks: ...`` (blocks until the next chunk);
    * ``async for chunk in chunks: ...`` in an asyncio program;
    * pass ``callback=f``: ``f(chunk)`` runs on a thread of the chunk stream.

    Chunks wait for the consumer in a queue of ``queue_size``; when it is
    full, new chunks are dropped and counted in :attr:`stats` (their
    ``sequence`` numbers are skipped). Iteration ends after the last chunk
    once the chunk stream or its engine is closed (from any thread); a
    blocked iteration wakes at once then, and on Ctrl-C.

    Parameters
    ----------
    streams : Stream or iterable of Stream
        Each stream is cut separately; chunks of all of them arrive in one
        sequence, in the order they were cut.
    samplerate : int
        8000 to 384000 (default 16000).
    channels : int
        1 or 2 (default 1).
    dtype : str or NumPy dtype
        ``"int16"`` (default) or ``"float32"``.
    frames : int
        Frames per chunk (default 320: 20 ms at 16 kHz).
    queue_size : int
        Chunks that may wait for the consumer (default 64).
    callback : callable, optional
        Called with each :class:`Chunk`; an exception it raises is printed
        and the next chunk is delivered as usual.
    name : str, optional
        The chunk stream's name; generated when not given.
    """

    def __init__(self, engine: Engine, streams: Sequence[Stream], *, samplerate: int, channels: int, dtype: Any,
                 frames: int, queue_size: int, callback: Callable[[Chunk], object] | None,
                 name: str | None) -> None:
        form = self._checked_format(samplerate, channels, dtype)
        chunk_frames = _checks.integer(frames, "frames", 1, _MAX_CHUNK_FRAMES)
        capacity = _checks.integer(queue_size, "queue_size", 1, _MAX_QUEUE_SIZE)
        if callback is not None and not callable(callback):
            raise TypeError(f"callback must be callable, not {type(callback).__name__}")
        super().__init__(engine, streams, name, "chunks", form)
        self.frames = chunk_frames
        self._queue = _Queue(capacity)
        self._callback = callback
        self._dispatcher: threading.Thread | None = None
        self._final_inputs: dict[str, _tessaro.AsrInputStats] | None = None
        self._connect()
        if callback is not None:
            self._dispatcher = threading.Thread(target=self._dispatch, args=(callback,),
                                                name=f"tessaro-{self.name}", daemon=True)
            self._dispatcher.start()
        engine._add_reader(self)

    def _build(self, routes: list[str]) -> None:
        self.engine._call(Backend.build_chunks, self.name, routes, self.samplerate, self.channels,
                          self._sample_format, self.frames, _Cutter(self, routes))

    # ---- consuming

    def __iter__(self) -> ChunkStream:
        self._refuse_with_callback()
        return self

    def __next__(self) -> Chunk:
        chunk = self._queue.take()
        if chunk is None:
            raise StopIteration
        return chunk

    def __aiter__(self) -> ChunkStream:
        self._refuse_with_callback()
        return self

    async def __anext__(self) -> Chunk:
        loop = asyncio.get_running_loop()
        while True:
            changed = loop.create_future()

            def wake(future: asyncio.Future[None] = changed) -> None:
                loop.call_soon_threadsafe(_resolve, future)

            ready, chunk = self._queue.take_or_wait(wake)
            if ready:
                if chunk is None:
                    raise StopAsyncIteration
                return chunk
            await changed

    def _refuse_with_callback(self) -> None:
        if self._callback is not None:
            raise TypeError("a chunk stream with a callback delivers its chunks to the callback only")

    def _dispatch(self, callback: Callable[[Chunk], object]) -> None:
        while (chunk := self._queue.take()) is not None:
            try:
                callback(chunk)
            except Exception:
                print(f"tessaro: the callback of chunk stream {self.name!r} raised:", file=sys.stderr)
                traceback.print_exc()

    # ---- figures and life

    @property
    def stats(self) -> ChunkStreamStats:
        """The chunk stream's figures; kept after close."""
        inputs = self._final_inputs
        if inputs is None:
            inputs = self.engine._call_always(Backend.chunk_stats, self.name)
        by_stream = {route.split("/", 1)[1]: figures for route, figures in inputs.items()}
        with self._queue.condition:
            delivered, dropped, queued = self._queue.delivered, self._queue.dropped, len(self._queue.items)
        dropped += sum(figures.dropped_chunks for figures in inputs.values())
        return ChunkStreamStats(inputs=by_stream, delivered=delivered, dropped=dropped, queued=queued)

    def close(self) -> None:
        """Stop cutting chunks. The chunks already cut are still delivered,
        then iteration ends (a callback stream's thread is waited for unless
        the callback itself closes). A second call does nothing."""
        super().close()

    def _finish(self) -> None:
        if self._final_inputs is None:
            self._final_inputs = self.engine._call_always(Backend.chunk_stats, self.name)
        self._queue.end()
        dispatcher = self._dispatcher
        if dispatcher is not None and dispatcher is not threading.current_thread():
            dispatcher.join()

    def __repr__(self) -> str:
        state = "closed" if self._closed else "open"
        return f"<tessaro.ChunkStream {self.name!r} {self.samplerate} Hz x {self.channels} ({state})>"


class _Cutter:
    """The callable the engine's callback thread calls per chunk: it numbers
    the chunk and offers it to the chunk stream's queue, without ever
    waiting for the consumer.

    The engine's backend keeps it until the engine closes, so it holds the
    chunk stream weakly: through the chunk stream's streams and queued
    chunks it would keep the engine alive, and an engine that its program
    drops unclosed could not be collected and closed."""

    def __init__(self, chunks: ChunkStream, routes: list[str]) -> None:
        self.chunks = weakref.ref(chunks)
        self.positions = {route: position for position, route in enumerate(routes)}  # in chunks.streams
        self.sequences = dict.fromkeys(routes, 0)

    def __call__(self, route: str, frames: int, samples: np.ndarray) -> None:
        chunks = self.chunks()
        if chunks is None:  # collected with its engine, whose finaliser closes the sink
            return
        sequence = self.sequences[route]
        self.sequences[route] = sequence + 1
        chunks._queue.offer(Chunk(samples=samples.reshape(frames, chunks.channels),
                                  stream=chunks.streams[self.positions[route]], sequence=sequence,
                                  frame_offset=sequence * frames, samplerate=chunks.samplerate))


def _resolve(future: asyncio.Future[None]) -> None:
    if not future.done():
        future.set_result(None)
