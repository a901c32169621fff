"""--virtual: the virtual host with demo signals, for trying every command
without audio hardware or a sound server."""

from __future__ import annotations

import contextlib
import os
import shutil
import subprocess
import tempfile
import wave
from collections.abc import Iterator

import numpy as np

from .. import testing

DEMO_MICROPHONE = 7
DEMO_OUTPUT = 1
DEMO_APPLICATION_PID = 4242
_RATE = 48000


def _chirps() -> np.ndarray:
    """Two seconds that loop: a rising tone, then a quieter falling one."""
    t = np.arange(_RATE) / _RATE
    up = 0.4 * np.sin(2 * np.pi * (300 * t + 300 * t * t))
    down = 0.15 * np.sin(2 * np.pi * (900 * t - 300 * t * t))
    fade = np.minimum(1.0, np.minimum(t, t[::-1]) * 20)
    return np.concatenate([up * fade, down * fade]).astype(np.float32)


DEMO_SENTENCE = "the quick brown fox jumps over the lazy dog"


def _spoken(text: str) -> np.ndarray | None:
    """``text`` spoken by espeak-ng at 48 kHz with a second of silence
    after it, or None without espeak-ng."""
    if shutil.which("espeak-ng") is None:
        return None
    with tempfile.TemporaryDirectory() as directory:
        path = os.path.join(directory, "speech.wav")
        subprocess.run(["espeak-ng", "-v", "en-us", "-w", path, text], check=True, capture_output=True)
        with wave.open(path) as speech:
            rate, raw = speech.getframerate(), speech.readframes(speech.getnframes())
    samples = np.frombuffer(raw, dtype="<i2").astype(np.float64) / 32768
    times = np.arange(int(len(samples) * _RATE / rate)) / _RATE
    resampled = np.interp(times, np.arange(len(samples)) / rate, samples)
    return np.concatenate([resampled, np.zeros(_RATE)]).astype(np.float32)


@contextlib.contextmanager
def demo_host(speech: bool = False) -> Iterator[testing.VirtualHost]:
    """The demo machine; with ``speech`` its microphone says a sentence over
    and over (where espeak-ng is installed) instead of chirping."""
    spoken = _spoken(DEMO_SENTENCE) if speech else None
    played = spoken if spoken is not None else _chirps()
    with testing.virtual_host() as host:
        host.set_microphone_access("authorized")
        host.set_screen_capture_allowed(True)
        host.add_microphone(DEMO_MICROPHONE, name="Demo Microphone", default=True, signal=testing.samples(played))
        host.add_display(DEMO_OUTPUT)
        host.add_application(DEMO_APPLICATION_PID, "demo-player", bundle_id="demo-player",
                             signal=testing.sine(440.0, 0.25))
        yield host
