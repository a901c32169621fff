"""An engine's backend objects and the calls made on them, all on the
engine's control thread (see ``_control``)."""

from __future__ import annotations

from collections.abc import Callable
from typing import Any

from . import _tessaro


class Backend:
    """The backend engine and its sinks, keyed by the public objects' names.
    Only the control thread touches an instance."""

    def __init__(self, options: dict[str, int]) -> None:
        self.engine = _tessaro._AudioEngineBackend(**options)
        self.sinks: dict[str, _tessaro._WavSinkBackend | _tessaro._AsrSinkBackend] = {}

    def create_stream(self, name: str, kind: str, config: dict[str, Any]) -> None:
        self.engine.create_stream(name, kind, config)

    def add_gain(self, stream: str, processor: str, gain: float) -> None:
        self.engine.add_processor(stream, processor, "gain", {"gain": gain})

    def route(self, route: str, stream: str) -> None:
        self.engine.route(route, stream)

    def build_recording(self, name: str, routes: list[str], fd: int, samplerate: int, channels: int,
                        sample_format: str, gain: float) -> None:
        self.sinks[name] = _tessaro._create_wav_sink_with_config(
            self.engine, name, routes, fd, samplerate, channels, sample_format, gain)

    def build_chunks(self, name: str, routes: list[str], samplerate: int, channels: int, sample_format: str,
                     frames: int, callback: Callable[[str, int, Any], None]) -> None:
        self.sinks[name] = _tessaro._create_asr_sink(
            self.engine, name, routes, samplerate, channels, sample_format, frames, callback)

    def close_sink(self, name: str) -> None:
        sink = self.sinks.get(name)
        if sink is not None:
            sink.close(self.engine)

    def recording_stats(self, name: str) -> _tessaro.WavSinkStats:
        sink = self.sinks[name]
        assert isinstance(sink, _tessaro._WavSinkBackend)
        return sink.stats()

    def chunk_stats(self, name: str) -> dict[str, _tessaro.AsrInputStats]:
        sink = self.sinks[name]
        assert isinstance(sink, _tessaro._AsrSinkBackend)
        return sink.stats()

    def stream_stats(self) -> dict[str, _tessaro.StreamStats]:
        return self.engine.get_stats()

    def close(self, sink_names: list[str]) -> None:
        """Close the named sinks, then the engine; the first error is raised
        once everything has been closed."""
        errors: list[BaseException] = []
        for name in sink_names:
            try:
                self.close_sink(name)
            except RuntimeError as error:
                errors.append(error)
        try:
            self.engine.close()
        except (RuntimeError, TimeoutError) as error:
            errors.append(error)
        if errors:
            raise errors[0]

    def release(self) -> None:
        """Drop the backend objects; runs last, on the control thread."""
        self.sinks.clear()
        del self.engine
