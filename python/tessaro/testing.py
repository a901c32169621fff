"""Test capture code without audio hardware: script the virtual host.

tessaro captures from the machine's sound server unless a program asks for
the *virtual host*, an in-process simulation of the system's input devices,
displays, running applications and capture permissions: :func:`virtual_host`
installs it for a block, and ``TESSARO_HOST=virtual`` in the environment for a
whole process. ``tessaro._tessaro`` then captures from it exactly as it would
from the real platform, and this module scripts it from the same process: add
microphones that play a given signal, displays and applications, grant or
refuse permissions, make platform operations fail, hang or take time, and
deliver audio buffers one at a time for deterministic tests.

The host starts empty, like a machine without audio hardware: no microphones,
no default input device, no displays, no applications and **no permission
granted**. Set the permissions first:

* without microphone authorisation a microphone delivers silence, as the
  platform does: call ``host.set_microphone_access("authorized")``;
* without screen-recording permission every content fetch fails (so displays
  and applications cannot be listed and their audio cannot be captured): call
  ``host.set_screen_capture_allowed(True)``.

Example: a microphone that plays known samples, delivered on demand::

    import numpy as np
    import tessaro._tessaro as tessaro
    from tessaro import testing

    with testing.virtual_host() as host:
        host.set_microphone_access("authorized")
        host.set_pacing("on_demand")
        speech = np.linspace(-0.5, 0.5, 480, dtype=np.float32)
        host.add_microphone(7, name="Desk Mic", signal=testing.samples(speech))

        chunks = []
        engine = tessaro._AudioEngineBackend()
        engine.create_stream("mic", "microphone", {"device_id": 7, "vpio_enabled": False})
        engine.route("voice", "mic")
        sink = tessaro._create_asr_sink(engine, "asr", ["voice"], 48000, 1, "f32", 480,
                                        lambda route, frames, samples: chunks.append(samples))
        assert host.deliver_microphone_buffers(4)   # four 480-frame buffers, then it waits
        ...
        sink.close(engine)
        engine.close()

The host is one per process: every :class:`VirtualHost` controls the same
one, and :func:`virtual_host` resets it to empty on entry and on exit, so do
not nest it. Settings of faults and sample-buffer layouts apply to units and
streams created after them.

Arguments are checked before they reach the host: a value of the wrong type
raises TypeError, an impossible one (zero channels, a negative timeout, an id
outside 32 bits, an unknown mode name) raises ValueError naming the argument.
"""

from __future__ import annotations

import contextlib
import dataclasses
import math
import numbers
import operator
import time
from collections.abc import Iterator

import numpy as np

from . import _virtual_host as _native

__all__ = [
    "CONTENT_FETCH_TIMEOUT_SECS",
    "DEFAULT_STREAM_FAILURE_DESCRIPTION",
    "DEFAULT_UNIT_FAILURE_STATUS",
    "SCREEN_RECORDING_DENIED",
    "Fault",
    "Plane",
    "SampleBufferLayout",
    "Signal",
    "VirtualHost",
    "delay",
    "fail",
    "hang",
    "ramp",
    "samples",
    "silence",
    "sine",
    "succeed",
    "virtual_host",
]

#: The error text of a content fetch while screen recording is not allowed.
SCREEN_RECORDING_DENIED: str = _native.SCREEN_RECORDING_DENIED
#: How long a content fetch waits for an answer that never comes.
CONTENT_FETCH_TIMEOUT_SECS: int = _native.CONTENT_FETCH_TIMEOUT_SECS
#: The status a failing unit operation answers unless told otherwise:
#: the platform's unspecified hardware error, 'what'.
DEFAULT_UNIT_FAILURE_STATUS = 0x77686174
#: The description a failing capture-stream operation gives unless told otherwise.
DEFAULT_STREAM_FAILURE_DESCRIPTION = "The operation could not be completed"

_U32_MAX = 2**32 - 1
_U64_MAX = 2**64 - 1
_I32_MIN, _I32_MAX = -(2**31), 2**31 - 1
_I64_MIN, _I64_MAX = -(2**63), 2**63 - 1
_F32_MAX = float(np.finfo(np.float32).max)
# Far more planes than any device has channels; keeps a slip of the finger
# from building gigabytes of buffers.
_MOST_PLANES = 4096

_SAMPLE_FORMATS = ("f32", "f64", "i8", "i16", "i24", "i32")
_UNIT_KINDS = {"both": ("voice_processing", "hardware"), "voice_processing": ("voice_processing",),
               "hardware": ("hardware",)}
