#!/usr/bin/env python3
"""Private, headless PulseAudio or PipeWire servers for tests.

    script/sound-server install
    script/sound-server run pulseaudio|pipewire -- CMD ARGS...

`run` starts a server of the given kind in a fresh temporary directory, runs
CMD with the environment below, then stops every process it started (by pid)
and removes the directory, also when CMD fails or on SIGINT/SIGTERM/SIGHUP,
and exits with CMD's status (128+N when CMD ends by signal N). A second
signal kills CMD.

Every server holds the same objects:
  tessaro_null    "Tessaro Null Output", the default output
  tessaro_null_2  "Tessaro Null Output 2"
  tessaro_feed    "Tessaro Feed", the default source: a pipe source at
                  48000 Hz, 1 channel, float32le that plays exactly the samples
                  fed to it, and silence while nothing is fed. Both servers
                  read it only while something records from it.
Null outputs are 48000 Hz, 2 channels, float32le; PulseAudio's without rewinds,
so that their monitors hold every sample played. PipeWire is clocked at 1024
frames. A mono capture of a stereo monitor is the channels' sum times 0.7071 on
PipeWire (a mono stream played there comes back 3 dB louder), their mean on
PulseAudio; a stereo capture is bit-exact on both.

Environment given to CMD (and in Server.env):
  PULSE_SERVER               unix:<dir>/pulse/native
  PULSE_COOKIE               <dir>/cookie
  PULSE_CLIENTCONFIG         <dir>/client.conf (no autospawn, no ~/.config)
  PULSE_RUNTIME_PATH         <dir>/pulse
  XDG_RUNTIME_DIR            <dir>, so that native PipeWire clients find the
  PIPEWIRE_RUNTIME_DIR       private server (or none), never the user's
  PIPEWIRE_REMOTE            pipewire-0
  TESSARO_TEST_SOUND_SERVER  pulseaudio or pipewire
  TESSARO_TEST_SOUND_DIR     <dir>
  TESSARO_TEST_FEED          <dir>/feed: a FIFO; float32le mono 48 kHz samples
                             written to it play through tessaro_feed in order.
                             One write of up to 1 MiB (5.4 s) plays without a
                             gap; silence fills the time between writes.
  TESSARO_TEST_SINK          tessaro_null
  TESSARO_TEST_SINK_2        tessaro_null_2
  TESSARO_TEST_SOURCE        tessaro_feed

Python use (import this file by path):
  with sound_server.start("pipewire") as server:     # or "pulseaudio"
      recording = server.record()                    # parec of tessaro_feed
      server.feed(samples)                           # float32 mono 48 kHz
      captured = recording.stop()
      player = server.play(samples, name="x")        # pacat; player.pid is its client pid
      server.clients(), server.pactl("info")
sound_server.available(kind) gives the reason a kind cannot start, or None.
A process running under `run` can use sound_server.attach() for the same
helpers; attach().stop() ends only what that object started.
"""

from __future__ import annotations

import argparse
import array
import atexit
import collections
import errno
import fcntl
import json
import os
import secrets
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import termios
import threading
import time
import weakref

KINDS = ("pulseaudio", "pipewire")
PACKAGES = ("pulseaudio", "pulseaudio-utils", "pipewire", "pipewire-pulse", "wireplumber")
BINARIES = {
    "pulseaudio": ("pulseaudio", "pactl", "pacat", "parec"),
    "pipewire": ("pipewire", "pipewire-pulse", "wireplumber", "pactl", "pacat", "parec"),
}
RATE = 48000
FRAME_BYTES = 4  # float32 mono
SINK = "tessaro_null"
SINK_2 = "tessaro_null_2"
SOURCE = "tessaro_feed"
# At PipeWire's default of 256 frames a VM drops and inserts audio.
PIPEWIRE_QUANTUM = 1024
START_TIMEOUT = 5.0
STOP_TIMEOUT = 2.0
PIPE_BYTES = 1 << 20
F_SETPIPE_SZ = getattr(fcntl, "F_SETPIPE_SZ", 1031)


class ServerError(RuntimeError):
    pass


def available(kind: str) -> str | None:
    """None when a server of this kind can start here, else the reason."""
    if kind not in KINDS:
        return f"unknown sound server kind {kind!r} (expected one of {', '.join(KINDS)})"
    missing = [name for name in BINARIES[kind] if shutil.which(name) is None]
    if missing:
        return f"{kind}: {', '.join(missing)} not installed (script/sound-server install)"
    return None


def start(kind: str, directory: str | os.PathLike | None = None, timeout: float = START_TIMEOUT) -> Server:
    """Starts a private server; the caller must stop() it (or use `with`).

    The servers also get SIGTERM when the thread that called start() ends
    (so that a killed test run leaves none behind): call it from a thread
    that outlives the server, such as the main thread."""
    server = Server(kind, directory)
    try:
        server._start(timeout)
    except BaseException:
        server.stop()
        raise
    return server


