"""Transcription through real capture paths on private PulseAudio and
PipeWire servers: the server's fed source as a microphone, one application,
and system audio, all hearing the same speech at once. Each must decode as
well as the file decoded directly."""

import threading

import pytest

pytest.importorskip("pocketsphinx")

import tessaro  # noqa: E402
from conftest import wait_for  # noqa: E402
from servers import private_server, sound_server  # noqa: E402
from transcription import CHUNK, bound, decode, error_rate  # noqa: E402
from transcription import direct_rates, spoken  # noqa: E402, F401  (fixtures, made once per module)


@pytest.mark.parametrize("kind", sound_server.KINDS)
def test_every_capture_path_decodes_as_well_as_the_file(kind, spoken, direct_rates):
    with private_server(kind) as server, tessaro.Engine(buffer=1.0) as engine:
        player = server.play(spoken.samples, name="speaker", keep_open=True)
        wait_for(lambda: any(app.pid == player.pid for app in tessaro.applications()), what="the player listed")
        paths = {
            "microphone": engine.microphone(),
            "application": engine.application_audio(player.pid),
            "system audio": engine.system_audio(),
        }
        chunks = engine.chunks(list(paths.values()), samplerate=16000, frames=CHUNK, queue_size=100000)
        feeder = threading.Thread(target=server.feed, args=(spoken.samples,))
        feeder.start()
        feeder.join(60)
        wait_for(lambda: all(chunks.stats.inputs[s.name].frames_emitted >= (len(spoken.samples) // 3 + 16000)
                             for s in paths.values()), timeout=60, what="the speech and a second after it")
        chunks.close()
        taken = {stream.name: [] for stream in paths.values()}
        for chunk in chunks:
            taken[chunk.stream.name].append((chunk.samples[:, 0], chunk.frame_offset))
        assert chunks.stats.dropped == 0
    rates = {path: error_rate(spoken, decode(taken[stream.name])) for path, stream in paths.items()}
    print(f"\n{kind}: word error rate direct {[round(r, 3) for r in direct_rates]}, "
          + ", ".join(f"{path} {rate:.3f}" for path, rate in rates.items()))
    for path, rate in rates.items():
        assert rate <= bound(spoken, direct_rates), (path, rates)