_CONTENT_FETCH_MODES = ("succeed", "fail", "never_answer", "answer_with_nothing")
_PACINGS = ("real_time", "as_fast_as_possible", "on_demand")
_PROMPT_ANSWERS = ("unanswered", "allow", "deny")
# The platform's raw authorisation statuses.
_MICROPHONE_ACCESS = {"not_determined": 0, "restricted": 1, "denied": 2, "authorized": 3}
_OUTPUT_TYPES = ("audio", "screen")


# ---- Argument checks


def _type_name(value) -> str:
    return type(value).__name__


def _integer(value, name: str, low: int, high: int) -> int:
    if isinstance(value, (bool, np.bool_)) or not hasattr(type(value), "__index__"):
        raise TypeError(f"{name} must be an integer, not {_type_name(value)}")
    value = operator.index(value)
    if value < low:
        raise ValueError(f"{name} must be at least {low}, not {value}")
    if value > high:
        bits = {_U32_MAX: " (32 bits)", _I32_MAX: " (32 bits)", _U64_MAX: " (64 bits)", _I64_MAX: " (64 bits)"}
        raise ValueError(f"{name} must be at most {high}{bits.get(high, '')}, not {value}")
    return value


def _real(value, name: str, *, low: float | None = None, positive: bool = False, f32: bool = False) -> float:
    if isinstance(value, (bool, np.bool_)) or not isinstance(value, numbers.Real):
        raise TypeError(f"{name} must be a real number, not {_type_name(value)}")
    value = float(value)
    if not math.isfinite(value) or (f32 and abs(value) > _F32_MAX):
        raise ValueError(f"{name} must be a finite number{' within float32' if f32 else ''}, not {value!r}")
    if positive and value <= 0:
        raise ValueError(f"{name} must be greater than 0, not {value!r}")
    if low is not None and value < low:
        raise ValueError(f"{name} must be at least {low}, not {value!r}")
    return value


def _flag(value, name: str) -> bool:
    if not isinstance(value, (bool, np.bool_)):
        raise TypeError(f"{name} must be a bool, not {_type_name(value)}")
    return bool(value)


def _text(value, name: str) -> str:
    if not isinstance(value, str):
        raise TypeError(f"{name} must be a str, not {_type_name(value)}")
    return value


def _choice(value, name: str, choices) -> str:
    _text(value, name)
    if value not in choices:
        known = ", ".join(repr(choice) for choice in choices)
        raise ValueError(f"{name} must be one of {known}, not {value!r}")
    return value


def _timeout_ms(timeout, name: str = "timeout") -> int:
    # Rounded up: a wait never ends before the time asked for.
    return math.ceil(_real(timeout, name, low=0.0) * 1000)


def _status(value, name: str) -> int:
    status = _integer(value, name, _I32_MIN, _I32_MAX)
    if status == 0:
        raise ValueError(f"{name} must be a nonzero status: 0 means success")
    return status


# ---- Signals


