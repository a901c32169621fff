"""tessaro.testing as capture code sees it: the block's resets, what the
listings and permission queries report, signals and sample-buffer layouts
delivered on demand through an engine, faults and hangs, and the argument
checks."""

import contextlib
import os
import pathlib
import subprocess
import sys
import textwrap
import threading
import time

import numpy as np
import pytest

from conftest import BUILD_PYTHON, subprocess_env, tessaro, wait_for

import tessaro.testing as testing

Layout = testing.SampleBufferLayout


@pytest.fixture
def host():
    with testing.virtual_host() as virtual:
        yield virtual


def asr_sink(engine, route_id, channels, chunk_frames, chunks):
    """A 48 kHz float32 sink that keeps every chunk."""
    return tessaro._create_asr_sink(engine, "asr", [route_id], 48000, channels, "f32", chunk_frames,
                                    lambda _route, _frames, samples: chunks.append(samples))


def observed():
    """What capture code can learn about the host without a stream."""
    return tessaro.list_microphones(), tessaro.microphone_access(), tessaro.screen_capture_access()


EMPTY = ([], "not_determined", False)


def populate(host):
    host.set_microphone_access("authorized")
    host.set_screen_capture_allowed(True)
    host.add_microphone(7, name="Desk", default=True)
    host.add_display(3)


# ---- The block


@pytest.mark.parametrize("leave_by_exception", [False, True], ids=["normal exit", "exception"])
def test_the_block_installs_an_empty_host_and_gives_the_previous_one_back(leave_by_exception):
    populated = ([{"id": 7, "name": "Desk", "is_default": True}], "authorized", True)
    # Scripted while not installed: the process does not capture from it.
    populate(testing.VirtualHost())
    before = observed()
    assert before != populated
    leaving = pytest.raises(KeyError) if leave_by_exception else contextlib.nullcontext()
    with leaving:
        with testing.virtual_host() as host:
            assert observed() == EMPTY
            populate(host)
            assert observed() == populated
            if leave_by_exception:
                raise KeyError("leaves the block")
    assert observed() == before
    with testing.virtual_host():
        assert observed() == EMPTY


def test_switching_hosts_under_a_native_stream_is_refused_and_changes_nothing():
    from tessaro import _virtual_host
    with testing.virtual_host() as host:
        host.add_microphone(3, default=True)
        engine = tessaro._AudioEngineBackend()
        try:
            engine.create_stream("mic", "microphone", {})
            with pytest.raises(RuntimeError, match="cannot switch to the sound_server host while 1 native stream"):
                _virtual_host.select_host("sound_server")
            assert _virtual_host.current_host() == "virtual"
            assert tessaro.list_microphones()[0]["id"] == 3
        finally:
            engine.close()


@pytest.mark.parametrize("value, expected", [
    ("virtual", ["virtual", "failed to create microphone source: driver error: Bad audio device"]),
    ("nonsense", ["sound_server", "failed to create microphone source: driver error: "
                                  "TESSARO_HOST=nonsense names no host; use \"virtual\" or \"sound_server\""]),
])
def test_the_host_variable_picks_the_host_of_a_process(value, expected):
    script = textwrap.dedent("""
        import tessaro._tessaro as t
        from tessaro import _virtual_host
        print(_virtual_host.current_host())
        engine = t._AudioEngineBackend()
        try:
            engine.create_stream("m", "microphone", {})
        except RuntimeError as error:
            print(error)
        engine.close()
    """)
    done = subprocess.run([sys.executable, "-c", script], env=subprocess_env(host=value), capture_output=True,
                          text=True, timeout=60)
    assert done.stdout.splitlines() == expected, done.stderr


def test_framework_names_are_not_visible_to_other_libraries():
    modules = list((BUILD_PYTHON / "tessaro").glob("*.so*")) if not os.environ.get("TESSARO_USE_INSTALLED") else \
        list(pathlib.Path(tessaro.__file__).parent.glob("*.so*"))
    assert modules
    for module in modules:
        exported = subprocess.run(["nm", "-D", "--defined-only", str(module)], capture_output=True, text=True,
                                  check=True).stdout
        for name in ("AudioComponentFindNext", "AudioUnitRender", "CFRelease", "CGMainDisplayID",
                     "CGPreflightScreenCaptureAccess", "AudioObjectGetPropertyData"):
            assert f" {name}\n" not in exported, f"{module.name} exports {name}"


