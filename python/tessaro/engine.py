"""The engine: capture streams, and the recordings and chunk streams that
read them."""

from __future__ import annotations

import functools
import itertools
import os
import threading
import weakref
from collections.abc import Callable, Iterable, Sequence
from types import TracebackType
from typing import TYPE_CHECKING, Any, Concatenate, ParamSpec, TypeVar, Union

from . import _checks, _tessaro
from ._backend import Backend
from ._control import ControlThread
from .devices import Application, Microphone, Output, applications, microphones

if TYPE_CHECKING:
    from ._reader import Reader
    from .chunks import Chunk, ChunkStream
    from .recording import Recording

__all__ = ["Engine", "Stream", "MASTER_SAMPLERATE", "MASTER_CHANNELS"]

#: The format every stream is converted to inside the engine.
MASTER_SAMPLERATE = 48000
MASTER_CHANNELS = 2

# Values of the master format per second: what a second of route buffer holds.
_VALUES_PER_SECOND = MASTER_SAMPLERATE * MASTER_CHANNELS
_MAX_BUFFER_SECONDS = 60.0

P = ParamSpec("P")
T = TypeVar("T")

ApplicationChoice = Union[int, str, Application]
StreamChoice = Union["Stream", Iterable["Stream"]]


class Stream:
    """A capture stream of an :class:`Engine`.

    A stream starts capturing when the first recording or chunk stream that
    reads it starts, and runs until its engine closes. Made by
    :meth:`Engine.microphone`, :meth:`Engine.system_audio`,
    :meth:`Engine.application_audio` and :meth:`Engine.synthetic`.

    Attributes
    ----------
    name : str
        The stream's name, unique in its engine.
    kind : str
        "microphone", "system_audio", "application_audio" or "synthetic".
    """

    def __init__(self, engine: Engine, name: str, kind: str) -> None:
        self.engine = engine
        self.name = name
        self.kind = kind
        self._gains = itertools.count(1)
        self.closed = False

    def add_gain(self, gain: float, *, name: str | None = None) -> None:
        """Multiply the stream's samples by ``gain`` (after the gains added
        before), for every reader of the stream.

        Parameters
        ----------
        gain : float
            A finite factor, 0 or more.
        name : str, optional
            The processor's name in :attr:`stats`; generated when not given.
        """
        gain = _checks.real(gain, "gain", 0.0)
        processor = _checks.name(name) if name is not None else f"gain-{next(self._gains)}"
        self.engine._call(Backend.add_gain, self.name, processor, gain)

    @property
    def stats(self) -> _tessaro.StreamStats:
        """The stream's live figures: its pipeline (buffer size, values
        dropped because a route buffer was full, callback time and latency)
        and each gain processor's.

        A route whose reader has closed keeps filling, so ``dropped_frames``
        also counts values that nobody was reading; each reader's own
        losses are in its own ``stats``."""
        return self.engine.stats[self.name]

    def close(self) -> None:
        """Close every recording and chunk stream that reads this stream and
        refuse new ones. The capture itself stops when the engine closes."""
        self.closed = True
        for reader in self.engine._readers_of(self):
            reader.close()

    def __repr__(self) -> str:
        return f"<tessaro.Stream {self.name!r} ({self.kind})>"


