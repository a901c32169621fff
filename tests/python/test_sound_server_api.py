"""The public API and the command capturing real players through private
PulseAudio and PipeWire servers."""

import signal
import subprocess
import sys

import numpy as np
import pytest
import soundfile

import tessaro
from conftest import record_until_signal, subprocess_env, wait_for
from servers import level_db, private_server, sound_server, tone


@pytest.fixture(scope="module", params=sound_server.KINDS)
def server(request):
    with private_server(request.param) as running:
        yield running


def playing(server, name, frequency):
    player = server.play(tone(frequency, 0.25, 30), name=name)
    wait_for(lambda: any(app.pid == player.pid for app in tessaro.applications()), what=f"{name} listed")
    return player


def test_recording_a_player_by_application_name(server, tmp_path):
    wanted = playing(server, "api-wanted", 660)
    playing(server, "api-other", 1320)
    path = tmp_path / "player.wav"
    with tessaro.Engine() as engine:
        player = engine.application_audio("api-wanted")
        with engine.record(path, player, samplerate=16000, channels=1, dtype="float32") as recording, \
                engine.chunks(player, samplerate=16000, frames=320) as chunks:
            first = next(chunks)
            wait_for(lambda: recording.stats.frames_written >= 16000, what="a second recorded")
    assert first.samples.shape == (320, 1) and first.samples.dtype == np.int16
    samples, rate = soundfile.read(path, dtype="float32")
    steady = samples[int(0.5 * rate):]
    assert level_db(steady, 660, rate) == pytest.approx(20 * np.log10(0.25), abs=3)
    assert level_db(steady, 1320, rate) < -60
    assert wanted.poll() is None


def test_the_command_records_an_application_until_ctrl_c(server, tmp_path):
    player = playing(server, "cli-player", 440)
    path = tmp_path / "cli.wav"
    status, rest = record_until_signal([path, "--app", "cli-player", "--rate", "16000", "--channels", "1"],
                                       signal.SIGINT, 1.5)
    assert status == 0, rest
    samples, rate = soundfile.read(path, dtype="float32")
    assert len(samples) >= rate
    assert level_db(samples[len(samples) // 2:], 440, rate) == pytest.approx(20 * np.log10(0.25), abs=3)
    assert player.poll() is None


def test_devices_shows_the_server(server):
    player = playing(server, "listed-by-cli", 300)
    result = subprocess.run([sys.executable, "-m", "tessaro", "devices"], capture_output=True, text=True,
                            env=subprocess_env(host="sound_server"), timeout=60)
    assert result.returncode == 0, result.stderr
    assert "listed-by-cli" in result.stdout and str(player.pid) in result.stdout
    outputs = result.stdout.split("Outputs")[1].split("Applications")[0]
    assert len([line for line in outputs.splitlines() if line.strip()[:1].isdigit()]) == 2  # the two null outputs
