"""The private sound servers of script/sound_server.py, on each kind it can start."""

import importlib.machinery
import os
import pathlib
import time
import types

import numpy as np
import pytest

_loader = importlib.machinery.SourceFileLoader(
    "sound_server", str(pathlib.Path(__file__).resolve().parents[2] / "script" / "sound_server.py"))
sound_server = types.ModuleType(_loader.name)
_loader.exec_module(sound_server)

KINDS = [pytest.param(kind, marks=pytest.mark.skipif(bool(sound_server.available(kind)),
                                                     reason=sound_server.available(kind) or ""))
         for kind in sound_server.KINDS]


@pytest.fixture(params=KINDS)
def server(request):
    with sound_server.start(request.param) as server:
        yield server


def wait_for(predicate, what, timeout=10.0):
    deadline = time.monotonic() + timeout
    while not predicate():
        assert time.monotonic() < deadline, f"timed out waiting for {what}"
        time.sleep(0.01)


def position(recorded, signal):
    """Where signal appears bit for bit in recorded, or None."""
    recorded, signal = recorded.view("<u4"), signal.view("<u4")
    for start in np.flatnonzero(recorded == signal[0]):
        if np.array_equal(recorded[start:start + len(signal)], signal):
            return int(start)
    return None


def test_stop_ends_every_process_and_removes_the_directory(server):
    player = server.play(np.zeros(48000, np.float32), name="tessaro-test-stop", keep_open=True)
    recording = server.record()
    pids = server.pids + [player.pid, recording.pid]
    assert all(map(sound_server.process_alive, pids))
    server.stop()
    assert not any(map(sound_server.process_alive, pids))
    assert not os.path.exists(server.directory)
    server.stop()


def test_refuses_a_directory_where_a_server_listens(server):
    with pytest.raises(sound_server.ServerError, match="already listens"):
        sound_server.start(server.kind, server.directory)
    assert server.pactl("info")


@pytest.mark.parametrize("through", ["feed", "fifo"])
def test_feed_plays_the_samples_exactly(server, through):
    signal = np.random.default_rng(7).uniform(-0.9, 0.9, 24000).astype("<f4")
    recording = server.record(sound_server.SOURCE)
    assert recording.wait_frames(1), (f"no silence from the feed source (parec status {recording.process.poll()}):\n"
                                      + server.pactl("list", "source-outputs"))
    if through == "feed":
        server.feed(signal)
        time.sleep(0.1)
    else:
        with open(server.env["TESSARO_TEST_FEED"], "wb", buffering=0) as fifo:
            fifo.write(signal.tobytes())
        wait_for(lambda: position(recording.samples(), signal) is not None, "the fed samples")
    recorded = recording.stop()
    assert position(recorded, signal) is not None
    assert np.count_nonzero(recorded) == len(signal)


def test_a_players_pid_is_among_the_clients(server):
    player = server.play(np.zeros(4800, np.float32), name="tessaro-test-pid", keep_open=True)

    def listed():
        return any(client["properties"].get("application.process.id") == str(player.pid)
                   and client["properties"].get("application.name") == "tessaro-test-pid"
                   for client in server.clients())

    wait_for(listed, "the player among the clients")
