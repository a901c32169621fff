"""Native source kinds from Python against the virtual host: creation errors,
the listings and permission functions, and real audio end to end through WAV
and ASR sinks."""

import numpy as np
import pytest
import soundfile

from conftest import tessaro, wait_for

import tessaro.testing as testing

DENIED = "driver error: The user has not allowed this application to record the screen"


@pytest.fixture
def host():
    with testing.virtual_host() as virtual:
        yield virtual


@pytest.fixture
def capture_host(host):
    host.set_screen_capture_allowed(True)
    host.add_display(1)
    host.add_application(42, "Player", bundle_id="com.example.player")
    return host


@pytest.mark.parametrize("kind, config, message", [
    ("microphone", {}, "failed to create microphone source: driver error: "),
    ("microphone", {"device_id": 1},
     "failed to create microphone source: invalid microphone config: device_id is not supported when "
     "vpio_enabled=true; disable VPIO to select an explicit input device"),
    ("system_audio", {}, "failed to create system audio source: " + DENIED),
    ("application_audio", {"pids": [42]}, "failed to create application audio source: " + DENIED),
])
def test_native_creation_on_an_empty_host(host, engine, kind, config, message):
    with pytest.raises(RuntimeError) as failure:
        engine.create_stream("n", kind, config)
    assert str(failure.value).startswith(message)
    # The controller stream went with the failed source.
    assert "n" not in engine.get_stats()
    engine.create_stream("n", "synthetic", {})


@pytest.mark.parametrize("kind, config, message", [
    ("system_audio", {"display_id": 9}, "failed to create system audio source: display with id 9 was not found"),
    ("application_audio", {"pids": [7, 42, 8]},
     "failed to create application audio source: application pid(s) not found: 7, 8"),
    ("application_audio", {"pids": [42], "display_id": 3},
     "failed to create application audio source: display with id 3 was not found"),
    ("microphone", {"device_id": 5, "vpio_enabled": False}, "failed to create microphone source: driver error: "),
])
def test_native_creation_errors_wrap_the_source_texts(capture_host, engine, kind, config, message):
    with pytest.raises(RuntimeError) as failure:
        engine.create_stream("n", kind, config)
    assert str(failure.value).startswith(message)
    assert "n" not in engine.get_stats()


def test_capture_sources_need_a_display(host, engine):
    host.set_screen_capture_allowed(True)
    host.add_application(42, "Player")
    with pytest.raises(RuntimeError, match="^failed to create system audio source: no displays are available"):
        engine.create_stream("n", "system_audio", {})
    host.remove_application(42)
    host.add_display(1)
    with pytest.raises(RuntimeError, match="^failed to create application audio source: no applications are "
                                           "available for audio capture$"):
        engine.create_stream("n", "application_audio", {"pids": [42]})


def test_microphone_listing(host):
    assert tessaro.list_microphones() == []
    host.add_microphone(3, name="Desk")
    host.add_microphone(8, name=None, default=True)
    assert tessaro.list_microphones() == [
        {"id": 3, "name": "Desk", "is_default": False},
        {"id": 8, "name": "Audio Device 8", "is_default": True},
    ]
    host.set_device_list_readable(False)
    assert tessaro.list_microphones() == []


def test_display_and_application_listings(capture_host):
    capture_host.add_display(2, width=1280, height=720)
    capture_host.add_application(-5, "Helper", bundle_id="com.example.helper")
    assert tessaro.list_displays() == [
        {"id": 1, "name": "Display 1", "width": 1920, "height": 1080, "is_default": True},
        {"id": 2, "name": "Display 2", "width": 1280, "height": 720, "is_default": False},
    ]
    assert tessaro.list_applications() == [
        {"pid": 42, "name": "Player", "bundle_id": "com.example.player", "is_default": True},
        {"pid": 0, "name": "Helper", "bundle_id": "com.example.helper", "is_default": False},
    ]


def test_listings_report_the_platform_failure(capture_host):
    capture_host.set_screen_capture_allowed(False)
    for listing in (tessaro.list_displays, tessaro.list_applications):
        with pytest.raises(RuntimeError, match="^" + DENIED + "$"):
            listing()
    capture_host.set_screen_capture_allowed(True)
    capture_host.set_content_fetch("fail", description="capture service unavailable")
    with pytest.raises(RuntimeError, match="^driver error: capture service unavailable$"):
        tessaro.list_displays()


@pytest.mark.parametrize("status, expected", [
    ("not_determined", "not_determined"), ("restricted", "restricted"), ("denied", "denied"),
    ("authorized", "authorized"), (7, "unknown"),
])
def test_microphone_access_maps_the_status(host, status, expected):
    host.set_microphone_access(status)
    assert tessaro.microphone_access() == expected
    assert host.microphone_requests() == 0


