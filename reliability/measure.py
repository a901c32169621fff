"""What the reliability scripts share: where tessaro is imported from, the
process's own resident memory and thread count, and a summary whose bounds
decide the exit code.

The scripts import the build in TESSARO_BUILD_PYTHON, else
build/reliability/python; set TESSARO_USE_INSTALLED=1 to use the installed
package instead.
"""

import os
import pathlib
import sys
import time

ROOT = pathlib.Path(__file__).resolve().parents[1]
BUILD_PYTHON = pathlib.Path(os.environ.get("TESSARO_BUILD_PYTHON", ROOT / "build" / "reliability" / "python"))

if not os.environ.get("TESSARO_USE_INSTALLED"):
    sys.path.insert(0, str(BUILD_PYTHON))

PAGE_SIZE = os.sysconf("SC_PAGE_SIZE")


def child_env():
    """Environment under which a child Python imports the same tessaro."""
    env = dict(os.environ)
    if not os.environ.get("TESSARO_USE_INSTALLED"):
        env["PYTHONPATH"] = os.pathsep.join(filter(None, [str(BUILD_PYTHON), env.get("PYTHONPATH")]))
    return env


def rss_bytes():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * PAGE_SIZE


def thread_count():
    with open("/proc/self/status") as status:
        return next(int(line.split()[1]) for line in status if line.startswith("Threads:"))


def wait_until(condition, timeout, interval=0.005):
    """True once condition() holds, False when timeout seconds pass first."""
    deadline = time.monotonic() + timeout
    while not condition():
        if time.monotonic() > deadline:
            return False
        time.sleep(interval)
    return True


def mib(count):
    return f"{count / 2**20:.2f} MiB"


class Summary:
    """Collects figures and bounds; `finish` prints them and gives the exit
    code: 1 when any bound is broken."""

    def __init__(self, name):
        self.name = name
        self.lines = []
        self.broken = []

    def figure(self, label, value):
        self.lines.append(f"  {label}: {value}")

    def bound(self, label, holds, detail):
        self.lines.append(f"  [{'ok' if holds else 'BROKEN'}] {label}: {detail}")
        if not holds:
            self.broken.append(label)

    def finish(self):
        print(f"{self.name}:")
        print("\n".join(self.lines))
        verdict = "all bounds hold" if not self.broken else "broken: " + ", ".join(self.broken)
        print(f"{self.name}: {verdict}", flush=True)
        return 1 if self.broken else 0


STREAMS = ("synthetic", "microphone", "system", "application")


def open_four_stream_engine(tessaro, synthetic_config):
    """An engine with one stream of each kind (the virtual microphone 7 at half
    gain, display 1, application 43), each routed to "<stream>/wav" and
    "<stream>/asr"."""
    engine = tessaro._AudioEngineBackend()
    engine.create_stream("synthetic", "synthetic", synthetic_config)
    engine.create_stream("microphone", "microphone", {"device_id": 7, "vpio_enabled": False})
    engine.add_processor("microphone", "trim", "gain", {"gain": 0.5})
    engine.create_stream("system", "system_audio", {"display_id": 1})
    engine.create_stream("application", "application_audio", {"pids": [43], "display_id": 1})
    for stream in STREAMS:
        engine.route(stream + "/wav", stream)
        engine.route(stream + "/asr", stream)
    return engine
