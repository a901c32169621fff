"""tessaro: real-time audio capture and routing.

Open capture streams on an :class:`Engine` (a microphone, the system's
output, chosen applications' audio, or a synthetic ramp), record them into
WAV files with :meth:`Engine.record`, and take them in fixed-size NumPy
chunks with :meth:`Engine.chunks`::

    import tessaro

    with tessaro.Engine() as engine:
        mic = engine.microphone()
        with engine.record("meeting.wav", mic), engine.chunks(mic) as chunks:
            for chunk in chunks:
                print(chunk.sequence, chunk.samples.shape)

:func:`microphones`, :func:`outputs` and :func:`applications` list what can
be captured; :mod:`tessaro.testing` scripts a virtual host for tests. The
backend the API is built on is ``tessaro._tessaro``.
"""

from ._tessaro import AsrInputStats, LatencyStats, PipelineStats, ProcessorStats, StreamStats, WavSinkStats
from .chunks import Chunk, ChunkStream, ChunkStreamStats
from .devices import (Access, Application, Microphone, Output, applications, microphone_access, microphones,
                      outputs, screen_capture_access)
from .engine import MASTER_CHANNELS, MASTER_SAMPLERATE, Engine, Stream
from .recording import Recording

__all__ = [
    "MASTER_CHANNELS",
    "MASTER_SAMPLERATE",
    "Access",
    "Application",
    "AsrInputStats",
    "Chunk",
    "ChunkStream",
    "ChunkStreamStats",
    "Engine",
    "LatencyStats",
    "Microphone",
    "Output",
    "PipelineStats",
    "ProcessorStats",
    "Recording",
    "Stream",
    "StreamStats",
    "WavSinkStats",
    "applications",
    "microphone_access",
    "microphones",
    "outputs",
    "screen_capture_access",
]
