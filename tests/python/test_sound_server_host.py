"""Real capture through the sound-server host, against private PulseAudio and
PipeWire servers that script/sound_server.py starts and always stops, with
player processes playing known signals."""

import contextlib
import os
import signal
import subprocess
import sys
import textwrap
import time

import numpy as np
import pytest

import tessaro._tessaro as tessaro
from conftest import wait_for

from servers import RATE, level_db, private_server, sound_server, tone


@pytest.fixture(scope="module", params=sound_server.KINDS)
def server(request):
    with private_server(request.param) as running:
        yield running


def absent(samples, frequency, wanted_db):
    """True when a tone is at least 90 dB below the wanted level, or stands no
    higher than the capture's own noise around it (a brief dropout spreads
    broadband energy that is no other application's audio)."""
    level = level_db(samples, frequency)
    if level <= wanted_db - 90:
        return True
    window = np.hanning(len(samples))
    spectrum = 20 * np.log10(2 * np.abs(np.fft.rfft(samples * window)) / window.sum() + 1e-12)
    k = int(round(frequency * len(samples) / RATE))
    floor = np.median(np.concatenate([spectrum[k - 60:k - 10], spectrum[k + 10:k + 60]]))
    return level <= floor + 10


@contextlib.contextmanager
def capture(kind, config, seconds=None):
    """Captures one native stream into 48 kHz stereo f32 chunks; yields the
    list of chunks, which fills until the block ends."""
    engine = tessaro._AudioEngineBackend()
    chunks = []
    sink = None
    try:
        engine.create_stream("s", kind, config)
        engine.route("r", "s")
        sink = tessaro._create_asr_sink(engine, "asr", ["r"], RATE, 2, "f32", 480,
                                        lambda route, frames, samples: chunks.append(samples.copy()))
        yield chunks
    finally:
        if sink is not None:
            sink.close(engine)
        engine.close()


def stereo(chunks):
    return np.concatenate(chunks).reshape(-1, 2) if chunks else np.zeros((0, 2), np.float32)


def first_sound(chunks):
    """Frame of the capture's first sound, or None. A new monitor hears the
    players only after a start-up, which a loaded machine stretches past
    half a second; the capture is silence until then."""
    loud = np.flatnonzero(np.abs(stereo(chunks)[:, 0]) > 1e-3)
    return int(loud[0]) if loud.size else None


def steady(chunks, skip_seconds=0.4):
    """Left channel from a while after the first sound, where every player
    plays."""
    return stereo(chunks)[first_sound(chunks) + int(skip_seconds * RATE):, 0]


def wait_seconds_of(chunks, seconds):
    wait_for(lambda: len(chunks) * 480 >= seconds * RATE, timeout=10 + seconds, what=f"{seconds} s of capture")


def wait_seconds_of_sound(chunks, seconds):
    def enough():
        first = first_sound(chunks)
        return first is not None and len(chunks) * 480 - first >= seconds * RATE
    wait_for(enough, timeout=10 + seconds, what=f"{seconds} s of sound")


# ---- Listings and permissions


def test_listings_show_the_server(server):
    player = server.play(tone(440, 0.1, 20), name="listed-player")
    wait_for(lambda: any(a["pid"] == player.pid for a in tessaro.list_applications()), what="the player listed")
    applications = tessaro.list_applications()
    assert {"pid": player.pid, "name": "listed-player"}.items() <= next(
        a for a in applications if a["pid"] == player.pid).items()
    assert [a["is_default"] for a in applications].count(True) == 1

    assert tessaro.list_microphones() == [{"id": tessaro.list_microphones()[0]["id"], "name": "Tessaro Feed",
                                           "is_default": True}]
    displays = tessaro.list_displays()
    assert len(displays) == 2
    assert [d["is_default"] for d in displays] == [True, False]
    assert all(d["width"] == 0 and d["height"] == 0 for d in displays)
    assert tessaro.microphone_access() == "authorized"
    assert tessaro.screen_capture_access() is True
    player.kill()
    player.wait()