def start_default_microphone(outcome):
    """Builds a sink on the default microphone, on a thread of its own (an
    engine stays on the thread that made it)."""
    engine = tessaro._AudioEngineBackend()
    try:
        engine.create_stream("mic", "microphone", {})
        engine.route("r", "mic")
        asr_sink(engine, "r", 1, 480, []).close(engine)
        outcome["built"] = True
    except Exception as error:  # handed to the test's thread
        outcome["error"] = error
    finally:
        engine.close()


@pytest.mark.parametrize("release", ["release_hangs", "leaving the block"])
def test_a_hung_start_is_counted_until_released(release):
    outcome = {}
    worker = threading.Thread(target=start_default_microphone, args=(outcome,))
    with testing.virtual_host() as host:
        host.add_microphone(3, default=True)
        host.set_microphone_faults(start=testing.hang())
        assert host.hanging_operations() == 0
        worker.start()
        assert host.wait_hanging_operations(1)
        assert host.hanging_operations() == 1
        # Not more than the one start is hanging.
        assert not host.wait_hanging_operations(2, timeout=0.05)
        if release == "release_hangs":
            host.release_hangs()
            wait_for(lambda: host.hanging_operations() == 0, what="the hang to end")
            worker.join(30)
            assert host.microphone_units()[0]["disposed"]
    worker.join(30)
    assert not worker.is_alive()
    assert outcome == {"built": True}
    assert testing.VirtualHost().hanging_operations() == 0


# ---- Listings and permissions


@pytest.mark.parametrize("script, listed", [
    (lambda h: (h.add_microphone(7, name="Desk", default=True), h.add_microphone(8, name=None)),
     [(7, "Desk", True), (8, "Audio Device 8", False)]),
    (lambda h: (h.add_microphone(7, name="Old"), h.add_microphone(7, name="New")), [(7, "New", False)]),
    (lambda h: (h.add_microphone(7), h.add_microphone(8), h.remove_microphone(7)),
     [(8, "Virtual Microphone", False)]),
    (lambda h: (h.add_microphone(7, default=True), h.add_microphone(8), h.set_default_microphone(8)),
     [(7, "Virtual Microphone", False), (8, "Virtual Microphone", True)]),
    (lambda h: (h.add_microphone(7, default=True), h.set_default_microphone(None)),
     [(7, "Virtual Microphone", False)]),
    (lambda h: (h.add_microphone(7), h.set_device_list_readable(False)), []),
], ids=["names and default", "replaced", "removed", "default moved", "no default", "unreadable list"])
def test_microphones_list_as_added(host, script, listed):
    script(host)
    assert tessaro.list_microphones() == [{"id": i, "name": name, "is_default": default}
                                          for i, name, default in listed]


def test_displays_and_applications_list_as_added(host):
    host.set_screen_capture_allowed(True)
    host.add_display(3, width=800, height=600)
    host.add_display(4)
    host.remove_display(3)
    host.add_application(42, "Player", bundle_id="com.example.player")
    host.add_application(43, "Recorder")
    host.remove_application(43)
    assert tessaro.list_displays() == [{"id": 4, "name": "Display 4", "width": 1920, "height": 1080,
                                        "is_default": True}]
    assert tessaro.list_applications() == [{"pid": 42, "name": "Player", "bundle_id": "com.example.player",
                                            "is_default": True}]


@pytest.mark.parametrize("mode, description, allowed, message", [
    ("succeed", None, False, testing.SCREEN_RECORDING_DENIED),
    ("fail", "content service unavailable", True, "content service unavailable"),
    ("answer_with_nothing", None, True, "Unknown error"),
])
def test_content_fetches_fail_as_set(host, mode, description, allowed, message):
    host.add_display(3)
    host.set_screen_capture_allowed(allowed)
    host.set_content_fetch(mode, description)
    with pytest.raises(RuntimeError, match=message):
        tessaro.list_displays()
    assert host.content_fetches() == 1


