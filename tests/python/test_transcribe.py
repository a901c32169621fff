"""Transcription through tessaro against the virtual host: as good as
decoding the file directly, with utterance times where the speech was; and
the command's failures."""

import json
import subprocess
import sys
import textwrap

import numpy as np
import pytest

pytest.importorskip("pocketsphinx")

import tessaro  # noqa: E402
from conftest import subprocess_env, wait_for  # noqa: E402
from tessaro import testing  # noqa: E402
from transcription import CHUNK, bound, decode, error_rate  # noqa: E402
from transcription import direct_rates, spoken  # noqa: E402, F401  (fixtures, made once per module)

BUFFER = 480  # frames per delivered microphone buffer
BATCH = 50    # buffers per delivery: half a second, 25 chunks


def captured_from_a_virtual_microphone(spoken):
    """(samples, offset) chunks of the recording played by a virtual
    microphone, delivered half a second at a time, each half second taken in
    before the next lands, so that no queue overflows."""
    with testing.virtual_host() as host:
        host.set_microphone_access("authorized")
        host.set_pacing("on_demand")
        host.add_microphone(7, default=True, signal=testing.samples(spoken.samples, loop=False))
        with tessaro.Engine(buffer=2.0) as engine:
            chunks = engine.chunks(engine.microphone(7), samplerate=16000, frames=CHUNK, queue_size=100000)
            batches = -(-len(spoken.samples) // (BUFFER * BATCH)) + 1
            for batch in range(1, batches + 1):
                assert host.deliver_microphone_buffers(BATCH)
                # A chunk or so stays behind in the resampler until more arrives.
                wanted = batch * BATCH * BUFFER // 3 // CHUNK - 2
                wait_for(lambda: received(chunks) >= wanted, what=f"{wanted} chunks")
            chunks.close()
            assert chunks.stats.dropped == 0
            return [(chunk.samples[:, 0], chunk.frame_offset) for chunk in chunks]


def received(chunks):
    figures = chunks.stats
    return figures.delivered + figures.queued


def test_the_virtual_microphone_path_decodes_as_well_as_the_file(spoken, direct_rates):
    through = decode(captured_from_a_virtual_microphone(spoken))
    through_rate = error_rate(spoken, through)
    print(f"word error rate: direct {direct_rates}, through the virtual microphone {through_rate:.3f}")
    assert through_rate <= bound(spoken, direct_rates)
    # Each sentence is one utterance, timed by the chunks' frame offsets.
    assert len(through) == len(spoken.sentences)
    for utterance, (_, start, end) in zip(through, spoken.sentences):
        assert abs(utterance.start - start) < 0.1 and abs(utterance.end - end) < 0.1, (utterance, start, end)


def test_without_the_extra_the_command_says_how_to_install_it():
    program = textwrap.dedent("""
        import sys
        sys.modules["pocketsphinx"] = None   # as if the extra were not installed
        from tessaro.cli import main
        sys.exit(main(["transcribe", "--virtual", "--duration", "1"]))
    """)
    result = subprocess.run([sys.executable, "-c", program], capture_output=True, text=True, env=subprocess_env(),
                            timeout=60)
    assert result.returncode == 1
    assert result.stderr.strip().splitlines() == [
        "tessaro: error: speech recognition needs the transcribe extra: pip install 'tessaro[transcribe]'"]


@pytest.mark.parametrize("arguments, words", [
    (["--virtual", "--app", "no-such-player"], "no running application named 'no-such-player'"),
    (["--app", "player"], "no sound server"),
])
def test_the_command_fails_in_one_line(tmp_path, arguments, words):
    env = subprocess_env(host="sound_server")
    env["PULSE_SERVER"] = f"unix:{tmp_path}/no-server"
    result = subprocess.run([sys.executable, "-m", "tessaro", "transcribe", *arguments], capture_output=True,
                            text=True, env=env, timeout=60)
    assert result.returncode == 1
    lines = result.stderr.strip().splitlines()
    assert len(lines) == 1 and lines[0].startswith("tessaro: error: ") and words in lines[0], result.stderr


def test_the_command_prints_json_lines_of_the_demo_sentence():
    result = subprocess.run([sys.executable, "-m", "tessaro", "transcribe", "--virtual", "--json", "--duration", "4"],
                            capture_output=True, text=True, env=subprocess_env(host="sound_server"), timeout=120)
    assert result.returncode == 0, result.stderr
    lines = [json.loads(line) for line in result.stdout.splitlines()]
    assert lines and all(set(line) == {"stream", "start", "end", "text"} for line in lines)
    assert lines[0]["start"] < 0.5 and "lazy dog" in lines[0]["text"]
    assert "chunks" in result.stderr and "dropped chunks 0" in result.stderr
    assert np.all(np.diff([line["start"] for line in lines]) > 0)