def attach(env=None) -> Server:
    """The server a `run` wrapper started for this process, from its environment."""
    env = os.environ if env is None else env
    kind = env.get("TESSARO_TEST_SOUND_SERVER")
    if kind not in KINDS or not env.get("TESSARO_TEST_SOUND_DIR"):
        raise ServerError("no private sound server in the environment (TESSARO_TEST_SOUND_SERVER unset)")
    server = Server.__new__(Server)
    server._init(kind, env["TESSARO_TEST_SOUND_DIR"], owned=False)
    server.env = {name: value for name, value in env.items() if name in _env_names()}
    _live_servers.add(server)
    return server


def _env_names():
    return {
        "PULSE_SERVER", "PULSE_COOKIE", "PULSE_CLIENTCONFIG", "PULSE_RUNTIME_PATH", "XDG_RUNTIME_DIR",
        "PIPEWIRE_RUNTIME_DIR", "PIPEWIRE_REMOTE", "TESSARO_TEST_SOUND_SERVER", "TESSARO_TEST_SOUND_DIR",
        "TESSARO_TEST_FEED", "TESSARO_TEST_SINK", "TESSARO_TEST_SINK_2", "TESSARO_TEST_SOURCE",
    }


def samples_to_bytes(samples, channels: int = 1) -> bytes:
    """float32le bytes from a NumPy array, an array('f'), a sequence of floats or bytes."""
    if isinstance(samples, (bytes, bytearray, memoryview)):
        data = bytes(samples)
    elif hasattr(samples, "astype"):
        data = samples.astype("<f4", copy=False).tobytes()
    else:
        values = array.array("f", samples)
        if sys.byteorder == "big":
            values.byteswap()
        data = values.tobytes()
    if len(data) % (FRAME_BYTES * channels):
        raise ValueError("samples do not fill whole float32 frames")
    return data


def bytes_to_samples(data: bytes):
    """float32 samples as a NumPy array when NumPy is there, else an array('f')."""
    data = data[: len(data) - len(data) % FRAME_BYTES]
    try:
        import numpy
    except ImportError:
        values = array.array("f", data)
        if sys.byteorder == "big":
            values.byteswap()
        return values
    return numpy.frombuffer(data, dtype="<f4").copy()


def process_alive(pid: int) -> bool:
    """True while pid runs; a zombie has ended (init here reaps them slowly)."""
    try:
        with open(f"/proc/{pid}/stat", "rb") as stat:
            fields = stat.read().rsplit(b")", 1)[1].split()
    except (FileNotFoundError, ProcessLookupError, IndexError):
        return False
    return fields[0] not in (b"Z", b"X")


_live_servers: "weakref.WeakSet[Server]" = weakref.WeakSet()


def _stop_all_at_exit():
    for server in list(_live_servers):
        server.stop()


atexit.register(_stop_all_at_exit)