@pytest.mark.parametrize("state, reported", [
    ("authorized", "authorized"),
    ("denied", "denied"),
    ("restricted", "restricted"),
    ("not_determined", "not_determined"),
    (3, "authorized"),
    (-7, "unknown"),
])
def test_microphone_access_reports_the_state_set(host, state, reported):
    host.set_microphone_access(state)
    assert tessaro.microphone_access() == reported


@pytest.mark.parametrize("answer, microphone, screen", [
    ("unanswered", "not_determined", False),
    ("allow", "authorized", True),
    ("deny", "denied", False),
])
def test_prompts_answer_as_set(host, answer, microphone, screen):
    host.set_microphone_prompt_answer(answer)
    host.set_screen_capture_prompt_answer(answer)
    # Either answer arrives after the call that asks.
    assert tessaro.microphone_access(prompt=True) == "not_determined"
    assert tessaro.screen_capture_access(prompt=True) is False
    assert (tessaro.microphone_access(), tessaro.screen_capture_access()) == (microphone, screen)
    assert (host.microphone_requests(), host.screen_capture_requests()) == (1, 1)


def test_without_an_audio_media_type_microphone_access_is_unknown(host):
    host.set_microphone_access("authorized")
    host.set_audio_media_type_available(False)
    assert tessaro.microphone_access() == "unknown"


# ---- Signals through the engine


def capture_microphone(host, buffers, device_id=7):
    """Delivers `buffers` 480-frame buffers of a 48 kHz mono device to an ASR
    sink of the same format; returns the samples it received."""
    host.set_pacing("on_demand")
    chunks = []
    engine = tessaro._AudioEngineBackend()
    try:
        engine.create_stream("mic", "microphone", {"device_id": device_id, "vpio_enabled": False})
        engine.route("r", "mic")
        sink = asr_sink(engine, "r", 1, 480, chunks)
        assert host.deliver_microphone_buffers(buffers)
        wait_for(lambda: len(chunks) == buffers, what="every chunk")
        sink.close(engine)
    finally:
        engine.close()
    return np.concatenate(chunks)


SPEECH = (np.sin(np.arange(700) / 9.0) * 0.4).astype(np.float32)


@pytest.mark.parametrize("signal, access, silent", [
    (testing.samples(SPEECH), "authorized", False),
    (testing.samples(SPEECH, loop=False), "authorized", False),
    (testing.ramp(-0.9, 1 / 1024), "authorized", False),
    (testing.sine(997.0, amplitude=0.8), "authorized", False),
    (testing.samples(SPEECH), "denied", True),
    (testing.samples(SPEECH), "not_determined", True),
], ids=["samples", "samples once", "ramp", "sine", "denied", "not determined"])
def test_a_microphone_plays_its_signal_only_when_authorized(host, signal, access, silent):
    host.set_microphone_access(access)
    host.add_microphone(7, signal=signal)
    received = capture_microphone(host, 4)
    expected = np.zeros(1920, np.float32) if silent else signal.values(1920)
    np.testing.assert_array_equal(received, expected)


@pytest.mark.parametrize("signal, frames, channels, first_frame, expected", [
    (testing.samples([1, 2, 3]), 5, 1, 2, [3, 1, 2, 3, 1]),
    (testing.samples([1, 2, 3], loop=False), 5, 1, 1, [2, 3, 0, 0, 0]),
    # Three device channels over two given ones: the third repeats the first.
    (testing.samples([[1, 2], [3, 4]]), 2, 3, 0, [[1, 2, 1], [3, 4, 3]]),
    (testing.ramp(0.5, 0.25), 3, 2, 4, [[1.5, 1.5], [1.75, 1.75], [2.0, 2.0]]),
    (testing.sine(12000.0, amplitude=1.0), 4, 1, 0, [0, 1, 0, -1]),
    (testing.silence(), 2, 2, 9, [[0, 0], [0, 0]]),
])
def test_signal_values(signal, frames, channels, first_frame, expected):
    values = signal.values(frames, channels=channels, first_frame=first_frame)
    assert values.dtype == np.float32
    np.testing.assert_allclose(values, np.array(expected, np.float32), atol=1e-6)


def test_samples_are_copied_when_made(host):
    given = np.zeros(480, np.float32)
    signal = testing.samples(given)
    given[:] = 1.0
    assert not signal.samples.flags.writeable
    host.set_microphone_access("authorized")
    host.add_microphone(7, signal=signal)
    np.testing.assert_array_equal(capture_microphone(host, 1), np.zeros(480, np.float32))