class Signal:
    """What a virtual microphone or application plays; made by :func:`silence`,
    :func:`sine`, :func:`ramp` and :func:`samples`.

    Channel ``c`` of frame ``f`` at sample rate ``rate`` is:

    * silence: 0;
    * sine: ``amplitude * sin(2 pi frequency_hz f / rate)`` on every channel;
    * ramp: ``start + step * f`` on every channel (float32 arithmetic);
    * samples: the given frame ``f``, channel ``c mod channels``; repeated when
      ``loop``, else 0 after the end.

    Frames count from the first buffer a unit or stream delivers.
    :meth:`values` computes them exactly as the host does.
    """

    __slots__ = ("_kind", "_frequency_hz", "_amplitude", "_start", "_step", "_samples", "_loop")

    def __init__(self, kind, *, frequency_hz=440.0, amplitude=0.5, start=0.0, step=1.0, samples=None, loop=True):
        self._kind = _choice(kind, "kind", ("silence", "sine", "ramp", "samples"))
        self._frequency_hz = _real(frequency_hz, "frequency_hz")
        self._amplitude = _real(amplitude, "amplitude", f32=True)
        self._start = _real(start, "start", f32=True)
        self._step = _real(step, "step", f32=True)
        self._samples = None if samples is None else _sample_frames(samples)
        if (kind == "samples") != (self._samples is not None):
            raise ValueError("samples must be given for a 'samples' signal, and only for one")
        self._loop = _flag(loop, "loop")

    @property
    def kind(self) -> str:
        """"silence", "sine", "ramp" or "samples"."""
        return self._kind

    @property
    def frequency_hz(self) -> float:
        return self._frequency_hz

    @property
    def amplitude(self) -> float:
        return self._amplitude

    @property
    def start(self) -> float:
        return self._start

    @property
    def step(self) -> float:
        return self._step

    @property
    def samples(self) -> np.ndarray | None:
        """The given samples as a read-only float32 array (frames, channels)."""
        return self._samples

    @property
    def channels(self) -> int:
        """The channels of the given samples; 1 for the other kinds."""
        return 1 if self._samples is None else self._samples.shape[1]

    @property
    def loop(self) -> bool:
        return self._loop

    def values(self, frames: int, *, channels: int = 1, sample_rate: float = 48000.0,
               first_frame: int = 0) -> np.ndarray:
        """The float32 values of ``frames`` frames from ``first_frame`` on, as a
        device of ``channels`` channels at ``sample_rate`` plays them: shape
        (frames,) for one channel, (frames, channels) for more."""
        frames = _integer(frames, "frames", 0, _U32_MAX)
        channels = _integer(channels, "channels", 1, _U32_MAX)
        rate = _real(sample_rate, "sample_rate", positive=True)
        first = _integer(first_frame, "first_frame", 0, _U64_MAX)
        data = _native.signal_values(self._native(), first, frames, channels, rate)
        values = np.frombuffer(data, dtype=np.float32).copy()
        return values if channels == 1 else values.reshape(frames, channels)

    def _native(self) -> tuple:
        flat = None if self._samples is None else self._samples.reshape(-1)
        return (self._kind, self._frequency_hz, self._amplitude, self._start, self._step, flat, self.channels,
                self._loop)

    def __repr__(self) -> str:
        if self._kind == "sine":
            return f"testing.sine({self._frequency_hz!r}, amplitude={self._amplitude!r})"
        if self._kind == "ramp":
            return f"testing.ramp(start={self._start!r}, step={self._step!r})"
        if self._kind == "samples":
            frames, channels = self._samples.shape
            return f"testing.samples(<{frames} frames x {channels} channels>, loop={self._loop!r})"
        return "testing.silence()"


def _sample_frames(array) -> np.ndarray:
    values = np.asarray(array)
    if values.dtype.kind not in "biuf":
        raise TypeError(f"samples must hold real numbers, not {values.dtype}")
    if values.ndim not in (1, 2):
        raise ValueError(f"samples must be 1-D (mono) or 2-D (frames, channels), not {values.ndim}-D")
    if values.size == 0:
        raise ValueError(f"samples must not be empty, got shape {values.shape}")
    # A copy, so later changes to the caller's array do not reach the signal.
    frames = np.array(values, dtype=np.float32, order="C").reshape(values.shape[0], -1)
    frames.flags.writeable = False
    return frames


def silence() -> Signal:
    """Zeros on every channel."""
    return Signal("silence")


def sine(frequency_hz: float, amplitude: float = 0.5) -> Signal:
    """``amplitude * sin(2 pi frequency_hz f / rate)`` on every channel."""
    return Signal("sine", frequency_hz=frequency_hz, amplitude=amplitude)


def ramp(start: float = 0.0, step: float = 1.0) -> Signal:
    """``start + step * f`` on every channel: each sample tells its frame."""
    return Signal("ramp", start=start, step=step)


def samples(array, loop: bool = True) -> Signal:
    """Given samples: a 1-D array-like is mono, a 2-D one is (frames, channels).

    Converted to float32 as NumPy converts; NaN and infinities pass as given,
    so code can be tested against them. Raises ValueError for an empty array
    or one of another shape, TypeError for one that does not hold real
    numbers. A device with more channels than the samples repeats them
    (channel ``c`` plays ``c mod channels``). With ``loop`` the samples repeat
    for ever, else zeros follow them.
    """
    return Signal("samples", samples=array, loop=loop)


# ---- Faults