# ---- The microphone: what was fed comes back sample for sample


@pytest.mark.parametrize("by_device", [False, True], ids=["voice processing", "chosen device"])
def test_the_microphone_returns_what_was_fed(server, by_device):
    rng = np.random.default_rng(7)
    fed = rng.uniform(-0.5, 0.5, RATE // 2).astype(np.float32)
    config = {}
    if by_device:
        config = {"device_id": tessaro.list_microphones()[0]["id"], "vpio_enabled": False}
    with capture("microphone", config) as chunks:
        wait_seconds_of(chunks, 0.2)
        server.feed(fed)
        time.sleep(0.3)
    captured = stereo(chunks)
    # A 48 kHz mono source reaches the master format by copying mono to
    # both channels: nothing else may change a sample.
    assert np.array_equal(captured[:, 0], captured[:, 1])
    left = captured[:, 0]
    start = int(np.flatnonzero(left == fed[0])[0]) if np.any(left == fed[0]) else -1
    assert start >= 0, "the first fed sample never arrived"
    assert np.array_equal(left[start:start + len(fed)], fed)


# ---- Application and system audio


def test_application_audio_holds_the_chosen_players_at_their_levels(server):
    a = server.play(tone(440, 0.5, 20), name="player-a")
    b = server.play(tone(1000, 0.25, 20), name="player-b")
    c = server.play(tone(1500, 0.1, 20), name="player-c")
    try:
        wait_for(lambda: {a.pid, b.pid, c.pid} <= {x["pid"] for x in tessaro.list_applications()},
                 what="the players listed")
        with capture("application_audio", {"pids": [a.pid]}) as only_a:
            wait_seconds_of_sound(only_a, 1.4)
        with capture("application_audio", {"pids": [a.pid, b.pid]}) as a_and_b:
            wait_seconds_of_sound(a_and_b, 1.4)
    finally:
        for player in (a, b, c):
            player.kill()
            player.wait()
    one = steady(only_a)
    assert level_db(one, 440) == pytest.approx(20 * np.log10(0.5), abs=1.0)
    assert absent(one, 1000, level_db(one, 440))
    assert absent(one, 1500, level_db(one, 440))
    two = steady(a_and_b)
    assert level_db(two, 440) == pytest.approx(20 * np.log10(0.5), abs=1.0)
    assert level_db(two, 1000) == pytest.approx(20 * np.log10(0.25), abs=1.0)
    assert absent(two, 1500, level_db(two, 440))


PLAYER_OF_TWO_STREAMS = textwrap.dedent("""
    # One process, two playback streams: the second opens when a line
    # arrives on standard input.
    import ctypes, sys, numpy as np
    simple = ctypes.CDLL("libpulse-simple.so.0")
    class Spec(ctypes.Structure):
        _fields_ = [("format", ctypes.c_int), ("rate", ctypes.c_uint32), ("channels", ctypes.c_uint8)]
    spec = Spec(5, 48000, 1)  # float32le, 48 kHz, mono
    simple.pa_simple_new.restype = ctypes.c_void_p
    def open_stream(name):
        error = ctypes.c_int()
        stream = simple.pa_simple_new(None, b"two-streams", 1, None, name, ctypes.byref(spec), None, None,
                                      ctypes.byref(error))
        assert stream, error.value
        return ctypes.c_void_p(stream)
    def play(stream, samples):
        data = samples.astype(np.float32).tobytes()
        simple.pa_simple_write(stream, data, ctypes.c_size_t(len(data)), None)
    first = open_stream(b"first")
    play(first, np.zeros(4800))
    print("ready", flush=True)
    sys.stdin.readline()
    second = open_stream(b"second")
    t = np.arange(48000 * 20) / 48000
    play(second, 0.5 * np.sin(2 * np.pi * 660 * t))
""")


def test_application_audio_follows_a_stream_opened_after_the_start(server):
    player = subprocess.Popen([sys.executable, "-c", PLAYER_OF_TWO_STREAMS], stdin=subprocess.PIPE,
                              stdout=subprocess.PIPE, text=True, env={**os.environ})
    try:
        assert player.stdout.readline().strip() == "ready"
        wait_for(lambda: any(x["pid"] == player.pid for x in tessaro.list_applications()), what="the player listed")
        with capture("application_audio", {"pids": [player.pid]}) as chunks:
            wait_seconds_of(chunks, 0.3)
            before = len(chunks)
            player.stdin.write("open\n")
            player.stdin.flush()
            wait_seconds_of(chunks, 0.3 + 1.5)
    finally:
        player.kill()
        player.wait()
    after = stereo(chunks[before:])[int(0.6 * RATE):, 0]
    assert level_db(after, 660) == pytest.approx(20 * np.log10(0.5), abs=1.0)


def test_system_audio_holds_every_player(server):
    a = server.play(tone(440, 0.5, 20), name="player-a")
    b = server.play(tone(1000, 0.25, 20), name="player-b")
    try:
        wait_for(lambda: {a.pid, b.pid} <= {x["pid"] for x in tessaro.list_applications()}, what="the players")
        with capture("system_audio", {}) as chunks:
            wait_seconds_of_sound(chunks, 1.4)
    finally:
        for player in (a, b):
            player.kill()
            player.wait()
    mixed = steady(chunks)
    assert level_db(mixed, 440) == pytest.approx(20 * np.log10(0.5), abs=1.5)
    assert level_db(mixed, 1000) == pytest.approx(20 * np.log10(0.25), abs=1.5)


def test_a_captured_application_that_exits_leaves_silence(server):
    player = server.play(tone(440, 0.5, 20), name="leaving")
    wait_for(lambda: any(x["pid"] == player.pid for x in tessaro.list_applications()), what="the player")
    with capture("application_audio", {"pids": [player.pid]}) as chunks:
        wait_seconds_of(chunks, 0.8)
        player.kill()
        player.wait()
        gone = len(chunks)
        wait_seconds_of(chunks, 0.8 + 1.0)
    after = stereo(chunks[gone:])[int(0.5 * RATE):]
    assert len(after) > 0
    assert not np.any(after)


def test_a_removed_microphone_ends_delivery_and_close_still_works(server):
    # A source of its own to remove: the server's fed source stays for the
    # tests that follow.
    before = {mic["id"] for mic in tessaro.list_microphones()}
    module = server.pactl("load-module", "module-remap-source", "source_name=tessaro_removable",
                          f"master={sound_server.SINK}.monitor").strip()
    wait_for(lambda: len(tessaro.list_microphones()) > len(before), what="the removable source listed")
    device = next(mic["id"] for mic in tessaro.list_microphones() if mic["id"] not in before)
    engine = tessaro._AudioEngineBackend()
    chunks = []
    engine.create_stream("mic", "microphone", {"device_id": device, "vpio_enabled": False})
    engine.route("r", "mic")
    sink = tessaro._create_asr_sink(engine, "asr", ["r"], RATE, 2, "f32", 480, lambda *a: chunks.append(1))
    try:
        wait_seconds_of(chunks, 0.3)
        server.pactl("unload-module", module)
        time.sleep(0.5)
        settled = len(chunks)
        time.sleep(0.5)
        assert len(chunks) == settled
    finally:
        started = time.monotonic()
        sink.close(engine)
        engine.close()
        assert time.monotonic() - started < 5


def test_a_listing_while_the_server_does_not_answer_gives_up(server):
    tessaro.list_displays()  # the host's connection is made
    for pid in server.pids:
        os.kill(pid, signal.SIGSTOP)
    try:
        started = time.monotonic()
        with pytest.raises(RuntimeError, match="^driver error: "):
            tessaro.list_displays()
        assert time.monotonic() - started < 15
    finally:
        for pid in server.pids:
            os.kill(pid, signal.SIGCONT)
    wait_for(lambda: len(tessaro.list_displays()) == 2, what="the server answering again")