# ---- Delivery on demand


def test_units_deliver_only_the_buffers_asked_for(host):
    host.set_pacing("on_demand")
    host.add_microphone(7)
    host.add_microphone(8)
    engine = tessaro._AudioEngineBackend()
    for device_id in (7, 8):
        engine.create_stream(f"mic{device_id}", "microphone", {"device_id": device_id, "vpio_enabled": False})
        engine.route(f"r{device_id}", f"mic{device_id}")
    sink = tessaro._create_asr_sink(engine, "asr", ["r7", "r8"], 16000, 1, "i16", 160, lambda *chunk: None)
    first, second = (unit["id"] for unit in host.microphone_units())

    def callbacks():
        return [(unit["device_id"], unit["callbacks"], unit["running"]) for unit in host.microphone_units()]

    assert callbacks() == [(7, 0, True), (8, 0, True)]
    assert host.deliver_microphone_buffers(2, unit=first)
    assert host.deliver_microphone_buffers(3)
    assert callbacks() == [(7, 2, True), (8, 3, True)]
    assert host.microphone_units()[1]["id"] == second
    sink.close(engine)
    engine.close()
    assert [unit["disposed"] for unit in host.microphone_units()] == [True, True]
    # A disposed unit delivers nothing more.
    assert not host.deliver_microphone_buffers(1, timeout=0.05)


def test_the_delivery_log_notes_when_each_delivery_began(host):
    host.set_pacing("on_demand")
    host.add_microphone(7)
    engine = tessaro._AudioEngineBackend()
    engine.create_stream("mic", "microphone", {"device_id": 7, "vpio_enabled": False})
    engine.route("r", "mic")
    sink = tessaro._create_asr_sink(engine, "asr", ["r"], 16000, 1, "i16", 160, lambda *chunk: None)
    assert host.deliver_microphone_buffers(1)
    assert len(host.microphone_delivery_times()) == 0  # off by default
    host.set_delivery_log(True)
    before = time.monotonic_ns()
    assert host.deliver_microphone_buffers(3)
    after = time.monotonic_ns()
    times = host.microphone_delivery_times()
    assert times.dtype == np.int64 and len(times) == 3
    assert before <= times[0] <= times[1] <= times[2] <= after
    sink.close(engine)
    engine.close()
    host.reset()
    with pytest.raises(RuntimeError):
        host.microphone_delivery_times()


def system_audio_stream(host, layout, signal, chunks, chunk_frames=100):
    host.set_screen_capture_allowed(True)
    host.set_pacing("on_demand")
    host.add_display(1)
    host.add_application(42, "Player", signal=signal)
    host.set_sample_buffer_layout(layout)
    engine = tessaro._AudioEngineBackend()
    engine.create_stream("system", "system_audio", {})
    engine.route("r", "system")
    return engine, asr_sink(engine, "r", 2, chunk_frames, chunks)


STEREO = testing.samples(np.arange(600, dtype=np.float32).reshape(300, 2) / 1024)


@pytest.mark.parametrize("layout, expected", [
    (Layout(frames=100), STEREO.values(300, channels=2)),
    (Layout.interleaved(2, frames=100), STEREO.values(300, channels=2)),
    (Layout.planar(2, frames=100), STEREO.values(300, channels=2)),
    # One channel goes to both sides.
    (Layout.mono(frames=100), np.repeat(STEREO.values(300, channels=1)[:, None], 2, axis=1)),
    (Layout.screen(), None),
    (Layout.no_buffers(), None),
    (Layout.without_buffer_list(), None),
    (Layout.zero_length(2), None),
    (Layout([testing.Plane(2, misaligned=True)], frames=100), None),
    (Layout([testing.Plane(2, extra_bytes=2)], frames=100), None),
], ids=["default", "interleaved", "planar", "mono", "screen", "no buffers", "no buffer list", "zero length",
        "misaligned", "extra bytes"])