class Fault:
    """How a platform operation (a start or a stop) behaves; made by
    :func:`succeed`, :func:`fail`, :func:`hang` and :func:`delay`."""

    __slots__ = ("_kind", "_status", "_description", "_delay_ms")

    def __init__(self, kind: str, *, status: int | None = None, description: str | None = None,
                 seconds: float = 0.0):
        self._kind = _choice(kind, "kind", ("succeed", "fail", "hang", "delay"))
        self._status = None if status is None else _status(status, "status")
        if description is not None and not _text(description, "description"):
            raise ValueError("description must not be empty")
        self._description = description
        self._delay_ms = _timeout_ms(seconds, "seconds")

    @property
    def kind(self) -> str:
        """"succeed", "fail", "hang" or "delay"."""
        return self._kind

    @property
    def status(self) -> int | None:
        return self._status

    @property
    def description(self) -> str | None:
        return self._description

    @property
    def seconds(self) -> float:
        return self._delay_ms / 1000

    def _for_unit(self, name: str) -> tuple:
        if self._description is not None:
            raise ValueError(f"{name}: microphone units fail with a status, not a description")
        status = DEFAULT_UNIT_FAILURE_STATUS if self._status is None else self._status
        return (self._kind, status if self._kind == "fail" else 0, "", self._delay_ms)

    def _for_stream(self, name: str) -> tuple:
        if self._status is not None:
            raise ValueError(f"{name}: capture streams fail with a description, not a status")
        description = DEFAULT_STREAM_FAILURE_DESCRIPTION if self._description is None else self._description
        return (self._kind, 0, description if self._kind == "fail" else "", self._delay_ms)

    def __repr__(self) -> str:
        if self._kind == "fail":
            return f"testing.fail(status={self._status!r}, description={self._description!r})"
        if self._kind == "delay":
            return f"testing.delay({self.seconds!r})"
        return f"testing.{self._kind}()"


def succeed() -> Fault:
    """The operation works."""
    return Fault("succeed")


def hang() -> Fault:
    """The operation blocks its caller until :meth:`VirtualHost.release_hangs`
    (or a reset), then succeeds."""
    return Fault("hang")


def delay(seconds: float) -> Fault:
    """The operation takes ``seconds`` (to the millisecond, rounded up), then succeeds."""
    return Fault("delay", seconds=seconds)


def fail(status: int | None = None, description: str | None = None) -> Fault:
    """The operation fails at once.

    A microphone unit answers ``status`` (a nonzero OSStatus; by default
    :data:`DEFAULT_UNIT_FAILURE_STATUS`); a capture stream reports
    ``description`` (by default :data:`DEFAULT_STREAM_FAILURE_DESCRIPTION`).
    Giving a unit a description, or a stream a status, is a ValueError when
    the fault is set.
    """
    return Fault("fail", status=status, description=description)


def _unit_action(fault, name: str) -> tuple:
    if fault is None:
        return ("succeed", 0, "", 0)
    if not isinstance(fault, Fault):
        raise TypeError(f"{name} must be a testing.Fault or None, not {_type_name(fault)}")
    return fault._for_unit(name)


def _stream_action(fault, name: str) -> tuple:
    if fault is None:
        return ("succeed", 0, "", 0)
    if not isinstance(fault, Fault):
        raise TypeError(f"{name} must be a testing.Fault or None, not {_type_name(fault)}")
    return fault._for_stream(name)


# ---- Sample-buffer layouts


@dataclasses.dataclass(frozen=True)
class Plane:
    """One audio buffer of a delivered sample buffer. It carries the next
    ``max(1, channels)`` channels of the stream's audio, interleaved; a
    ``channels`` of 0 reports zero channels while carrying one.

    ``frames_short``: this many frames fewer than the sample buffer's.
    ``null_data``, ``zero_length``: no data pointer, or zero bytes.
    ``extra_bytes``, ``misaligned``: bytes beyond the samples, or data two
    bytes off alignment, shapes a reader must not take as float32.
    """

    channels: int = 1
    frames_short: int = 0
    null_data: bool = False
    zero_length: bool = False
    extra_bytes: int = 0
    misaligned: bool = False

    def __post_init__(self):
        _integer(self.channels, "channels", 0, _U32_MAX)
        _integer(self.frames_short, "frames_short", 0, _U32_MAX)
        _integer(self.extra_bytes, "extra_bytes", 0, _U32_MAX)
        for name in ("null_data", "zero_length", "misaligned"):
            _flag(getattr(self, name), name)

    def _native(self) -> tuple:
        return (self.channels, self.frames_short, bool(self.null_data), bool(self.zero_length), self.extra_bytes,
                bool(self.misaligned))