def test_microphone_prompt_only_asks_while_undecided(host):
    host.set_microphone_access("not_determined")
    host.set_microphone_prompt_answer("allow")
    assert tessaro.microphone_access(True) == "not_determined"
    assert host.microphone_requests() == 1
    wait_for(lambda: tessaro.microphone_access() == "authorized", what="the prompt's answer")
    host.set_microphone_access("denied")
    assert tessaro.microphone_access(prompt=True) == "denied"
    assert host.microphone_requests() == 1
    with pytest.raises(TypeError, match="prompt"):
        tessaro.microphone_access(1)


def test_screen_capture_access(host):
    assert tessaro.screen_capture_access() is False
    assert host.screen_capture_requests() == 0
    host.set_screen_capture_allowed(True)
    assert tessaro.screen_capture_access() is True
    assert tessaro.screen_capture_access(prompt=np.bool_(True)) is True
    with pytest.raises(TypeError, match="prompt"):
        tessaro.screen_capture_access("yes")


def fit_sine(values, frequency, rate):
    """Amplitude of the best-fitting sine at `frequency`, and the RMS of what
    the fit leaves."""
    t = np.arange(len(values)) / rate
    basis = np.column_stack([np.sin(2 * np.pi * frequency * t), np.cos(2 * np.pi * frequency * t)])
    coefficients, *_ = np.linalg.lstsq(basis, values, rcond=None)
    residual = values - basis @ coefficients
    return float(np.hypot(*coefficients)), float(np.sqrt(np.mean(residual**2)))


class Chunks:
    def __init__(self):
        self.arrays = []

    def __call__(self, input_id, frames, samples):
        self.arrays.append(samples.copy())


def record_both(engine, stream, wav_fd, deliver, buffers):
    """A WAV sink (48 kHz stereo float) and an ASR sink (48 kHz mono float,
    480-frame chunks) on the stream's two routes. Delivers one buffer at a
    time and lets both sinks drain the rings before the next, so nothing
    overflows; the sinks' figures then match the pipeline's output exactly."""
    fd, path = wav_fd
    wav = tessaro._create_wav_sink(engine, "w", [stream + "-wav"], fd, 1.0)
    chunks = Chunks()
    asr = tessaro._create_asr_sink(engine, "a", [stream + "-asr"], 48000, 1, "f32", 480, chunks)

    def asr_frames():
        fed = asr.stats()[stream + "-asr"]
        return fed.frames_emitted + fed.pending_frames

    produced, callbacks = 0, 0
    for _ in range(buffers):
        # The delivery has been processed when it returns.
        assert deliver(1)
        pipeline = engine.get_stats()[stream].pipeline
        if pipeline.latency.count != callbacks:
            assert pipeline.latency.count == callbacks + 1
            callbacks += 1
            produced += pipeline.buffer_size // 2
        wait_for(lambda: wav.stats().frames_written == produced, what="the WAV sink to drain its ring")
        wait_for(lambda: asr_frames() == produced, what="the ASR sink to drain its ring")
    assert produced > 0
    wav.close(engine)
    asr.close(engine)
    data, rate = soundfile.read(path, dtype="float32", always_2d=True)
    assert (rate, len(data)) == (48000, produced)
    return data, np.concatenate(chunks.arrays)


def check_sine(data, chunks, frequency, amplitude):
    """Both sinks carry the given sine: the WAV file on both channels, the
    chunks as their mono mix."""
    steady = data[300:]
    for channel in range(2):
        fitted, residual = fit_sine(steady[:, channel].astype(np.float64), frequency, 48000)
        assert fitted == pytest.approx(amplitude, rel=0.01)
        assert residual < 2e-3
    np.testing.assert_allclose(chunks, data[: len(chunks)].mean(axis=1), atol=1e-6)


def test_a_44k1_mono_microphone_end_to_end(host, engine, wav_fd):
    host.set_microphone_access("authorized")
    host.set_pacing("on_demand")
    period = np.sin(2 * np.pi * np.arange(100) / 100).astype(np.float32) * 0.5  # 441 Hz at 44.1 kHz
    host.add_microphone(4, sample_rate=44100.0, channels=1, signal=testing.samples(period))
    engine.create_stream("mic", "microphone", {"device_id": 4, "vpio_enabled": False})
    engine.route("mic-wav", "mic")
    engine.route("mic-asr", "mic")
    data, chunks = record_both(engine, "mic", wav_fd, host.deliver_microphone_buffers, 40)
    assert engine.get_stats()["mic"].pipeline.dropped_frames == 0
    check_sine(data, chunks, 441.0, 0.5)


def test_an_application_end_to_end(capture_host, engine, wav_fd):
    capture_host.set_pacing("on_demand")
    capture_host.add_application(43, "Tone", signal=testing.sine(1000.0, 0.25))
    engine.create_stream("app", "application_audio", {"pids": [43]})
    engine.route("app-wav", "app")
    engine.route("app-asr", "app")
    data, chunks = record_both(engine, "app", wav_fd, capture_host.deliver_capture_buffers, 40)
    assert engine.get_stats()["app"].pipeline.dropped_frames == 0
    check_sine(data, chunks, 1000.0, 0.25)
