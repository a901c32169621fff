"""What can be captured, and whether the system lets us.

Microphones are the input devices (on Linux the sound server's sources that
are not monitors). Outputs are what system audio captures: on macOS the
displays whose audio it records, on Linux the sound server's outputs
(sinks). Applications are the running processes that can make sound.
"""

from __future__ import annotations

import dataclasses
import enum

from . import _tessaro

__all__ = [
    "Access",
    "Application",
    "Microphone",
    "Output",
    "applications",
    "microphone_access",
    "microphones",
    "outputs",
    "screen_capture_access",
]


@dataclasses.dataclass(frozen=True)
class Microphone:
    """An input device.

    Attributes
    ----------
    id : int
        The device id that :meth:`tessaro.Engine.microphone` takes.
    name : str
        The device's name as the system shows it.
    is_default : bool
        Whether this is the system's default input device.
    """

    id: int
    name: str
    is_default: bool


@dataclasses.dataclass(frozen=True)
class Output:
    """What system audio can capture: a display on macOS, a sound-server
    output on Linux.

    Attributes
    ----------
    id : int
        The id that :meth:`tessaro.Engine.system_audio` takes as ``output``.
    name : str
        Its name.
    width, height : int
        The display's size in pixels; 0 for a sound-server output.
    is_default : bool
        True for the first one, which system audio captures by default.
    """

    id: int
    name: str
    width: int
    height: int
    is_default: bool


@dataclasses.dataclass(frozen=True)
class Application:
    """A running application whose audio can be captured.

    Attributes
    ----------
    pid : int
        Its process id.
    name : str
        Its name.
    bundle_id : str
        Its bundle identifier (macOS) or binary name (Linux); may be empty.
    is_default : bool
        True for the first application listed.
    """

    pid: int
    name: str
    bundle_id: str
    is_default: bool


class Access(enum.Enum):
    """The state of the microphone permission."""

    AUTHORIZED = "authorized"
    DENIED = "denied"
    RESTRICTED = "restricted"
    NOT_DETERMINED = "not_determined"
    UNKNOWN = "unknown"

    def __str__(self) -> str:
        return self.value


def microphones() -> list[Microphone]:
    """List the input devices.

    Returns
    -------
    list of Microphone
        Empty when the device list cannot be read (for example when no
        sound server answers).
    """
    return [Microphone(**record) for record in _tessaro.list_microphones()]


def outputs() -> list[Output]:
    """List what system audio can capture, the default first.

    Raises
    ------
    RuntimeError
        When the list cannot be fetched (no sound server, or no
        screen-recording permission); the message starts with "driver error: ".
    """
    return [Output(**record) for record in _tessaro.list_displays()]


def applications() -> list[Application]:
    """List the running applications whose audio can be captured.

    Raises
    ------
    RuntimeError
        As :func:`outputs`.
    """
    return [Application(**record) for record in _tessaro.list_applications()]


def microphone_access(prompt: bool = False) -> Access:
    """The microphone permission; with ``prompt`` the system may ask the
    user, and this returns at once without waiting for the answer."""
    return Access(_tessaro.microphone_access(prompt))


def screen_capture_access(prompt: bool = False) -> bool:
    """Whether system and application audio may be captured (macOS: the
    screen-recording permission; Linux: a sound server answers)."""
    return bool(_tessaro.screen_capture_access(prompt))