class Server:
    """A private server, its helper processes and its temporary directory."""

    def __init__(self, kind: str, directory=None):
        reason = available(kind)
        if reason:
            raise ServerError(reason)
        created = directory is None
        if created:
            # Short path: a unix socket path must stay under 108 bytes.
            directory = tempfile.mkdtemp(prefix=f"tessaro-{kind}-", dir="/tmp")
        else:
            directory = os.path.abspath(directory)
            if len(os.path.join(directory, "pulse", "native").encode()) > 107:
                raise ServerError(f"{directory} is too long a path for a unix socket inside it")
            _refuse_used_directory(directory)
            created = not os.path.exists(directory)
            os.makedirs(directory, mode=0o700, exist_ok=True)
        self._init(kind, directory, owned=True)
        self._created_directory = created
        self.env = self._client_env()
        _live_servers.add(self)

    def _init(self, kind, directory, owned):
        self.kind = kind
        self.directory = str(directory)
        self._owned = owned
        self._created_directory = False
        self._servers: list[subprocess.Popen] = []
        self._children: list[subprocess.Popen] = []
        self._feeder: _Feeder | None = None
        self._lock = threading.Lock()
        self._stopped = False
        self.timings: dict[str, float] = {}

    # -- public ---------------------------------------------------------------

    @property
    def pids(self) -> list[int]:
        """Pids of the server processes, in start order."""
        return [process.pid for process in self._servers]

    @property
    def child_pids(self) -> list[int]:
        """Pids of the players and recorders this object started."""
        return [process.pid for process in self._children]

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()

    def __del__(self):
        if not getattr(self, "_stopped", True):
            self.stop()

    def pactl(self, *args, check: bool = True, timeout: float = 10.0) -> str:
        """Runs pactl against this server; returns its standard output."""
        result = subprocess.run(["pactl", *map(str, args)], env=self._run_env(), capture_output=True,
                                text=True, timeout=timeout)
        if check and result.returncode:
            raise ServerError(f"pactl {' '.join(map(str, args))}: {result.stderr.strip() or result.returncode}")
        return result.stdout

    def _pactl_ok(self, *args) -> bool:
        return subprocess.run(["pactl", *args], env=self._run_env(), capture_output=True,
                              timeout=10).returncode == 0

    def pactl_json(self, *args):
        """pactl -f json output, parsed; e.g. pactl_json('list', 'clients')."""
        return json.loads(self.pactl("-f", "json", *args) or "null")

    def clients(self) -> list[dict]:
        return self.pactl_json("list", "clients")

    def feed(self, samples, timeout: float | None = None):
        """Plays float32 mono 48 kHz samples through tessaro_feed, without a gap.

        Returns once the server has taken the last sample from the pipe. Silence
        comes before and after. Samples fed by consecutive calls may have
        silence between them. Both servers read the pipe only while something
        records from tessaro_feed: start the capture first, or feed() waits
        for one until its timeout.
        """
        data = samples_to_bytes(samples)
        if self._feeder is not None:
            self._feeder.feed(data, timeout)
            return
        # Attached: the feeder of the owning process reads the FIFO.
        with open(self.env["TESSARO_TEST_FEED"], "wb", buffering=0) as fifo:
            for offset in range(0, len(data), PIPE_BYTES):
                fifo.write(data[offset:offset + PIPE_BYTES])
        time.sleep(len(data) / FRAME_BYTES / RATE + 0.25)

    def play(self, samples, rate: int = RATE, channels: int = 1, name: str = "tessaro-test-player",
             latency_ms: int = 200, device: str | None = None, keep_open: bool = False,
             properties: dict | None = None) -> subprocess.Popen:
        """Starts pacat playing float32 samples (interleaved if channels > 1).

        The Popen's pid is the client's application.process.id. With keep_open
        the player stays connected after the samples (playing nothing) until
        its stdin is closed or it is terminated. stop() ends it in any case.
        """
        data = samples_to_bytes(samples, channels)
        command = ["pacat", "--playback", "--raw", "--format=float32le", f"--rate={rate}",
                   f"--channels={channels}", f"--client-name={name}", f"--stream-name={name}",
                   f"--latency-msec={latency_ms}"]
        if device:
            command.append(f"--device={device}")
        for key, value in (properties or {}).items():
            command.append(f"--property={key}={value}")
        process = self._spawn_child(command, stdin=subprocess.PIPE, stdout=subprocess.DEVNULL)

        def write():
            try:
                process.stdin.write(data)
                process.stdin.flush()
                if not keep_open:
                    process.stdin.close()
            except (BrokenPipeError, ValueError, OSError):
                pass

        threading.Thread(target=write, daemon=True, name=f"play-{process.pid}").start()
        return process

    def record(self, device: str | None = None, channels: int = 1, rate: int = RATE,
               latency_ms: int | None = 20, monitor_stream: int | None = None,
               name: str = "tessaro-test-recorder") -> Recording:
        """Starts parec recording float32 from device (default source)."""
        command = ["parec", "--raw", "--format=float32le", f"--rate={rate}", f"--channels={channels}",
                   f"--client-name={name}", f"--stream-name={name}"]
        if latency_ms is not None:
            command.append(f"--latency-msec={latency_ms}")
        if device:
            command.append(f"--device={device}")
        if monitor_stream is not None:
            command.append(f"--monitor-stream={monitor_stream}")
        started = time.monotonic()
        process = self._spawn_child(command, stdout=subprocess.PIPE)
        return Recording(process, channels, rate, started)

    def stop(self):
        """Ends every process this object started (by pid) and removes the directory."""
        with self._lock:
            if self._stopped:
                return
            self._stopped = True
        began = time.monotonic()
        if self._feeder is not None:
            self._feeder.close()
        for process in reversed(self._children):
            _end(process)
        for process in reversed(self._servers):
            _end(process)
        if self._owned:
            if self._created_directory:
                shutil.rmtree(self.directory, ignore_errors=True)
            else:
                for entry in os.listdir(self.directory):
                    path = os.path.join(self.directory, entry)
                    if os.path.isdir(path) and not os.path.islink(path):
                        shutil.rmtree(path, ignore_errors=True)
                    else:
                        os.unlink(path)
        self.timings["stop"] = time.monotonic() - began
        _live_servers.discard(self)

    # -- start-up ---------------------------------------------------------------

    def _path(self, *parts) -> str:
        return os.path.join(self.directory, *parts)

    def _client_env(self) -> dict[str, str]:
        return {
            "PULSE_SERVER": "unix:" + self._path("pulse", "native"),
            "PULSE_COOKIE": self._path("cookie"),
            "PULSE_CLIENTCONFIG": self._path("client.conf"),
            "PULSE_RUNTIME_PATH": self._path("pulse"),
            "XDG_RUNTIME_DIR": self.directory,
            "PIPEWIRE_RUNTIME_DIR": self.directory,
            "PIPEWIRE_REMOTE": "pipewire-0",
            "TESSARO_TEST_SOUND_SERVER": self.kind,
            "TESSARO_TEST_SOUND_DIR": self.directory,
            "TESSARO_TEST_FEED": self._path("feed"),
            "TESSARO_TEST_SINK": SINK,
            "TESSARO_TEST_SINK_2": SINK_2,
            "TESSARO_TEST_SOURCE": SOURCE,
        }

    def _run_env(self) -> dict[str, str]:
        env = _scrubbed(os.environ)
        env.update(self.env)
        return env

    def _server_env(self) -> dict[str, str]:
        """The servers see only the private directory: no HOME config or state,
        no session bus (so they never claim the user's D-Bus names), no display."""
        env = _scrubbed(os.environ)
        for name in ("HOME", "DISPLAY", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS"):
            env.pop(name, None)
        env.update(self.env)
        env.update({
            "HOME": self._path("home"),
            "XDG_CONFIG_HOME": self._path("config"),
            "XDG_STATE_HOME": self._path("state"),
            "XDG_DATA_HOME": self._path("data"),
            "XDG_CACHE_HOME": self._path("cache"),
            "DBUS_SESSION_BUS_ADDRESS": "unix:path=" + self._path("no-session-bus"),
            "WIREPLUMBER_CONFIG_DIR": self._path("config", "wireplumber"),
            "PIPEWIRE_CONFIG_DIR": self._path("config", "pipewire"),
            "PULSE_CONFIG": self._path("config", "pulse", "daemon.conf"),
            "PULSE_CONFIG_PATH": self._path("config", "pulse"),
            "PULSE_STATE_PATH": self._path("state", "pulse"),
        })
        return env

    def _start(self, timeout: float):
        began = time.monotonic()
        deadline = began + timeout
        for sub in ("home", "config", "state", "data", "cache", "pulse"):
            os.makedirs(self._path(sub), mode=0o700, exist_ok=True)
        _write(self._path("cookie"), secrets.token_bytes(256), 0o600)
        _write(self._path("client.conf"), b"autospawn = no\n")
        os.mkfifo(self._path("feed"), 0o600)
        source_fifo = self._path("source.fifo")  # made by the server: a stale one would block
        if self.kind == "pulseaudio":
            self._start_pulseaudio(source_fifo, deadline)
        else:
            self._start_pipewire(source_fifo, deadline)
        try:
            self._feeder = _Feeder(self.kind, source_fifo, self._path("feed"), deadline, self._servers)
            self._wait_defaults(deadline)
        except ServerError as error:
            self._fail(str(error).removeprefix(f"{self.kind}: "))
        self.timings["start"] = time.monotonic() - began

    def _spawn_server(self, command: list[str], log_name: str) -> subprocess.Popen:
        log = open(self._path(log_name), "wb")
        try:
            process = subprocess.Popen(_with_parent_death_signal(command), env=self._server_env(),
                                       stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT,
                                       start_new_session=True, cwd=self.directory)
        finally:
            log.close()
        process.name = command[0]
        self._servers.append(process)
        return process

    def _spawn_child(self, command, **kwargs) -> subprocess.Popen:
        with self._lock:  # stop() must see every child
            if self._stopped:
                raise ServerError("server stopped")
            process = subprocess.Popen(command, env=self._run_env(), **kwargs)
            self._children.append(process)
        return process

    def _modules(self, source_fifo: str) -> list[str]:
        """The same objects on both kinds, as PulseAudio module arguments."""
        # PulseAudio's null sink rewinds when a stream starts, and its monitor
        # then misses the first 20 ms; with rewinds it also renders 2-second
        # blocks while no client asks for low latency.
        sink = f"{_NULL_SINK_FORMAT} norewinds=1" if self.kind == "pulseaudio" else _NULL_SINK_FORMAT
        return [
            f"module-null-sink sink_name={SINK} {sink} "
            "sink_properties='device.description=\"Tessaro Null Output\"'",
            f"module-null-sink sink_name={SINK_2} {sink} "
            "sink_properties='device.description=\"Tessaro Null Output 2\"'",
            f"module-pipe-source source_name={SOURCE} file={source_fifo} {_FEED_FORMAT} "
            "source_properties='device.description=\"Tessaro Feed\"'",
        ]

    def _start_pulseaudio(self, source_fifo: str, deadline: float):
        socket_path = self._path("pulse", "native")
        os.makedirs(self._path("config", "pulse"), exist_ok=True)
        _write(self._path("config", "pulse", "daemon.conf"), (
            "default-sample-format = float32le\n"
            "default-sample-rate = 48000\n"
            "alternate-sample-rate = 48000\n"
            "default-sample-channels = 2\n"
            "exit-idle-time = -1\n"
        ).encode())
        _write(self._path("server.pa"), "".join([
            f"load-module module-native-protocol-unix socket={socket_path} auth-cookie={self._path('cookie')}\n",
            *(f"load-module {module}\n" for module in self._modules(source_fifo)),
            f"set-default-sink {SINK}\n",
            f"set-default-source {SOURCE}\n",
        ]).encode())
        process = self._spawn_server(["pulseaudio", "-n", "-F", self._path("server.pa"), "--daemonize=no",
                                      "--exit-idle-time=-1", "--use-pid-file=no", "--system=no",
                                      "--disallow-exit"], "pulseaudio.log")
        self._wait_socket(process, socket_path, deadline)

    def _start_pipewire(self, source_fifo: str, deadline: float):
        config = self._path("config", "pipewire")
        os.makedirs(config, exist_ok=True)
        _write(os.path.join(config, "pipewire.conf"), _PIPEWIRE_CONF.encode())
        pulse_socket = self._path("pulse", "native")
        commands = "".join(f'    {{ cmd = "load-module" args = "{_spa_escape(module)}" }}\n'
                           for module in self._modules(source_fifo))
        _write(os.path.join(config, "pipewire-pulse.conf"),
               _PIPEWIRE_PULSE_CONF.replace("@SOCKET@", pulse_socket).replace("@COMMANDS@", commands).encode())
        wireplumber = self._path("config", "wireplumber")
        os.makedirs(wireplumber, exist_ok=True)
        _write(os.path.join(wireplumber, "wireplumber.conf"), _WIREPLUMBER_CONF.encode())
        _write(os.path.join(wireplumber, "tessaro.lua"), _WIREPLUMBER_LUA.encode())

        process = self._spawn_server(["pipewire", "-c", os.path.join(config, "pipewire.conf")], "pipewire.log")
        self._wait_socket(process, self._path("pipewire-0"), deadline)
        process = self._spawn_server(["pipewire-pulse", "-c", os.path.join(config, "pipewire-pulse.conf")],
                                     "pipewire-pulse.log")
        self._wait_socket(process, pulse_socket, deadline)
        self._spawn_server(["wireplumber", "-c", os.path.join(wireplumber, "wireplumber.conf")],
                           "wireplumber.log")

    def _wait_socket(self, process: subprocess.Popen, path: str, deadline: float):
        while True:
            if process.poll() is not None:
                self._fail(f"{process.name} exited with status {process.returncode} before listening")
            with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as probe:
                try:
                    probe.connect(path)
                    return
                except OSError:
                    pass
            if time.monotonic() > deadline:
                self._fail(f"no server listened at {path} within the start time-out")
            time.sleep(0.002)

    def _wait_defaults(self, deadline: float):
        """Ready once the server reports our default output and source. On
        PipeWire that also shows that WirePlumber runs (it sets the defaults)."""
        defaults_set = self.kind == "pulseaudio"  # by its start-up script
        while True:
            for process in self._servers:
                if process.poll() is not None:
                    self._fail(f"{process.name} exited with status {process.returncode}")
            if not defaults_set:
                # Fails until WirePlumber has made the default metadata.
                defaults_set = all(self._pactl_ok(f"set-default-{what}", name)
                                   for what, name in (("sink", SINK), ("source", SOURCE)))
            try:
                info = self.pactl("info", check=False, timeout=max(0.5, deadline - time.monotonic()))
            except subprocess.TimeoutExpired:
                info = ""
            if f"Default Sink: {SINK}\n" in info and f"Default Source: {SOURCE}\n" in info:
                return
            if time.monotonic() > deadline:
                self._fail(f"the server did not report {SINK} and {SOURCE} as defaults in time:\n{info}")
            time.sleep(0.005)

    def _fail(self, message: str):
        logs = []
        for name in ("pulseaudio.log", "pipewire.log", "pipewire-pulse.log", "wireplumber.log"):
            try:
                with open(self._path(name), errors="replace") as log:
                    text = log.read().strip()
            except FileNotFoundError:
                continue
            if text:
                logs.append(f"--- {name}\n{text[-2000:]}")
        raise ServerError(f"{self.kind}: {message}" + ("\n" + "\n".join(logs) if logs else "")) from None


class Recording:
    """A running parec; stop() returns the samples (NumPy array or array('f'))."""

    def __init__(self, process: subprocess.Popen, channels: int, rate: int, started: float):
        self.process = process
        self.pid = process.pid
        self.channels = channels
        self.rate = rate
        self.started = started
        self.chunks: list[tuple[float, int]] = []  # (monotonic time, bytes) per read
        self._data = bytearray()
        self._lock = threading.Lock()
        self._reader = threading.Thread(target=self._read, daemon=True, name=f"record-{process.pid}")
        self._reader.start()

    def _read(self):
        fd = self.process.stdout.fileno()
        while True:
            try:
                block = os.read(fd, 1 << 16)
            except OSError:
                break
            if not block:
                break
            with self._lock:
                self.chunks.append((time.monotonic(), len(block)))
                self._data += block

    @property
    def frames(self) -> int:
        with self._lock:
            return len(self._data) // (FRAME_BYTES * self.channels)

    def wait_frames(self, frames: int, timeout: float = 10.0) -> bool:
        deadline = time.monotonic() + timeout
        while self.frames < frames:
            if time.monotonic() > deadline or not self._reader.is_alive():
                return False
            time.sleep(0.005)
        return True

    def samples(self):
        with self._lock:
            return bytes_to_samples(bytes(self._data))

    def stop(self):
        _end(self.process)
        # parec's exit ends the reader; close the pipe only after it.
        self._reader.join(timeout=STOP_TIMEOUT)
        if not self._reader.is_alive():
            self.process.stdout.close()
        return self.samples()


class _Block:
    """Samples to feed; end is the stream position after their last byte, once written."""

    def __init__(self, data: bytes):
        self.data = data
        self.offset = 0
        self.end: int | None = None


class _Feeder:
    """Writes the samples given to feed() into the server's pipe source, and
    silence around them, so that both kinds behave alike.

    PulseAudio's pipe source passes on whatever is in the pipe at once and
    produces nothing while the pipe is empty: write in real time, by the clock.
    PipeWire's reads the pipe once per cycle, holds back a partial cycle and
    plays silence whenever the pipe runs dry, also in the middle of a signal:
    write each block ahead in one go into a large pipe, keep a few cycles of
    silence queued, and let the server's own clock pace the writes. Neither
    reads the pipe while nobody records from the source."""

    TICK = 0.005
    PULSE_CHUNK_FRAMES = 480
    PIPEWIRE_LEAD_BYTES = 3 * PIPEWIRE_QUANTUM * FRAME_BYTES

    def __init__(self, kind, source_fifo, input_fifo, deadline, servers):
        self.kind = kind
        self._pending: collections.deque[_Block] = collections.deque()
        self._cond = threading.Condition()
        self._written = 0  # bytes written to the source pipe
        self._consumed = 0  # bytes the server has taken from it
        self._closing = False
        self._error: BaseException | None = None
        while True:
            try:
                self._out = os.open(source_fifo, os.O_WRONLY | os.O_NONBLOCK | os.O_CLOEXEC)
                break
            except OSError as error:
                if error.errno not in (errno.ENOENT, errno.ENXIO):  # the server has not opened it yet
                    raise
                if time.monotonic() > deadline or any(p.poll() is not None for p in servers):
                    raise ServerError(f"{kind}: the pipe source did not open {source_fifo} in time") from None
                time.sleep(0.002)
        # Read-write so that the FIFO never reports end-of-file between writers.
        self._in = os.open(input_fifo, os.O_RDWR | os.O_NONBLOCK | os.O_CLOEXEC)
        for fd in (self._out, self._in):
            try:
                fcntl.fcntl(fd, F_SETPIPE_SZ, PIPE_BYTES)
            except OSError:
                pass
        self._partial = b""
        self._thread = threading.Thread(target=self._run, daemon=True, name=f"{kind}-feeder")
        self._thread.start()

    def feed(self, data: bytes, timeout: float | None):
        if not data:
            return
        if timeout is None:
            timeout = 10.0 + 2 * len(data) / FRAME_BYTES / RATE
        block = _Block(data)
        with self._cond:
            self._check()
            self._pending.append(block)
            done = lambda: (block.end is not None and self._consumed >= block.end) or self._error or self._closing
            if not self._cond.wait_for(done, timeout):
                raise ServerError(f"{self.kind}: {SOURCE} did not take the samples within {timeout:.1f} s; "
                                  "it reads only while something records from it")
            self._check()

    def close(self):
        with self._cond:
            self._closing = True
            self._cond.notify_all()
        self._thread.join(timeout=STOP_TIMEOUT)
        for fd in (self._out, self._in):
            try:
                os.close(fd)
            except OSError:
                pass

    def _check(self):
        if isinstance(self._error, ServerError):
            raise ServerError(f"{self.kind}: {self._error}")
        if self._error:
            raise ServerError(f"{self.kind}: feeder failed: {self._error!r}")
        if self._closing:
            raise ServerError("server stopped")

    def _in_pipe(self) -> int:
        count = array.array("i", [0])
        fcntl.ioctl(self._out, termios.FIONREAD, count, True)
        return count[0]

    def _read_input(self):
        """Data written to the input FIFO by other processes joins the queue."""
        chunks = [self._partial]
        while True:
            try:
                block = os.read(self._in, PIPE_BYTES)
            except BlockingIOError:
                break
            if not block:
                break
            chunks.append(block)
        data = b"".join(chunks)
        whole = len(data) - len(data) % FRAME_BYTES
        self._partial = data[whole:]
        if whole:
            with self._cond:
                self._pending.append(_Block(data[:whole]))

    def _write(self, data) -> int:
        try:
            written = os.write(self._out, data)
        except BlockingIOError:
            return 0
        self._written += written
        return written

    def _write_pending(self, limit: int) -> int:
        """Writes up to limit bytes of queued samples, in order; returns how many."""
        total = 0
        while total < limit:
            with self._cond:
                if not self._pending:
                    break
                block = self._pending[0]
            chunk = memoryview(block.data)[block.offset:block.offset + limit - total]
            written = self._write(chunk)
            total += written
            block.offset += written
            if block.offset == len(block.data):
                with self._cond:
                    block.end = self._written
                    self._pending.popleft()
            elif written < len(chunk):
                break  # the pipe is full
        return total

    def _run(self):
        try:
            clock_start = time.monotonic()
            clock_bytes = 0
            silence = bytes(PIPE_BYTES)
            while not self._closing:
                self._read_input()
                if self.kind == "pulseaudio":
                    due = int((time.monotonic() - clock_start) * RATE) * FRAME_BYTES - clock_bytes
                    if due > RATE * FRAME_BYTES // 5:
                        # Starved for over 200 ms: do not make up the silence in a burst.
                        clock_bytes += due - self.PULSE_CHUNK_FRAMES * FRAME_BYTES
                        due = self.PULSE_CHUNK_FRAMES * FRAME_BYTES
                    if due >= self.PULSE_CHUNK_FRAMES * FRAME_BYTES:
                        sent = self._write_pending(due)
                        with self._cond:
                            idle = not self._pending
                        # The source reads nothing while nobody records: keep
                        # the silence queued there short.
                        if idle and sent < due and self._in_pipe() < self.PULSE_CHUNK_FRAMES * FRAME_BYTES:
                            self._write(silence[: due - sent])
                        clock_bytes += due
                else:
                    self._write_pending(PIPE_BYTES)
                    with self._cond:
                        idle = not self._pending
                    if idle:
                        queued = self._in_pipe()
                        if queued < self.PIPEWIRE_LEAD_BYTES:
                            self._write(silence[: self.PIPEWIRE_LEAD_BYTES - queued])
                with self._cond:
                    self._consumed = self._written - self._in_pipe()
                    self._cond.notify_all()
                time.sleep(self.TICK)
        except BrokenPipeError:
            with self._cond:
                self._error = ServerError(f"{SOURCE} is gone (its module was unloaded)")
                self._cond.notify_all()
        except BaseException as error:  # reported to feed() callers
            with self._cond:
                self._error = error
                self._cond.notify_all()


_NULL_SINK_FORMAT = "format=float32le rate=48000 channels=2 channel_map=front-left,front-right"
_FEED_FORMAT = "format=float32le rate=48000 channels=1"

# The plugins that the daemon, pipewire-pulse and WirePlumber all load.
_SPA_LIBS = """\
context.spa-libs = {
    audio.convert.* = audioconvert/libspa-audioconvert
    support.*       = support/libspa-support
}"""

_PIPEWIRE_CONF = f"""\
context.properties = {{
    core.daemon = true
    core.name = pipewire-0
    link.max-buffers = 16
    log.level = 2
    default.clock.rate = 48000
    default.clock.allowed-rates = [ 48000 ]
    default.clock.quantum = {PIPEWIRE_QUANTUM}
    default.clock.min-quantum = {PIPEWIRE_QUANTUM}
}}
{_SPA_LIBS}
context.modules = [
    {{ name = libpipewire-module-rt args = {{ nice.level = -11 }} flags = [ ifexists nofail ] }}
    {{ name = libpipewire-module-protocol-native }}
    {{ name = libpipewire-module-profiler }}
    {{ name = libpipewire-module-metadata }}
    {{ name = libpipewire-module-spa-node-factory }}
    {{ name = libpipewire-module-client-node }}
    {{ name = libpipewire-module-client-device }}
    {{ name = libpipewire-module-access }}
    {{ name = libpipewire-module-adapter }}
    {{ name = libpipewire-module-link-factory }}
    {{ name = libpipewire-module-session-manager }}
]
context.objects = [
    {{ factory = spa-node-factory
        args = {{ factory.name = support.node.driver node.name = Dummy-Driver
                 node.group = pipewire.dummy priority.driver = 20000 }} }}
    {{ factory = spa-node-factory
        args = {{ factory.name = support.node.driver node.name = Freewheel-Driver
                 priority.driver = 19000 node.group = pipewire.freewheel node.freewheel = true }} }}
]
"""

_PIPEWIRE_PULSE_CONF = f"""\
context.properties = {{
    log.level = 2
}}
{_SPA_LIBS}
context.modules = [
    {{ name = libpipewire-module-rt args = {{ nice.level = -11 }} flags = [ ifexists nofail ] }}
    {{ name = libpipewire-module-protocol-native }}
    {{ name = libpipewire-module-client-node }}
    {{ name = libpipewire-module-adapter }}
    {{ name = libpipewire-module-metadata }}
    {{ name = libpipewire-module-protocol-pulse args = {{ }} }}
]
pulse.properties = {{
    server.address = [ "unix:@SOCKET@" ]
    pulse.min.quantum = {PIPEWIRE_QUANTUM}/48000
    pulse.default.format = F32
    pulse.default.position = [ FL FR ]
}}
pulse.cmd = [
@COMMANDS@]
"""

_WIREPLUMBER_CONF = f"""\
context.properties = {{
    log.level = 2
    wireplumber.script-engine = lua-scripting
}}
{_SPA_LIBS}
context.modules = [
    {{ name = libpipewire-module-protocol-native }}
    {{ name = libpipewire-module-client-node }}
    {{ name = libpipewire-module-client-device }}
    {{ name = libpipewire-module-adapter }}
    {{ name = libpipewire-module-metadata }}
    {{ name = libpipewire-module-session-manager }}
]
wireplumber.components = [
    {{ name = libwireplumber-module-lua-scripting, type = module }}
    {{ name = tessaro.lua, type = config/lua }}
]
"""

# Without a session bus: no ALSA, Bluetooth, V4L2 or libcamera monitoring, no
# Flatpak portal, and nothing stored (no default-profile, no restore-stream).
_WIREPLUMBER_LUA = """\
components = {}
local function add(name, kind, args)
  table.insert(components, { name, type = kind, args = args })
end
local policy = {
  ["move"] = true, ["follow"] = true, ["filter.forward-format"] = false,
  ["audio.no-dsp"] = false, ["duck.level"] = 0.3,
}
add("libwireplumber-module-metadata", "module")
add("access/access-default.lua", "script/lua", { rules = {} })
add("libwireplumber-module-default-nodes", "module", { ["use-persistent-storage"] = false })
add("libwireplumber-module-si-node", "module")
add("libwireplumber-module-si-audio-adapter", "module")
add("libwireplumber-module-si-standard-link", "module")
add("libwireplumber-module-si-audio-endpoint", "module")
add("libwireplumber-module-default-nodes-api", "module")
add("libwireplumber-module-mixer-api", "module")
add("create-item.lua", "script/lua", policy)
add("policy-node.lua", "script/lua", policy)
"""


def _spa_escape(text: str) -> str:
    return text.replace("\\", "\\\\").replace('"', '\\"')


def _scrubbed(environ) -> dict[str, str]:
    """The environment without anything that points a sound client or server elsewhere."""
    prefixes = ("PULSE_", "PIPEWIRE_", "WIREPLUMBER_", "SPA_", "JACK_", "TESSARO_TEST_")
    return {name: value for name, value in environ.items()
            if not name.startswith(prefixes) and name not in ("XDG_RUNTIME_DIR", "ALSA_CONFIG_PATH")}


def _write(path: str, data: bytes, mode: int = 0o644):
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC | os.O_CLOEXEC, mode)
    with os.fdopen(fd, "wb") as file:
        file.write(data)