class Engine:
    """The capture engine: open streams on it, then record them or take them
    in chunks.

    Parameters
    ----------
    buffer : float, optional
        Seconds of audio that each reader's buffer holds before a reader that
        is held up starts losing audio (default: about 43 ms). Costs
        ``buffer × 384 000`` bytes per reader and stream (48 kHz stereo
        float32).
    chunk_queue : int, optional
        Chunks that each chunk stream holds for Python while Python is busy
        (another thread holding the interpreter lock, say a recogniser
        decoding), before its ``queue_size`` queue takes them (default 32).
        Costs up to a chunk's size per chunk.

    Notes
    -----
    Use it as a context manager, or call :meth:`close`: closing finishes
    every recording (the WAV files stay valid), ends every chunk stream and
    stops the capture. The engine may be used from any thread; its calls
    run one at a time.

    Examples
    --------
    >>> with tessaro.Engine() as engine:                         # doctest: +SKIP
    ...     mic = engine.microphone()
    ...     with engine.record("out.wav", mic):
    ...         time.sleep(5)
    """

    def __init__(self, *, buffer: float | None = None, chunk_queue: int | None = None) -> None:
        options: dict[str, int] = {}
        if buffer is not None:
            seconds = _checks.real(buffer, "buffer", 0.001, _MAX_BUFFER_SECONDS)
            options["ring_capacity"] = max(1024, int(seconds * _VALUES_PER_SECOND))
        if chunk_queue is not None:
            options["chunk_queue_capacity"] = _checks.integer(chunk_queue, "chunk_queue", 1, 65536)
        self._control = ControlThread("tessaro-engine")
        try:
            self._backend: Backend = self._control.call(functools.partial(Backend, options))
        except BaseException:
            self._control.stop()
            raise
        self._lock = threading.Lock()
        self._names: set[str] = set()
        self._counters: dict[str, itertools.count[int]] = {}
        self._readers: list[Reader] = []
        self._closed = False
        self._finalizer = weakref.finalize(self, _release, self._control, self._backend, [])

    # ---- streams

    def microphone(self, device: int | str | Microphone | None = None, *, voice_processing: bool = True,
                   name: str | None = None) -> Stream:
        """Open a microphone stream.

        Parameters
        ----------
        device : int, str or Microphone, optional
            The device: its id, its name, or an item of
            :func:`tessaro.microphones`. Default: the system's default input,
            with voice processing.
        voice_processing : bool
            Without a ``device``: use the system's voice-processing input
            (echo cancellation where the system offers it). Ignored with a
            device.
        name : str, optional
            The stream's name; generated when not given.
        """
        if not isinstance(voice_processing, bool):
            raise TypeError(f"voice_processing must be a bool, not {type(voice_processing).__name__}")
        config: dict[str, Any] = {"vpio_enabled": voice_processing if device is None else False}
        if device is not None:
            config["device_id"] = _microphone_id(device)
        return self._open(name, "microphone", config)

    def system_audio(self, output: int | Output | None = None, *, name: str | None = None) -> Stream:
        """Open a stream of everything the system plays, except this
        process's own sound.

        Parameters
        ----------
        output : int or Output, optional
            Which output (see :func:`tessaro.outputs`); default the first.
        name : str, optional
            The stream's name; generated when not given.
        """
        config: dict[str, Any] = {}
        if output is not None:
            config["display_id"] = _output_id(output)
        return self._open(name, "system_audio", config)

    def application_audio(self, *applications: ApplicationChoice, output: int | Output | None = None,
                          name: str | None = None) -> Stream:
        """Open a stream of chosen applications' audio, mixed.

        Parameters
        ----------
        *applications : int, str or Application
            Process ids, application names (every running process of that
            name), or items of :func:`tessaro.applications`. At least one.
        output : int or Output, optional
            As for :meth:`system_audio`.
        name : str, optional
            The stream's name; generated when not given.
        """
        if not applications:
            raise TypeError("application_audio() needs at least one application")
        config: dict[str, Any] = {"pids": _application_pids(applications)}
        if output is not None:
            config["display_id"] = _output_id(output)
        return self._open(name, "application_audio", config)

    def synthetic(self, *, frames_per_callback: int = 160, callback_count: int = 4, start: float = 0.0,
                  step: float = 1.0, interval: float = 0.0, start_delay: float = 0.0,
                  name: str | None = None) -> Stream:
        """Open a synthetic stream: a ramp of ``callback_count`` buffers of
        ``frames_per_callback`` frames, ``start``, ``start + step``, ...
        (the same value on both channels), one buffer every ``interval``
        seconds after ``start_delay`` seconds. For tests and examples."""
        config = {
            "frames_per_callback": _checks.integer(frames_per_callback, "frames_per_callback", 1, 1 << 20),
            "callback_count": _checks.integer(callback_count, "callback_count", 0, (1 << 63) - 1),
            "start_value": _checks.real(start, "start", -3.4e38, 3.4e38),
            "step_value": _checks.real(step, "step", -3.4e38, 3.4e38),
            "interval_ms": round(_checks.real(interval, "interval", 0.0, 86400.0) * 1000),
            "start_delay_ms": round(_checks.real(start_delay, "start_delay", 0.0, 86400.0) * 1000),
        }
        return self._open(name, "synthetic", config)

    # ---- readers

    def record(self, path: str | os.PathLike[str], streams: StreamChoice, *, samplerate: int = MASTER_SAMPLERATE,
               channels: int = MASTER_CHANNELS, dtype: Any = "float32", gain: float = 1.0,
               name: str | None = None) -> Recording:
        """Record streams, mixed, into a WAV file; see :class:`Recording`."""
        from .recording import Recording
        return Recording(self, path, _streams(streams), samplerate=samplerate, channels=channels,
                                dtype=dtype, gain=gain, name=name)

    def chunks(self, streams: StreamChoice, *, samplerate: int = 16000, channels: int = 1, dtype: Any = "int16",
               frames: int = 320, queue_size: int = 64, callback: Callable[[Chunk], object] | None = None,
               name: str | None = None) -> ChunkStream:
        """Take streams in fixed-size chunks; see :class:`ChunkStream`."""
        from .chunks import ChunkStream
        return ChunkStream(self, _streams(streams), samplerate=samplerate, channels=channels, dtype=dtype,
                                  frames=frames, queue_size=queue_size, callback=callback, name=name)

    # ---- figures and life

    @property
    def stats(self) -> dict[str, _tessaro.StreamStats]:
        """Every stream's live figures, by stream name (also after close)."""
        return self._call_always(Backend.stream_stats)

    @property
    def closed(self) -> bool:
        return self._closed

    def close(self) -> None:
        """Finish every recording and chunk stream, then stop the capture.
        A second call does nothing.

        Raises
        ------
        TimeoutError
            When a source did not stop within its deadline (it is stopped
            later, in the background).
        RuntimeError
            When closing a reader or a source failed; everything is closed
            all the same.
        """
        with self._lock:
            if self._closed:
                return
            self._closed = True
            readers = list(self._readers)
        try:
            self._call_always(Backend.close, [reader.name for reader in readers])
        finally:
            for reader in readers:
                reader._engine_closed()

    def __enter__(self) -> Engine:
        return self

    def __exit__(self, kind: type[BaseException] | None, error: BaseException | None,
                 traceback: TracebackType | None) -> None:
        self.close()

    def __repr__(self) -> str:
        return f"<tessaro.Engine {'closed' if self._closed else 'open'}>"

    # ---- for the readers

    def _call(self, function: Callable[Concatenate[Backend, P], T], *args: P.args, **kwargs: P.kwargs) -> T:
        """Run a backend call on the control thread; refuse after close."""
        if self._closed:
            raise RuntimeError("audio engine backend is closed")
        return self._call_always(function, *args, **kwargs)

    def _call_always(self, function: Callable[Concatenate[Backend, P], T], *args: P.args, **kwargs: P.kwargs) -> T:
        return self._control.call(functools.partial(function, self._backend, *args, **kwargs))

    def _name(self, given: str | None, kind: str) -> str:
        with self._lock:
            if given is not None:
                chosen = _checks.name(given)
                if chosen in self._names:
                    raise ValueError(f"the name {chosen!r} is already used in this engine")
            else:
                counter = self._counters.setdefault(kind, itertools.count(1))
                chosen = next(f"{kind}-{n}" for n in counter if f"{kind}-{n}" not in self._names)
            self._names.add(chosen)
            return chosen

    def _forget_name(self, name: str) -> None:
        with self._lock:
            self._names.discard(name)

    def _open(self, name: str | None, kind: str, config: dict[str, Any]) -> Stream:
        chosen = self._name(name, kind.replace("_", "-"))
        try:
            self._call(Backend.create_stream, chosen, kind, config)
        except BaseException:
            self._forget_name(chosen)
            raise
        return Stream(self, chosen, kind)

    def _add_reader(self, reader: Reader) -> None:
        with self._lock:
            self._readers.append(reader)

    def _remove_reader(self, reader: Reader) -> None:
        with self._lock:
            if reader in self._readers:
                self._readers.remove(reader)

    def _readers_of(self, stream: Stream) -> list[Reader]:
        with self._lock:
            return [reader for reader in self._readers if stream in reader.streams]

    def _check_streams(self, streams: Sequence[Stream]) -> None:
        for stream in streams:
            if stream.engine is not self:
                raise ValueError(f"stream {stream.name!r} belongs to another engine")
            if stream.closed:
                raise ValueError(f"stream {stream.name!r} is closed")


