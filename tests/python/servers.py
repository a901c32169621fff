"""Private sound servers for the tests (script/sound_server.py), and the
signal measurements the real-capture tests share."""

import contextlib
import importlib.machinery
import os
import types

import numpy as np
import pytest

from conftest import ROOT

_loader = importlib.machinery.SourceFileLoader("sound_server", str(ROOT / "script" / "sound_server.py"))
sound_server = types.ModuleType(_loader.name)
_loader.exec_module(sound_server)

RATE = 48000


@contextlib.contextmanager
def private_server(kind):
    """A private server of `kind` ("pulseaudio" or "pipewire") that this
    process talks to for the block; skips the test when it cannot run."""
    why = sound_server.available(kind)
    if why:
        pytest.skip(why)
    saved = dict(os.environ)
    with sound_server.start(kind) as server:
        os.environ.update(server.env)
        try:
            yield server
        finally:
            os.environ.clear()
            os.environ.update(saved)


def tone(frequency, amplitude, seconds, rate=RATE):
    t = np.arange(int(seconds * rate)) / rate
    return (amplitude * np.sin(2 * np.pi * frequency * t)).astype(np.float32)


def level_db(samples, frequency, rate=RATE):
    """Amplitude of one frequency in dB full scale (Hann-windowed DFT)."""
    window = np.hanning(len(samples))
    bins = np.fft.rfft(samples * window)
    k = int(round(frequency * len(samples) / rate))
    amplitude = 2 * np.max(np.abs(bins[k - 1:k + 2])) / window.sum()
    return 20 * np.log10(amplitude + 1e-12)