_SETPRIV = shutil.which("setpriv")


def _with_parent_death_signal(command: list[str]) -> list[str]:
    """setpriv execs the command in place (same pid) with SIGTERM on our death,
    so a killed test run does not leave servers behind."""
    if _SETPRIV:
        return [_SETPRIV, "--pdeathsig", "TERM", "--", *command]
    return command


def _end(process: subprocess.Popen):
    """SIGTERM, then SIGKILL; by pid, only our own children."""
    if process.poll() is None:
        try:
            process.terminate()
            process.wait(timeout=STOP_TIMEOUT)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()
        except ProcessLookupError:
            pass
    if process.stdin is not None:
        try:
            process.stdin.close()
        except OSError:
            pass


def _refuse_used_directory(directory: str):
    if not os.path.exists(directory):
        return
    for socket_path in (os.path.join(directory, "pulse", "native"), os.path.join(directory, "pipewire-0")):
        if os.path.exists(socket_path):
            with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as probe:
                try:
                    probe.connect(socket_path)
                except OSError:
                    continue
            raise ServerError(f"a sound server already listens at {socket_path}; refusing to touch it")
    if os.listdir(directory):
        raise ServerError(f"{directory} is not empty; a private server needs an empty or new directory")


# -- command line ---------------------------------------------------------------