def _release(control: ControlThread, backend: Backend, _: list[object]) -> None:
    """Close an engine that nobody closed, and end its control thread; runs
    when the engine is collected or at interpreter exit."""
    try:
        control.call(functools.partial(backend.close, list(backend.sinks)))
    except (RuntimeError, TimeoutError):
        pass
    finally:
        control.call(backend.release)
        control.stop()


def _streams(streams: StreamChoice) -> list[Stream]:
    chosen = [streams] if isinstance(streams, Stream) else list(streams)
    if not chosen:
        raise ValueError("streams must name at least one stream")
    for stream in chosen:
        if not isinstance(stream, Stream):
            raise TypeError(f"streams must be Stream objects, not {type(stream).__name__}")
    if len({stream.name for stream in chosen}) != len(chosen):
        raise ValueError("streams must not name a stream twice")
    return chosen


def _microphone_id(device: int | str | Microphone) -> int:
    if isinstance(device, Microphone):
        return device.id
    if isinstance(device, str):
        found = [mic.id for mic in microphones() if mic.name.casefold() == device.casefold()]
        if not found:
            raise ValueError(f"no microphone named {device!r}; see tessaro.microphones()")
        return found[0]
    return _checks.integer(device, "device", 0, 0xFFFFFFFF)


def _output_id(output: int | Output) -> int:
    if isinstance(output, Output):
        return output.id
    return _checks.integer(output, "output", 0, 0xFFFFFFFF)


def _application_pids(chosen: Iterable[ApplicationChoice]) -> list[int]:
    pids: list[int] = []
    running: list[Application] | None = None
    for application in chosen:
        if isinstance(application, Application):
            pids.append(application.pid)
        elif isinstance(application, str):
            running = applications() if running is None else running
            key = application.casefold()
            found = [app.pid for app in running if key in (app.name.casefold(), app.bundle_id.casefold())]
            if not found:
                raise ValueError(f"no running application named {application!r}; see tessaro.applications()")
            pids.extend(found)
        else:
            pids.append(_checks.integer(application, "application pid", 1, 0xFFFFFFFF))
    return list(dict.fromkeys(pids))
