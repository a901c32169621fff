"""--virtual: the virtual host with demo signals, for trying every command
without audio hardware or a sound server."""

from __future__ import annotations

import contextlib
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


@contextlib.contextmanager
def demo_host() -> Iterator[testing.VirtualHost]:
    with testing.virtual_host() as host:
        host.set_microphone_access("authorized")
        host.set_screen_capture_allowed(True)
        host.add_microphone(DEMO_MICROPHONE, name="Demo Microphone", default=True, signal=testing.samples(_chirps()))
        host.add_display(DEMO_OUTPUT)
        host.add_application(DEMO_APPLICATION_PID, "demo-player", bundle_id="demo-player",
                             signal=testing.sine(440.0, 0.25))
        yield host