@dataclasses.dataclass(frozen=True)
class SampleBufferLayout:
    """The shape of the sample buffers a capture stream delivers: its planes,
    ``frames`` frames each, an ``output`` of "audio" (or "screen", which an
    audio output ignores), and whether there is an audio buffer list at all.

    The default is what the host delivers unless told otherwise: one
    interleaved stereo plane of 480 frames. The class methods make the usual
    shapes.
    """

    planes: tuple[Plane, ...] = (Plane(2),)
    frames: int = 480
    output: str = "audio"
    buffer_list: bool = True

    def __post_init__(self):
        if isinstance(self.planes, (str, bytes)) or not hasattr(self.planes, "__iter__"):
            raise TypeError(f"planes must be a sequence of testing.Plane, not {_type_name(self.planes)}")
        planes = tuple(self.planes)
        for plane in planes:
            if not isinstance(plane, Plane):
                raise TypeError(f"planes must hold testing.Plane objects, not {_type_name(plane)}")
        object.__setattr__(self, "planes", planes)
        _integer(self.frames, "frames", 0, _U32_MAX)
        _choice(self.output, "output", _OUTPUT_TYPES)
        _flag(self.buffer_list, "buffer_list")

    @classmethod
    def mono(cls, frames: int = 480) -> SampleBufferLayout:
        """One mono plane."""
        return cls.interleaved(1, frames)

    @classmethod
    def interleaved(cls, channels: int, frames: int = 480) -> SampleBufferLayout:
        """One plane of ``channels`` interleaved channels."""
        return cls((Plane(_integer(channels, "channels", 1, _U32_MAX)),), frames)

    @classmethod
    def planar(cls, planes: int, frames: int = 480) -> SampleBufferLayout:
        """``planes`` mono planes."""
        return cls((Plane(1),) * _integer(planes, "planes", 1, _MOST_PLANES), frames)

    @classmethod
    def planar_unequal(cls, shortfall: int, frames: int = 480) -> SampleBufferLayout:
        """Two mono planes, the second ``shortfall`` frames shorter."""
        return cls((Plane(1), Plane(1, frames_short=shortfall)), frames)

    @classmethod
    def no_buffers(cls) -> SampleBufferLayout:
        """An audio buffer list without buffers."""
        return cls(())

    @classmethod
    def zero_length(cls, planes: int) -> SampleBufferLayout:
        """``planes`` mono planes of zero bytes each."""
        return cls((Plane(1, zero_length=True),) * _integer(planes, "planes", 1, _MOST_PLANES))

    @classmethod
    def screen(cls) -> SampleBufferLayout:
        """Screen frames instead of audio."""
        return cls(output="screen")

    @classmethod
    def without_buffer_list(cls) -> SampleBufferLayout:
        """Sample buffers without an audio buffer list."""
        return cls(buffer_list=False)


# ---- The host


