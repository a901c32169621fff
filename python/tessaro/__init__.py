"""tessaro: real-time audio capture and routing.

The engine lives in the extension module ``tessaro._tessaro``: create an
``_AudioEngineBackend``, open streams on it, route them, and build WAV or ASR
sinks on the routes.
"""

__all__: list[str] = []