def test_capture_streams_deliver_their_layout(host, layout, expected):
    chunks = []
    engine, sink = system_audio_stream(host, layout, STEREO, chunks)
    assert host.capture_streams()[0]["buffers_delivered"] == 0
    assert host.deliver_capture_buffers(3)
    assert host.capture_streams()[0]["buffers_delivered"] == 3
    pushed = engine.get_stats()["system"].pipeline.latency.count
    if expected is None:
        # Nothing the source can read as audio reaches the route.
        assert pushed == 0
    else:
        assert pushed == 3
        wait_for(lambda: len(chunks) == 3, what="three chunks")
        np.testing.assert_array_equal(np.concatenate(chunks).reshape(-1, 2), expected)
    sink.close(engine)
    engine.close()


def test_a_failed_capture_stream_delivers_no_more(host, capfd):
    engine, sink = system_audio_stream(host, Layout(), testing.silence(), [])
    assert host.deliver_capture_buffers(1)
    host.fail_capture_stream("display disconnected", 17)
    assert "SCStream error: display disconnected (code: 17)" in capfd.readouterr().err
    assert host.capture_streams()[0]["state"] == "stopped_with_error"
    assert not host.deliver_capture_buffers(1, timeout=0.05)
    sink.close(engine)
    engine.close()
    assert host.capture_streams()[0]["released"]


# ---- Faults


MICROPHONES = {"default": {}, "chosen": {"device_id": 7, "vpio_enabled": False}}


@pytest.mark.parametrize("unit, microphone, fault, message", [
    ("voice_processing", "default", testing.fail(), "Unspecified audio hardware error"),
    ("voice_processing", "chosen", testing.fail(), None),
    ("hardware", "default", testing.fail(), None),
    ("hardware", "chosen", testing.fail(), "Unspecified audio hardware error"),
    ("both", "default", testing.fail(), "Unspecified audio hardware error"),
    ("both", "chosen", testing.fail(), "Unspecified audio hardware error"),
    ("both", "default", testing.fail(-50), "Invalid parameter"),
    ("both", "chosen", testing.fail(status=1234), "Core Audio status 1234"),
])
def test_microphone_start_faults_hit_the_units_chosen(host, engine, unit, microphone, fault, message):
    host.add_microphone(7, default=True)
    host.set_microphone_faults(start=fault, unit=unit)
    engine.create_stream("mic", "microphone", MICROPHONES[microphone])
    engine.route("r", "mic")
    if message is None:
        asr_sink(engine, "r", 1, 480, []).close(engine)
        return
    with pytest.raises(RuntimeError, match=f"^failed to start source for stream 'mic': driver error: {message}$"):
        asr_sink(engine, "r", 1, 480, [])


@pytest.mark.parametrize("faults, message", [
    ({"missing": True}, "No matching default audio unit found"),
    ({"create_status": -50}, "Invalid parameter"),
    ({"initialize_status": 1234}, "Core Audio status 1234"),
])
def test_microphone_creation_faults(host, engine, faults, message):
    host.add_microphone(7, default=True)
    host.set_microphone_faults(**faults)
    with pytest.raises(RuntimeError, match=f"^failed to create microphone source: driver error: {message}$"):
        engine.create_stream("mic", "microphone", {})


def test_a_render_fault_fails_every_callback(host, engine):
    host.add_microphone(7, default=True)
    host.set_pacing("on_demand")
    host.set_microphone_faults(render_status=-50)
    engine.create_stream("mic", "microphone", {})
    engine.route("r", "mic")
    sink = asr_sink(engine, "r", 1, 480, [])
    assert host.deliver_microphone_buffers(2)
    unit = host.microphone_units()[0]
    assert (unit["callbacks"], unit["failed_callbacks"], unit["last_callback_status"]) == (2, 2, -50)
    sink.close(engine)


def test_a_delayed_start_takes_at_least_its_delay(host, engine):
    host.add_microphone(7, default=True)
    host.set_microphone_faults(start=testing.delay(0.3))
    engine.create_stream("mic", "microphone", {})
    engine.route("r", "mic")
    began = time.monotonic()
    sink = asr_sink(engine, "r", 1, 480, [])
    assert time.monotonic() - began >= 0.3
    sink.close(engine)


START_FAILURE = "^failed to start source for stream 'system': driver error: Failed to start capture: "


