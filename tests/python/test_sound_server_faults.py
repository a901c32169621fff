"""Faults of the sound server itself, each against a server of its own (kept
apart from the servers of test_sound_server_host, which live per module)."""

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
from conftest import subprocess_env, wait_for
from test_sound_server_host import (RATE, capture, level_db, private_server, sound_server, steady, tone, wait_seconds_of,
                                     wait_seconds_of_sound)


@pytest.mark.parametrize("kind", sound_server.KINDS)
def test_a_server_that_dies_during_capture(kind, capfd):
    with private_server(kind) as server:
        player = server.play(tone(440, 0.5, 30), name="player")
        wait_for(lambda: any(x["pid"] == player.pid for x in tessaro.list_applications()), what="the player")
        engine = tessaro._AudioEngineBackend()
        sink = None
        try:
            chunks = []
            engine.create_stream("app", "application_audio", {"pids": [player.pid]})
            engine.route("r", "app")
            sink = tessaro._create_asr_sink(engine, "asr", ["r"], RATE, 2, "f32", 480, lambda *a: chunks.append(1))
            wait_seconds_of(chunks, 0.3)
            for pid in server.pids:
                with contextlib.suppress(ProcessLookupError):
                    os.kill(pid, signal.SIGKILL)
            # The stream may learn of the death from the server's last words
            # (its stream killed) or from the connection dropping; either way
            # it reports an error. Output is gathered: a line may come in parts.
            printed = []
            wait_for(lambda: printed.append(capfd.readouterr().err) or "SCStream error: " in "".join(printed),
                     what="the stream error")
            started = time.monotonic()
            sink.close(engine)
            engine.close()
            assert time.monotonic() - started < 3
        finally:
            if sink is not None:
                sink.close_no_restore()
            engine.close()
        server.stop()
    with private_server(kind) as server:
        player = server.play(tone(440, 0.5, 30), name="player")
        wait_for(lambda: any(x["pid"] == player.pid for x in tessaro.list_applications()), what="a new server")
        with capture("application_audio", {"pids": [player.pid]}) as chunks:
            wait_seconds_of_sound(chunks, 1.0)
        assert level_db(steady(chunks), 440) == pytest.approx(20 * np.log10(0.5), abs=1.0)
        player.kill()
        player.wait()


def test_without_a_server_every_native_source_says_so(tmp_path):
    script = textwrap.dedent("""
        import tessaro._tessaro as t
        engine = t._AudioEngineBackend()
        for kind, config in [("microphone", {}), ("system_audio", {}), ("application_audio", {"pids": [1]})]:
            try:
                engine.create_stream(kind, kind, config)
            except RuntimeError as error:
                print(error)
        print(t.list_microphones())
        for listing in (t.list_displays, t.list_applications):
            try:
                listing()
            except RuntimeError as error:
                print(error)
        print(t.microphone_access(), t.screen_capture_access())
        engine.close()
    """)
    env = subprocess_env(host="sound_server")
    env["PULSE_SERVER"] = f"unix:{tmp_path}/no-server"
    done = subprocess.run([sys.executable, "-c", script], env=env, capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    missing = "driver error: no sound server: connection refused"
    assert done.stdout.splitlines() == [
        f"failed to create microphone source: {missing}",
        f"failed to create system audio source: {missing}",
        f"failed to create application audio source: {missing}",
        "[]",
        missing,
        missing,
        "denied False",
    ]
