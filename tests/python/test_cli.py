"""The tessaro command, run as a separate process against the virtual host
(--virtual) and without any sound server."""

import io
import json
import signal
import subprocess
import sys

import numpy as np
import pytest
import soundfile

from conftest import record_until_signal, subprocess_env


def tessaro(*arguments, env=None, timeout=60, **options):
    return subprocess.run([sys.executable, "-m", "tessaro", *map(str, arguments)], capture_output=True,
                          env=env or subprocess_env(host="sound_server"), timeout=timeout, **options)


def test_help_and_usage_errors():
    shown = tessaro("--help", text=True)
    assert shown.returncode == 0 and all(command in shown.stdout for command in ("devices", "record", "stream"))
    record_help = tessaro("record", "--help", text=True)
    assert "--app NAME|PID" in record_help.stdout and "--duration SECONDS" in record_help.stdout
    for arguments in (["record"], ["record", "x.wav", "--channels", "3"], ["record", "x.wav", "--dtype", "float64"],
                      ["devices", "--jsn"], ["transmogrify"]):
        refused = tessaro(*arguments, text=True)
        assert refused.returncode == 2, arguments
        assert "Traceback" not in refused.stderr


def test_devices_lists_the_demo_host():
    table = tessaro("devices", "--virtual", text=True)
    assert table.returncode == 0, table.stderr
    assert "Demo Microphone" in table.stdout and "demo-player" in table.stdout
    listing = json.loads(tessaro("devices", "--virtual", "--json", text=True).stdout)
    assert listing["microphone_access"] == "authorized"
    assert listing["microphones"] == [{"id": 7, "name": "Demo Microphone", "is_default": True}]
    assert listing["applications"][0]["pid"] == 4242


@pytest.mark.parametrize("options, channels, subtype", [
    (["--mic"], 2, "PCM_16"),
    (["--app", "demo-player", "--rate", "16000", "--channels", "1", "--dtype", "float32"], 1, "FLOAT"),
    (["--mic", "7", "--system", "--gain", "0.5"], 2, "PCM_16"),
])
def test_record_for_a_duration(tmp_path, options, channels, subtype):
    path = tmp_path / "out.wav"
    result = tessaro("record", path, "--virtual", "--duration", "0.5", *options, text=True)
    assert result.returncode == 0, result.stderr
    assert f"wrote {path}" in result.stderr
    info = soundfile.info(path)
    assert (info.channels, info.subtype) == (channels, subtype)
    assert 0.4 < info.duration < 2.0
    samples, _ = soundfile.read(path)
    assert np.max(np.abs(samples)) > 0.05  # the demo signals, not silence


@pytest.mark.parametrize("signum", [signal.SIGINT, signal.SIGTERM])
def test_record_stops_on_a_signal_and_leaves_a_valid_file(tmp_path, signum):
    path = tmp_path / "stopped.wav"
    status, rest = record_until_signal([path, "--virtual"], signum, 0.5)
    assert status == 0, rest
    assert "Traceback" not in rest and "wrote" in rest
    assert soundfile.info(path).frames > 0


def test_stream_writes_a_wav_that_readers_take_from_a_pipe():
    result = tessaro("stream", "--virtual", "--format", "wav", "--duration", "0.5", "--rate", "16000",
                     "--channels", "1", "--mic", "--app", "4242")
    assert result.returncode == 0, result.stderr.decode()
    samples, rate = soundfile.read(io.BytesIO(result.stdout), dtype="int16")
    assert rate == 16000 and 0.5 <= len(samples) / rate < 1.0
    sox = subprocess.run(["sox", "-t", "wav", "-", "-n", "stat"], input=result.stdout, capture_output=True)
    assert sox.returncode == 0 and b"Samples read" in sox.stderr


def test_stream_raw_is_the_bare_samples():
    result = tessaro("stream", "--virtual", "--duration", "0.2", "--rate", "8000", "--channels", "2",
                     "--dtype", "float32")
    assert result.returncode == 0, result.stderr.decode()
    samples = np.frombuffer(result.stdout, dtype=np.float32).reshape(-1, 2)
    assert len(samples) >= 1600 and np.max(np.abs(samples)) > 0.05


@pytest.mark.parametrize("arguments, words", [
    (["record", "{tmp}/x.wav", "--virtual", "--app", "no-such-player"], "no running application named"),
    (["record", "{tmp}/x.wav", "--virtual", "--mic", "99"], "failed to create microphone source"),
    (["record", "{tmp}/missing/x.wav", "--virtual"], "No such file or directory"),
    (["record", "{tmp}/x.wav", "--app", "player"], "no sound server"),
    (["stream", "--system", "speakers", "--virtual"], "output id"),
])
def test_expected_failures_are_one_line(tmp_path, arguments, words):
    env = subprocess_env(host="sound_server")
    env["PULSE_SERVER"] = f"unix:{tmp_path}/no-server"
    result = tessaro(*[a.format(tmp=tmp_path) for a in arguments], env=env, text=True)
    assert result.returncode == 1, result.stderr
    lines = result.stderr.strip().splitlines()
    assert len(lines) == 1 and lines[0].startswith("tessaro: error: ") and words in lines[0], result.stderr