@pytest.mark.parametrize("faults, message", [
    ({"start": testing.fail(description="display asleep")}, START_FAILURE + "display asleep$"),
    ({"start": testing.fail()}, START_FAILURE + testing.DEFAULT_STREAM_FAILURE_DESCRIPTION + "$"),
    ({"refuse_output": True},
     "^failed to create system audio source: driver error: failed to register ScreenCaptureKit audio output "
     "handler$"),
])
def test_capture_faults(host, engine, faults, message):
    host.set_screen_capture_allowed(True)
    host.add_display(1)
    host.set_capture_faults(**faults)
    with pytest.raises(RuntimeError, match=message):
        engine.create_stream("system", "system_audio", {})
        engine.route("r", "system")
        asr_sink(engine, "r", 2, 480, [])


# ---- Argument checks


@pytest.mark.parametrize("call, error, message", [
    (lambda h: h.add_microphone(7, channels=0), ValueError, "^channels must be at least 1, not 0$"),
    (lambda h: h.add_microphone(7, sample_rate=0), ValueError, "^sample_rate must be greater than 0"),
    (lambda h: h.add_microphone(7, sample_rate=float("inf")), ValueError, "^sample_rate must be a finite"),
    (lambda h: h.add_microphone(7, sample_rate="48k"), TypeError, "^sample_rate must be a real number, not str$"),
    (lambda h: h.add_microphone(7, buffer_frames=0), ValueError, "^buffer_frames must be at least 1"),
    (lambda h: h.add_microphone(2**32), ValueError, r"^device_id must be at most 4294967295 \(32 bits\)"),
    (lambda h: h.add_microphone(-1), ValueError, "^device_id must be at least 0"),
    (lambda h: h.add_microphone(7.0), TypeError, "^device_id must be an integer, not float$"),
    (lambda h: h.add_microphone(True), TypeError, "^device_id must be an integer, not bool$"),
    (lambda h: h.add_microphone(7, sample_format="float"), ValueError, "^sample_format must be one of 'f32', "),
    (lambda h: h.add_microphone(7, name=b"Desk"), TypeError, "^name must be a str"),
    (lambda h: h.add_microphone(7, signal=0.5), TypeError, "^signal must be a testing.Signal or None"),
    (lambda h: h.add_microphone(7, default=1), TypeError, "^default must be a bool, not int$"),
    (lambda h: h.set_default_microphone(2**32), ValueError, "^device_id must be at most"),
    (lambda h: h.add_application(2**31, "Player"), ValueError, r"^pid must be at most 2147483647 \(32 bits\)"),
    (lambda h: h.add_application(-(2**31) - 1, "Player"), ValueError, "^pid must be at least -2147483648"),
    (lambda h: h.add_display(1, width=0), ValueError, "^width must be at least 1"),
    (lambda h: h.set_content_fetch("fail"), ValueError, "^description is needed when mode is 'fail'$"),
    (lambda h: h.set_content_fetch("succeed", "why"), ValueError, "^description applies only when mode is 'fail'"),
    (lambda h: h.set_content_fetch("sometimes"), ValueError, "^mode must be one of 'succeed', "),
    (lambda h: h.set_pacing("fast"), ValueError, "^mode must be one of 'real_time', 'as_fast_as_possible', "),
    (lambda h: h.set_pacing(None), TypeError, "^mode must be a str, not NoneType$"),
    (lambda h: h.set_microphone_faults(unit="all"), ValueError, "^unit must be one of 'both', "),
    (lambda h: h.set_microphone_faults(start="hang"), TypeError, "^start must be a testing.Fault or None"),
    (lambda h: h.set_microphone_faults(stop=testing.fail(description="unplugged")), ValueError,
     "^stop: microphone units fail with a status, not a description$"),
    (lambda h: h.set_microphone_faults(render_status=0), ValueError, "^render_status must be a nonzero status"),
    (lambda h: h.set_capture_faults(start=testing.fail(status=-50)), ValueError,
     "^start: capture streams fail with a description, not a status$"),
    (lambda h: h.set_capture_faults(refuse_output=None), TypeError, "^refuse_output must be a bool"),
    (lambda h: h.set_microphone_access("granted"), ValueError, "^state must be one of 'not_determined', "),
    (lambda h: h.set_microphone_access(3.0), TypeError, "^state must be a str or an int, not float$"),
    (lambda h: h.set_microphone_access(2**63), ValueError, r"^state must be at most .* \(64 bits\)"),
    (lambda h: h.set_microphone_prompt_answer("yes"), ValueError, "^answer must be one of 'unanswered', "),
    (lambda h: h.set_screen_capture_allowed(1), TypeError, "^allowed must be a bool"),
    (lambda h: h.wait_hanging_operations(1, timeout=-1), ValueError, "^timeout must be at least 0.0"),
    (lambda h: h.wait_hanging_operations(-1), ValueError, "^count must be at least 0"),
    (lambda h: h.deliver_microphone_buffers(0), ValueError, "^count must be at least 1"),
    (lambda h: h.deliver_microphone_buffers(1, timeout=float("nan")), ValueError, "^timeout must be a finite"),
    (lambda h: h.deliver_microphone_buffers(1), RuntimeError,
     "^no microphone unit has been created since the host was reset$"),
    (lambda h: h.deliver_microphone_buffers(1, unit=99), ValueError, "^unit 99 is not a microphone unit"),
    (lambda h: h.deliver_capture_buffers(1), RuntimeError, "^no capture stream has been created"),
    (lambda h: h.fail_capture_stream("gone"), RuntimeError, "^no capture stream has been created"),
    (lambda h: h.fail_capture_stream("gone", code=2**63), ValueError, "^code must be at most"),
    (lambda h: h.set_sample_buffer_layout("mono"), TypeError, "^layout must be a testing.SampleBufferLayout"),
])
def test_refused_host_arguments_change_nothing(host, call, error, message):
    with pytest.raises(error, match=message):
        call(host)
    assert tessaro.list_microphones() == []