class VirtualHost:
    """Controls the process's virtual host. Usually obtained from
    :func:`virtual_host`; every instance controls the same host."""

    def reset(self) -> None:
        """Back to the empty host: no devices, displays or applications, no
        permission, no faults, real-time pacing. Hung operations are released
        and delivery ends; units and streams that capture code still holds stay
        valid but are cut off from the host."""
        _native.reset()

    # ---- Microphones

    def add_microphone(self, device_id: int, *, name: str | None = "Virtual Microphone",
                       sample_rate: float = 48000.0, channels: int = 1, signal: Signal | None = None,
                       sample_format: str = "f32", interleaved: bool = True, buffer_frames: int = 480,
                       default: bool = False, packed: bool = True, adopts_requested_format: bool = False) -> None:
        """Adds an input device, or replaces the one with the same id (units
        bound to it see the new settings from their next buffer).

        ``name=None`` makes a device whose name cannot be read. Only "f32"
        packed devices are captured; "f64", "i8", "i16", "i24", "i32" and
        ``packed=False`` exist to exercise refusals. With
        ``adopts_requested_format`` a unit bound to the device reports the
        packed float32 format written to it instead of the device's own.
        ``default=True`` makes it the default input device (which is what the
        voice-processing unit captures); ``default=False`` leaves the default
        as it is. The signal defaults to silence. Ids 0 and 1 are the
        platform's "unknown" and "system" objects: prefer others.
        """
        device_id = _integer(device_id, "device_id", 0, _U32_MAX)
        if name is not None:
            _text(name, "name")
        rate = _real(sample_rate, "sample_rate", positive=True)
        channels = _integer(channels, "channels", 1, _U32_MAX)
        played = _signal(signal, "signal")
        sample_format = _choice(sample_format, "sample_format", _SAMPLE_FORMATS)
        interleaved = _flag(interleaved, "interleaved")
        buffer_frames = _integer(buffer_frames, "buffer_frames", 1, _U32_MAX)
        default = _flag(default, "default")
        packed = _flag(packed, "packed")
        adopts = _flag(adopts_requested_format, "adopts_requested_format")
        _native.set_input_device(device_id, name, rate, channels, sample_format, packed, interleaved, buffer_frames,
                                 adopts, played._native())
        if default:
            _native.set_default_input_device(device_id)

    def remove_microphone(self, device_id: int) -> None:
        """Removes the input device; the default input device is left as it is."""
        _native.remove_input_device(_integer(device_id, "device_id", 0, _U32_MAX))

    def set_default_microphone(self, device_id: int | None) -> None:
        """Makes the device the default input device; None leaves none."""
        if device_id is not None:
            device_id = _integer(device_id, "device_id", 0, _U32_MAX)
        _native.set_default_input_device(device_id)

    def set_device_list_readable(self, readable: bool) -> None:
        """False: reading the device list fails (microphones then list as none)."""
        _native.set_device_list_readable(_flag(readable, "readable"))

    def set_microphone_faults(self, *, start: Fault | None = None, stop: Fault | None = None, unit: str = "both",
                              missing: bool = False, create_status: int | None = None,
                              initialize_status: int | None = None, render_status: int | None = None) -> None:
        """How the audio units created from now on behave, replacing earlier
        faults of that kind of unit. ``unit`` is "voice_processing" (the
        default-device unit), "hardware" (the unit bound to a chosen device)
        or "both".

        ``start``, ``stop``: a :class:`Fault` for the unit's start and stop;
        None succeeds. ``missing``: the platform has no unit of this kind.
        ``create_status``, ``initialize_status``, ``render_status``: a nonzero
        status that creating, initialising or rendering answers; None works.
        """
        kinds = _UNIT_KINDS[_choice(unit, "unit", tuple(_UNIT_KINDS))]
        start_action = _unit_action(start, "start")
        stop_action = _unit_action(stop, "stop")
        missing = _flag(missing, "missing")
        statuses = [0 if status is None else _status(status, name) for name, status in
                    (("create_status", create_status), ("initialize_status", initialize_status),
                     ("render_status", render_status))]
        for kind in kinds:
            _native.set_unit_faults(kind, start_action, stop_action, missing, *statuses)

    def microphone_units(self) -> list[dict]:
        """Every audio unit made since the last reset, oldest first: "id",
        "kind" ("voice_processing" or "hardware"), "device_id" (None until
        initialised), "initialized", "running", "disposed",
        "callback_installed", "callbacks" (completed input callbacks),
        "failed_callbacks", "last_callback_status" and "calls" (the platform
        calls made on it, in order)."""
        return _native.units()

    def deliver_microphone_buffers(self, count: int, timeout: float = 10.0, *, unit: int | None = None) -> bool:
        """Asks the unit for ``count`` more buffers and waits until it has
        delivered them; True when all arrived within ``timeout`` seconds. With
        on-demand pacing the unit delivers nothing else. The unit is the most recently created one unless ``unit``
        names another (an "id" of :meth:`microphone_units`). RuntimeError when
        no unit exists."""
        count = _integer(count, "count", 1, _U64_MAX)
        timeout_ms = _timeout_ms(timeout)
        unit_id = self._target(unit, "unit", _native.last_unit, _native.units, "microphone unit")
        return _native.deliver_unit_buffers(unit_id, count, timeout_ms)

    # ---- Displays, applications, capture streams

    def add_display(self, display_id: int, *, width: int = 1920, height: int = 1080) -> None:
        """Adds a display; the first one is the main display. Ids are not
        checked for duplicates."""
        _native.add_display(_integer(display_id, "display_id", 0, _U32_MAX), _integer(width, "width", 1, _U32_MAX),
                            _integer(height, "height", 1, _U32_MAX))

    def remove_display(self, display_id: int) -> None:
        _native.remove_display(_integer(display_id, "display_id", 0, _U32_MAX))

    def add_application(self, pid: int, name: str, *, bundle_id: str = "", signal: Signal | None = None,
                        current_process: bool = False) -> None:
        """Adds a running application that plays ``signal`` (silence by
        default). ``pid`` may be negative. With ``current_process`` it stands
        for the capturing process itself, left out of streams that exclude
        the current process's audio."""
        _native.add_application(_integer(pid, "pid", _I32_MIN, _I32_MAX), _text(name, "name"),
                                _text(bundle_id, "bundle_id"), _signal(signal, "signal")._native(),
                                _flag(current_process, "current_process"))

    def remove_application(self, pid: int) -> None:
        _native.remove_application(_integer(pid, "pid", _I32_MIN, _I32_MAX))

    def set_content_fetch(self, mode: str, description: str | None = None) -> None:
        """How the next content fetches (listing displays and applications,
        creating screen-capture streams) are answered: "succeed" (fails with
        :data:`SCREEN_RECORDING_DENIED` while screen recording is not
        allowed), "fail" with ``description``, "never_answer" (the fetch times
        out after :data:`CONTENT_FETCH_TIMEOUT_SECS`) or
        "answer_with_nothing"."""
        mode = _choice(mode, "mode", _CONTENT_FETCH_MODES)
        if mode == "fail":
            if description is None:
                raise ValueError("description is needed when mode is 'fail'")
            _text(description, "description")
        elif description is not None:
            raise ValueError(f"description applies only when mode is 'fail', not {mode!r}")
        _native.set_content_fetch(mode, description or "")

    def content_fetches(self) -> int:
        """Content fetches made since the last reset."""
        return _native.content_fetches()

    def set_sample_buffer_layout(self, layout: SampleBufferLayout | None = None) -> None:
        """The shape of the sample buffers of capture streams created from now
        on; None is the default (:class:`SampleBufferLayout`)."""
        if layout is None:
            layout = SampleBufferLayout()
        if not isinstance(layout, SampleBufferLayout):
            raise TypeError(f"layout must be a testing.SampleBufferLayout or None, not {_type_name(layout)}")
        _native.set_sample_buffer_layout(layout.output, [plane._native() for plane in layout.planes], layout.frames,
                                         bool(layout.buffer_list))

    def set_capture_faults(self, *, start: Fault | None = None, stop: Fault | None = None,
                           refuse_output: bool = False) -> None:
        """How the screen-capture streams created from now on behave: a
        :class:`Fault` for their start and stop (None succeeds), and whether
        adding an output fails."""
        _native.set_stream_faults(_stream_action(start, "start"), _stream_action(stop, "stop"),
                                  _flag(refuse_output, "refuse_output"))

    def capture_streams(self) -> list[dict]:
        """Every screen-capture stream made since the last reset, oldest first:
        "id", "filter" ("display" or "display_including_applications"),
        "display_id", "application_pids", "captures_audio",
        "excludes_current_process_audio", "sample_rate", "channel_count" (each
        None when not configured), "output_registered", "output_type",
        "state" ("created", "capturing", "stopped", "stopped_with_error"),
        "released" and "buffers_delivered"."""
        return _native.streams()

    def deliver_capture_buffers(self, count: int, timeout: float = 10.0, *, stream: int | None = None) -> bool:
        """As :meth:`deliver_microphone_buffers`, for the most recently created
        capture stream (or ``stream``, an "id" of :meth:`capture_streams`)."""
        count = _integer(count, "count", 1, _U64_MAX)
        timeout_ms = _timeout_ms(timeout)
        stream_id = self._target(stream, "stream", _native.last_stream, _native.streams, "capture stream")
        return _native.deliver_stream_buffers(stream_id, count, timeout_ms)

    def set_delivery_log(self, enabled: bool) -> None:
        """While enabled, each microphone unit and capture stream notes when
        each of its deliveries begins; off by default and after a reset, so
        long runs keep flat memory. Read the notes with
        :meth:`microphone_delivery_times` and :meth:`capture_delivery_times`."""
        _native.set_delivery_log(_flag(enabled, "enabled"))

    def microphone_delivery_times(self, *, unit: int | None = None) -> np.ndarray:
        """When each logged delivery of the most recently created unit (or
        ``unit``) began, as int64 nanoseconds on the clock of
        :func:`time.monotonic_ns`."""
        unit_id = self._target(unit, "unit", _native.last_unit, _native.units, "microphone unit")
        return np.array(_native.unit_delivery_times(unit_id), dtype=np.int64)

    def capture_delivery_times(self, *, stream: int | None = None) -> np.ndarray:
        """As :meth:`microphone_delivery_times`, for a capture stream."""
        stream_id = self._target(stream, "stream", _native.last_stream, _native.streams, "capture stream")
        return np.array(_native.stream_delivery_times(stream_id), dtype=np.int64)

    def fail_capture_stream(self, description: str, code: int = -1, *, stream: int | None = None) -> None:
        """The platform stops the most recently created capture stream (or
        ``stream``) with an error: its delegate reports ``description`` and
        ``code``, and no more buffers arrive. Does nothing to a stream that is
        not capturing."""
        description = _text(description, "description")
        code = _integer(code, "code", _I64_MIN, _I64_MAX)
        stream_id = self._target(stream, "stream", _native.last_stream, _native.streams, "capture stream")
        _native.fail_stream(stream_id, description, code)

    # ---- Pacing and hangs

    def set_pacing(self, mode: str) -> None:
        """How units and streams deliver: "real_time" (a buffer every buffer
        duration, the default), "as_fast_as_possible", or "on_demand" (only
        the buffers asked for with ``deliver_*_buffers``)."""
        _native.set_pacing(_choice(mode, "mode", _PACINGS))

    def hanging_operations(self) -> int:
        """Operations blocked by a :func:`hang` right now."""
        return _native.hanging_operations()

    def wait_hanging_operations(self, count: int, timeout: float = 10.0) -> bool:
        """Waits until at least ``count`` operations hang; False on timeout."""
        return _native.wait_hanging_operations(_integer(count, "count", 0, _U64_MAX), _timeout_ms(timeout))

    def release_hangs(self) -> None:
        """Lets every hung operation finish, successfully."""
        _native.release_hangs()

    # ---- Permissions

    def set_microphone_access(self, state: str | int) -> None:
        """The microphone authorisation: "authorized", "denied", "restricted",
        "not_determined" (the host's initial state), or an int raw status
        (any value, to exercise unknown ones)."""
        if isinstance(state, str):
            status = _MICROPHONE_ACCESS[_choice(state, "state", tuple(_MICROPHONE_ACCESS))]
        elif isinstance(state, (bool, np.bool_)) or not hasattr(type(state), "__index__"):
            raise TypeError(f"state must be a str or an int, not {_type_name(state)}")
        else:
            status = _integer(state, "state", _I64_MIN, _I64_MAX)
        _native.set_microphone_status(status)

    def set_audio_media_type_available(self, available: bool) -> None:
        """False: the platform offers no audio media type to ask about."""
        _native.set_audio_media_type_available(_flag(available, "available"))

    def set_microphone_prompt_answer(self, answer: str) -> None:
        """What the user answers when asked for the microphone while access is
        not determined: "unanswered" (the default), "allow" or "deny"."""
        _native.set_microphone_prompt_answer(_choice(answer, "answer", _PROMPT_ANSWERS))

    def microphone_requests(self) -> int:
        """Times the microphone prompt was shown since the last reset."""
        return _native.microphone_requests()

    def set_screen_capture_allowed(self, allowed: bool) -> None:
        """Whether screen recording (and so system and application audio) is allowed."""
        _native.set_screen_capture_allowed(_flag(allowed, "allowed"))

    def set_screen_capture_prompt_answer(self, answer: str) -> None:
        """What the user answers when asked for screen recording: "unanswered"
        (the default), "allow" (takes effect for later checks) or "deny"."""
        _native.set_screen_capture_prompt_answer(_choice(answer, "answer", _PROMPT_ANSWERS))

    def screen_capture_requests(self) -> int:
        """Times the screen-recording prompt was shown since the last reset."""
        return _native.screen_capture_requests()

    # ----

    @staticmethod
    def _target(given, name: str, last, records, what: str) -> int:
        if given is None:
            target = last()
            if target is None:
                raise RuntimeError(f"no {what} has been created since the host was reset")
            return target
        target = _integer(given, name, 0, _U64_MAX)
        if all(record["id"] != target for record in records()):
            raise ValueError(f"{name} {target} is not a {what} of the host")
        return target

    def __repr__(self) -> str:
        return "<tessaro.testing.VirtualHost>"


