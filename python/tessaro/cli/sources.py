"""The capture options shared by the commands: --mic, --system, --app."""

from __future__ import annotations

import argparse

from ..engine import Engine, Stream


def add_source_options(parser: argparse.ArgumentParser) -> None:
    group = parser.add_argument_group("what to capture (default: --mic)")
    group.add_argument("--mic", nargs="?", const="", metavar="ID",
                       help="a microphone: its id or name (see 'tessaro devices'); the default input without one")
    group.add_argument("--system", nargs="?", const="", metavar="OUTPUT",
                       help="everything the system plays on an output (its id; the default output without one)")
    group.add_argument("--app", action="append", default=[], metavar="NAME|PID",
                       help="an application's audio, by name or process id; repeat for more")


def open_streams(engine: Engine, arguments: argparse.Namespace) -> list[Stream]:
    """The streams the options ask for, the default microphone when none."""
    streams = []
    if arguments.mic is not None or not (arguments.system is not None or arguments.app):
        device = arguments.mic or None
        streams.append(engine.microphone(int(device) if device and device.isdigit() else device))
    if arguments.system is not None:
        output = arguments.system
        if output and not output.isdigit():
            raise ValueError(f"--system takes an output id, not {output!r}; see 'tessaro devices'")
        streams.append(engine.system_audio(int(output) if output else None))
    if arguments.app:
        choices: list[int | str] = [int(app) if app.isdigit() else app for app in arguments.app]
        streams.append(engine.application_audio(*choices))
    return streams
