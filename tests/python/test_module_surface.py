"""The module's surface: what it exports, in which order, with which names and
signatures, and which classes Python may call."""

import inspect
import shutil
import subprocess

import pytest

from conftest import tessaro

CLASSES = [
    "_AudioEngineBackend", "_AsrSinkBackend", "_WavSinkBackend", "LatencyStats", "PipelineStats",
    "ProcessorStats", "StreamStats", "AsrInputStats", "WavSinkStats",
]
FUNCTIONS = [
    "list_microphones", "list_displays", "list_applications", "screen_capture_access", "microphone_access",
    "_create_asr_sink", "_create_wav_sink", "_create_wav_sink_with_config",
]


def test_exports_exactly_the_classes_and_functions_in_registration_order():
    public = [name for name in vars(tessaro) if not name.startswith("__")]
    assert public == CLASSES + FUNCTIONS
    assert tessaro.__doc__ == ""


@pytest.mark.parametrize("name", CLASSES + FUNCTIONS)
def test_every_entry_reports_the_module_and_its_name(name):
    entry = getattr(tessaro, name)
    assert entry.__module__ == "tessaro._tessaro"
    assert entry.__name__ == name
    if inspect.isclass(entry):
        assert entry.__qualname__ == name


@pytest.mark.parametrize("callable_, parameters", [
    (tessaro._create_wav_sink, ["engine", "sink_id", "route_ids", "fd", "mix_gain"]),
    (tessaro._create_wav_sink_with_config,
     ["engine", "sink_id", "route_ids", "fd", "sample_rate", "channels", "sample_format", "mix_gain"]),
    (tessaro._create_asr_sink,
     ["engine", "sink_id", "route_ids", "sample_rate", "channels", "sample_format", "chunk_frames", "callback"]),
    (tessaro.list_microphones, []),
    (tessaro._AudioEngineBackend.create_stream, ["self", "stream_id", "source_kind", "config"]),
    (tessaro._AudioEngineBackend.add_processor, ["self", "stream_id", "processor_id", "processor_kind", "config"]),
    (tessaro._AudioEngineBackend.route, ["self", "route_id", "stream_id"]),
    (tessaro._WavSinkBackend.close, ["self", "engine"]),
    (tessaro._AsrSinkBackend.close_no_restore, ["self"]),
])
def test_signatures_are_introspectable(callable_, parameters):
    assert list(inspect.signature(callable_).parameters) == parameters
    assert callable_.__doc__ is None or callable_.__doc__ == ""


def test_defaults_show_in_signatures():
    for function in (tessaro.screen_capture_access, tessaro.microphone_access):
        assert inspect.signature(function).parameters["prompt"].default is False
    assert inspect.signature(tessaro._WavSinkBackend.close).parameters["engine"].default is None
    assert tessaro._AudioEngineBackend.__text_signature__ == "(*, ring_capacity=4096, chunk_queue_capacity=32)"
    parameters = inspect.signature(tessaro._AudioEngineBackend).parameters
    assert [(p.name, p.kind, p.default) for p in parameters.values()] == [
        ("ring_capacity", inspect.Parameter.KEYWORD_ONLY, 4096),
        ("chunk_queue_capacity", inspect.Parameter.KEYWORD_ONLY, 32),
    ]


def test_only_the_engine_has_a_constructor():
    tessaro._AudioEngineBackend().close()
    tessaro._AudioEngineBackend(ring_capacity=96_000, chunk_queue_capacity=64).close()
    with pytest.raises(TypeError, match="positional"):
        tessaro._AudioEngineBackend(1)
    with pytest.raises(TypeError, match="'config'"):
        tessaro._AudioEngineBackend(config={})
    for name in CLASSES[1:]:
        with pytest.raises(TypeError, match=rf"^cannot create 'tessaro\._tessaro\.{name}' instances$"):
            getattr(tessaro, name)()


@pytest.mark.parametrize("keyword, value, error, text", [
    ("ring_capacity", 0, ValueError, "between 1 and 2147483648"),
    ("ring_capacity", 2**31 + 1, ValueError, "between 1 and 2147483648"),
    ("ring_capacity", -1, ValueError, "between 1 and 2147483648"),
    ("ring_capacity", 2**80, ValueError, "between 1 and 2147483648"),
    ("ring_capacity", True, TypeError, "must be an integer, not bool"),
    ("ring_capacity", 4096.0, TypeError, "must be an integer, not float"),
    ("chunk_queue_capacity", 0, ValueError, "between 1 and 65536"),
    ("chunk_queue_capacity", 65537, ValueError, "between 1 and 65536"),
    ("chunk_queue_capacity", False, TypeError, "must be an integer, not bool"),
    ("chunk_queue_capacity", "32", TypeError, "must be an integer, not str"),
])
def test_engine_capacities_out_of_range_or_of_the_wrong_type_are_refused(keyword, value, error, text):
    with pytest.raises(error, match=rf"^_AudioEngineBackend\(\) argument '{keyword}' .*{text}"):
        tessaro._AudioEngineBackend(**{keyword: value})


def test_engine_capacities_at_their_limits_are_taken():
    for capacities in ({"ring_capacity": 1}, {"ring_capacity": 2**31}, {"chunk_queue_capacity": 1},
                       {"chunk_queue_capacity": 65536}):
        tessaro._AudioEngineBackend(**capacities).close()


def test_classes_cannot_be_subclassed_or_changed():
    with pytest.raises(TypeError):
        type("Sub", (tessaro.StreamStats,), {})
    with pytest.raises(TypeError):
        tessaro._AudioEngineBackend.close = None


@pytest.mark.skipif(shutil.which("nm") is None, reason="nm is not installed")
def test_the_entry_point_is_the_only_exported_symbol():
    listing = subprocess.run(["nm", "-D", "--defined-only", tessaro.__file__], check=True, capture_output=True,
                             text=True).stdout
    assert [line.split()[-1] for line in listing.splitlines()] == ["PyInit__tessaro"]
    assert tessaro.__file__.endswith("_tessaro.abi3.so")
