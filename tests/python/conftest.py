"""Shared fixtures for the Python tests.

By default the tests import the developer build (build/dev/python); set
TESSARO_USE_INSTALLED=1 to test the installed package instead.
"""

import os
import pathlib
import sys
import time

import numpy as np
import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
BUILD_PYTHON = pathlib.Path(os.environ.get("TESSARO_BUILD_PYTHON", ROOT / "build" / "dev" / "python"))

if not os.environ.get("TESSARO_USE_INSTALLED"):
    sys.path.insert(0, str(BUILD_PYTHON))

import tessaro._tessaro as tessaro  # noqa: E402


def subprocess_env(host="virtual"):
    """Environment under which a child Python imports the same tessaro and
    captures from `host` (the children of these tests script the virtual
    host unless told otherwise)."""
    env = dict(os.environ)
    env["TESSARO_HOST"] = host
    if not os.environ.get("TESSARO_USE_INSTALLED"):
        env["PYTHONPATH"] = os.pathsep.join(filter(None, [str(BUILD_PYTHON), env.get("PYTHONPATH")]))
    return env


def wait_for(predicate, timeout=10.0, what="condition"):
    """Polls until predicate() is true; generous bound, never a timing assertion."""
    deadline = time.monotonic() + timeout
    while not predicate():
        if time.monotonic() > deadline:
            pytest.fail(f"timed out waiting for {what}")
        time.sleep(0.005)


@pytest.fixture
def engine():
    backend = tessaro._AudioEngineBackend()
    yield backend
    backend.close()


@pytest.fixture
def wav_fd(tmp_path):
    path = tmp_path / "out.wav"
    fd = os.open(path, os.O_RDWR | os.O_CREAT | os.O_TRUNC, 0o644)
    yield fd, path
    os.close(fd)


def ramp_stream(engine, stream_id="s", route_id="r", **config):
    """A synthetic stream with one route; small steps keep samples within ±1."""
    settings = {"frames_per_callback": 160, "callback_count": 4, "start_value": 0.0, "step_value": 0.001}
    settings.update(config)
    engine.create_stream(stream_id, "synthetic", settings)
    engine.route(route_id, stream_id)
    return settings


def ramp_values(count, start=0.0, step=0.001):
    """The synthetic ramp as the source builds it: float32 additions."""
    values = np.empty(count, dtype=np.float32)
    value = np.float32(start)
    for i in range(count):
        values[i] = value
        value = np.float32(value + np.float32(step))
    return values


def pytest_collection_modifyitems(config, items):
    # Servers and players started under the AddressSanitizer job would
    # inherit its preloaded runtime and leak checks: they run in the other
    # jobs only.
    if "asan" not in os.environ.get("LD_PRELOAD", ""):
        return
    skip = pytest.mark.skip(reason="sound servers do not run under the preloaded AddressSanitizer runtime")
    for item in items:
        if item.fspath.basename.startswith("test_sound_server"):
            item.add_marker(skip)


def record_until_signal(arguments, signum, seconds, host="sound_server"):
    """Runs `tessaro record ARGUMENTS`, sends `signum` `seconds` after the
    recording started (its first progress line), and returns (exit status,
    what it printed on standard error after that line)."""
    import subprocess
    process = subprocess.Popen([sys.executable, "-m", "tessaro", "record", *map(str, arguments)],
                               stderr=subprocess.PIPE, text=True, env=subprocess_env(host=host))
    try:
        first_line = process.stderr.readline()
        assert first_line.startswith("00:"), first_line
        time.sleep(seconds)
        process.send_signal(signum)
        rest = process.communicate(timeout=30)[1]
    finally:
        if process.poll() is None:
            process.kill()
            process.wait()
    return process.returncode, rest