@pytest.mark.parametrize("make, error, message", [
    (lambda: testing.delay(-0.1), ValueError, "^seconds must be at least 0.0"),
    (lambda: testing.delay(float("inf")), ValueError, "^seconds must be a finite number"),
    (lambda: testing.fail(status=0), ValueError, "^status must be a nonzero status: 0 means success$"),
    (lambda: testing.fail(status=2**31), ValueError, r"^status must be at most 2147483647 \(32 bits\)"),
    (lambda: testing.fail(description=""), ValueError, "^description must not be empty$"),
    (lambda: testing.sine(float("nan")), ValueError, "^frequency_hz must be a finite number"),
    (lambda: testing.sine(440, amplitude="loud"), TypeError, "^amplitude must be a real number"),
    (lambda: testing.ramp(step=1e39), ValueError, "^step must be a finite number within float32"),
    (lambda: testing.samples([]), ValueError, r"^samples must not be empty, got shape \(0,\)$"),
    (lambda: testing.samples(np.zeros((4, 0))), ValueError, "^samples must not be empty"),
    (lambda: testing.samples(np.zeros((2, 2, 2))), ValueError, "^samples must be 1-D .* not 3-D$"),
    (lambda: testing.samples(0.5), ValueError, "^samples must be 1-D .* not 0-D$"),
    (lambda: testing.samples(["a", "b"]), TypeError, "^samples must hold real numbers"),
    (lambda: testing.samples([1j]), TypeError, "^samples must hold real numbers"),
    (lambda: testing.samples([0.5], loop=None), TypeError, "^loop must be a bool"),
    (lambda: Layout.interleaved(0), ValueError, "^channels must be at least 1"),
    (lambda: Layout.planar(0), ValueError, "^planes must be at least 1"),
    (lambda: Layout(frames=-1), ValueError, "^frames must be at least 0"),
    (lambda: Layout(planes=[2]), TypeError, "^planes must hold testing.Plane objects, not int$"),
    (lambda: Layout(output="video"), ValueError, "^output must be one of 'audio', 'screen'"),
    (lambda: testing.Plane(channels=2**32), ValueError, "^channels must be at most"),
    (lambda: testing.Plane(misaligned=1), TypeError, "^misaligned must be a bool"),
    (lambda: testing.Signal("noise"), ValueError, "^kind must be one of 'silence', "),
    (lambda: testing.ramp().values(4, channels=0), ValueError, "^channels must be at least 1"),
    (lambda: testing.ramp().values(4, sample_rate=-1), ValueError, "^sample_rate must be greater than 0"),
])
def test_refused_signal_fault_and_layout_arguments(make, error, message):
    with pytest.raises(error, match=message):
        make()
