"""The ``tessaro`` command."""

from __future__ import annotations

import argparse
import contextlib
import sys
from collections.abc import Callable, Sequence

from .. import _checks
from .sources import add_source_options

PROGRAM = "tessaro"

_HINTS = (
    ("no sound server", "start PulseAudio or PipeWire, or try the command with --virtual"),
    ("no running application named", "see 'tessaro devices' for the applications that run"),
    ("no microphone named", "see 'tessaro devices' for the microphones"),
    ("screen recording", "allow screen recording for this program in the system settings"),
    ("permission", "grant the permission in the system settings"),
)


def main(argv: Sequence[str] | None = None) -> int:
    """Run the command; returns its exit status (0 done, 1 failed, 2 usage)."""
    parser = _parser()
    arguments = parser.parse_args(argv)
    command: Callable[[argparse.Namespace], int] = arguments.run
    try:
        with _host(arguments.virtual, speech=getattr(arguments, "speech", False)):
            return command(arguments)
    except KeyboardInterrupt:
        return 130
    except (RuntimeError, ValueError, TypeError, OSError) as error:
        print(f"{PROGRAM}: error: {_one_line(error)}", file=sys.stderr)
        return 1


def _one_line(error: BaseException) -> str:
    text = " ".join(str(error).split()) or type(error).__name__
    if isinstance(error, OSError) and error.filename is not None and error.strerror:
        text = f"{error.filename}: {error.strerror}"
    for needle, hint in _HINTS:
        if needle in text:
            return f"{text} ({hint})"
    return text


def _host(virtual: bool, speech: bool) -> contextlib.AbstractContextManager[object]:
    if not virtual:
        return contextlib.nullcontext()
    from .demo_host import demo_host
    return demo_host(speech)


def _dtype(text: str) -> str:
    _checks.backend_format(text)
    return text


def _seconds(text: str) -> float:
    value = float(text)
    if not value > 0:
        raise ValueError(text)
    return value


def _parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(prog=PROGRAM, description="Capture audio: microphones, the system's output "
                                     "and applications' audio, to WAV files, pipes or a speech recogniser.")
    commands = parser.add_subparsers(title="commands", required=True, metavar="COMMAND")

    common = argparse.ArgumentParser(add_help=False)
    common.add_argument("--virtual", action="store_true",
                        help="run against the virtual host with demo signals (no audio hardware needed)")

    devices = commands.add_parser("devices", parents=[common], help="list microphones, outputs and applications",
                                  description="List what can be captured, with ids, defaults and permissions.")
    devices.add_argument("--json", action="store_true", help="print JSON instead of tables")
    devices.set_defaults(run=_lazy("devices"))

    capture = argparse.ArgumentParser(add_help=False, parents=[common])
    add_source_options(capture)
    form = capture.add_argument_group("format")
    form.add_argument("--rate", type=int, default=48000, help="sample rate in Hz (default 48000)")
    form.add_argument("--channels", type=int, default=2, choices=(1, 2), help="1 or 2 (default 2)")
    form.add_argument("--dtype", type=_dtype, default="int16", help="int16 (default) or float32")
    form.add_argument("--gain", type=float, default=1.0, help="gain applied to the mix (default 1.0)")
    capture.add_argument("--duration", type=_seconds, metavar="SECONDS", help="stop after this long (default: Ctrl-C)")
    capture.add_argument("--buffer", type=_seconds, metavar="SECONDS",
                         help="audio each reader may fall behind by before losing any (default about 0.04)")

    record = commands.add_parser("record", parents=[capture], help="record to a WAV file until Ctrl-C",
                                 description="Record to a WAV file until the duration or Ctrl-C; the file is "
                                 "always left valid. Progress goes to standard error.")
    record.add_argument("output", metavar="OUT.wav", help="the WAV file to write")
    record.set_defaults(run=_lazy("record"))

    stream = commands.add_parser("stream", parents=[capture], help="write PCM or WAV to standard output",
                                 description="Write the capture to standard output for another program; "
                                 "progress goes to standard error.")
    stream.add_argument("--format", choices=("raw", "wav"), default="raw",
                        help="raw interleaved PCM (default) or WAV with an open-ended header")
    stream.set_defaults(run=_lazy("stream"))

    listen = argparse.ArgumentParser(add_help=False, parents=[common])
    add_source_options(listen)
    transcribe = commands.add_parser(
        "transcribe", parents=[listen], help="print a live transcript (needs the transcribe extra)",
        description="Print a live transcript of English speech: the hypothesis as it forms on a terminal, "
        "one line per utterance. Captures 16 kHz mono; needs pip install 'tessaro[transcribe]'.")
    transcribe.add_argument("--output", metavar="FILE", help="also write the final lines to FILE")
    transcribe.add_argument("--wav", metavar="FILE", help="also record what was transcribed (16 kHz mono int16)")
    transcribe.add_argument("--json", action="store_true",
                            help="print JSON lines with the stream, start and end (seconds) and text")
    transcribe.add_argument("--duration", type=_seconds, metavar="SECONDS", help="stop after this long")
    transcribe.add_argument("--buffer", type=_seconds, metavar="SECONDS", help="as for record")
    transcribe.add_argument("--queue", type=int, default=256, metavar="CHUNKS",
                            help="20 ms chunks that may wait for the recogniser before any is dropped (default 256)")
    transcribe.set_defaults(run=_lazy("transcribe"), speech=True)
    return parser


def _lazy(name: str) -> Callable[[argparse.Namespace], int]:
    def run(arguments: argparse.Namespace) -> int:
        import importlib
        module = importlib.import_module(f"{__name__}.{name}")
        result: int = module.run(arguments)
        return result
    return run