def _signal(signal, name: str) -> Signal:
    if signal is None:
        return silence()
    if not isinstance(signal, Signal):
        raise TypeError(f"{name} must be a testing.Signal or None, not {_type_name(signal)}")
    return signal


# How long leaving the block waits for operations that its reset released
# (a hung start, say) to finish and release their native streams.
_RELEASE_GRACE_SECS = 2.0


def _give_back(previous: str) -> None:
    deadline = time.monotonic() + _RELEASE_GRACE_SECS
    while True:
        try:
            _native.select_host(previous)
            return
        except RuntimeError:
            if time.monotonic() > deadline:
                raise
            time.sleep(0.01)


@contextlib.contextmanager
def virtual_host() -> Iterator[VirtualHost]:
    """Installs the virtual host for the block, fresh and empty.

    On entry the process switches to the virtual host; on exit it goes back
    to the host it used before (the sound server, unless ``TESSARO_HOST``
    says otherwise). The host is reset on entry and again on exit, whether
    the block ends normally or by an exception; the exit reset also releases
    every hung operation.

    Raises
    ------
    RuntimeError
        On entry, when native streams of the current host are still open;
        on exit, when native streams of the virtual host are still open two
        seconds after the reset (close the engines first). Nothing is
        switched then.
    """
    previous = _native.current_host()
    _native.select_host("virtual")
    host = VirtualHost()
    host.reset()
    try:
        yield host
    finally:
        host.reset()
        _give_back(previous)