def install() -> int:
    missing = []
    for package in PACKAGES:
        status = subprocess.run(["dpkg-query", "-W", "-f=${Status}", package], capture_output=True, text=True)
        if "install ok installed" not in status.stdout:
            missing.append(package)
    if not missing:
        return 0
    print(f"sound-server: installing {' '.join(missing)}", flush=True)
    sudo = [] if os.geteuid() == 0 else ["sudo"]
    env = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
    subprocess.run([*sudo, "apt-get", "update", "-qq"], check=True, env=env)
    subprocess.run([*sudo, "apt-get", "install", "-y", "-qq", "--no-install-recommends", *missing], check=True,
                   env=env, stdout=subprocess.DEVNULL)
    return 0


class _Interrupted(Exception):
    pass


def run(kind: str, command: list[str]) -> int:
    if shutil.which(command[0]) is None:
        print(f"sound-server: {command[0]}: command not found", file=sys.stderr)
        return 127
    child: subprocess.Popen | None = None
    starting = True
    signals = 0

    def on_signal(signum, _frame):
        nonlocal signals
        signals += 1
        if child is None:
            if starting:
                raise _Interrupted(signum)
            return  # cleaning up: finish that
        if signals > 1:
            child.kill()
        elif not (signum == signal.SIGINT and _in_foreground()):
            # Ctrl-C in a terminal has already reached CMD, which shares our foreground group.
            child.send_signal(signum)

    for signum in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(signum, on_signal)
    server = None
    try:
        try:
            server = start(kind)
        except _Interrupted as interrupted:
            return 128 + interrupted.args[0]
        except ServerError as error:
            print(f"sound-server: {error}", file=sys.stderr)
            return 1
        try:
            child = subprocess.Popen(_with_parent_death_signal(command), env=dict(_scrubbed(os.environ), **server.env))
        except OSError as error:
            print(f"sound-server: {command[0]}: {error.strerror}", file=sys.stderr)
            return 127
        finally:
            starting = False
        status = child.wait()
        return 128 - status if status < 0 else status
    finally:
        starting = False
        if server is not None:
            server.stop()


def _in_foreground() -> bool:
    try:
        return os.tcgetpgrp(sys.stdin.fileno()) == os.getpgrp()
    except OSError:
        return False


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(prog="sound-server", description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    commands = parser.add_subparsers(dest="command", required=True)
    commands.add_parser("install", help="install the Debian packages the servers need")
    runner = commands.add_parser("run", help="run CMD against a private server")
    runner.add_argument("kind", choices=KINDS)
    runner.add_argument("cmd", nargs=argparse.REMAINDER, help="-- CMD ARGS...")
    args = parser.parse_args(argv)
    if args.command == "install":
        return install()
    command = args.cmd[1:] if args.cmd[:1] == ["--"] else args.cmd
    if not command:
        parser.error("run needs a command after --")
    reason = available(args.kind)
    if reason:
        print(f"sound-server: {reason}", file=sys.stderr)
        return 1
    return run(args.kind, command)


if __name__ == "__main__":
    sys.exit(main())
