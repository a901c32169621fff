"""Soak: an hour of audio from four streams of different kinds (synthetic,
virtual microphone, system audio, application audio) through WAV and ASR
sinks, with every sample value accounted for and resident memory sampled.

Each stream has two routes: one to a WAV sink of its own (48 kHz stereo
"i16"), one to an input of a shared ASR sink (48 kHz mono "i16", 960-frame
chunks). Both keep the master rate, so a frame in is a frame out and the
books can be exact. Per stream, once everything has settled:

    2 x values delivered = dropped values (ring overflow, both routes)
                           + 2 x WAV frames written
                           + 2 x (ASR frames emitted + ASR frames pending)

and per ASR input, frames the callable received = frames emitted minus
dropped chunks x chunk frames. The values delivered come from the virtual
host's own records (microphone callbacks, capture buffers) and the synthetic
source's configuration.

Delivery (the virtual host paced on demand, the synthetic source free-running):

* flat-out: every native stream is asked for the whole hour at once and
  delivers it as fast as the host can; the synthetic source runs without a
  pause. Far more arrives than the sinks can take: the figure is that every
  value lost to a full ring or a full chunk queue is counted.
* paced: each native stream gets 4 buffers (they fit one ring) whenever its
  previous ones have all been written and reached the callable, and the
  synthetic source pauses 1 ms per buffer: the hour goes through the sinks
  and the callable as fast as they take it. (The sinks' figures are read
  while they run and may be a pass apart, so a few values can still meet a
  full ring; they are counted like any other.)

Exits 1 when a stream's books do not balance, a WAV file does not hold what
its sink reports, or resident memory grows by more than the bound after the
first tenth of the run (2 MiB by default).
"""

import argparse
import os
import pathlib
import shutil
import struct
import threading
import time

import measure
import tessaro._tessaro as tessaro
from tessaro import testing

RATE = 48000
HOST_BUFFER_FRAMES = 480
SYNTHETIC_BUFFER_FRAMES = 960
CHUNK_FRAMES = 960
PACED_BURST = 4
STREAMS = measure.STREAMS
NATIVE = ("microphone", "system", "application")
I16_HEADER_BYTES = 44


class Run:
    def __init__(self, seconds, delivery, directory):
        self.seconds = seconds
        self.delivery = delivery
        self.directory = directory
        self.host_buffers = seconds * RATE // HOST_BUFFER_FRAMES
        self.synthetic_buffers = seconds * RATE // SYNTHETIC_BUFFER_FRAMES
        self.received = {stream: 0 for stream in STREAMS}
        self.delivered_buffers = {stream: 0 for stream in NATIVE}
        self.rss = []  # (seconds since start, bytes)

    # ---- setup

    def script_host(self, host):
        host.set_microphone_access("authorized")
        host.set_screen_capture_allowed(True)
        host.set_pacing("on_demand")
        host.add_microphone(7, name="Soak Mic", signal=testing.sine(440.0, 0.4), buffer_frames=HOST_BUFFER_FRAMES)
        host.add_display(1)
        # System audio hears both applications; application audio only one.
        host.add_application(42, "Player", signal=testing.sine(220.0, 0.3))
        host.add_application(43, "Caller", signal=testing.sine(330.0, 0.3))

    def open_engine(self):
        return measure.open_four_stream_engine(tessaro, {
            "frames_per_callback": SYNTHETIC_BUFFER_FRAMES, "callback_count": self.synthetic_buffers,
            "start_value": -0.9, "step_value": 1e-9, "interval_ms": 1 if self.delivery == "paced" else 0})

    def on_chunk(self, route_id, frames, samples):
        self.received[route_id[:-4]] += frames

    def build_sinks(self, engine):
        self.fds = {}
        self.wavs = {}
        for stream in STREAMS:
            path = self.directory / f"{stream}.wav"
            self.fds[stream] = os.open(path, os.O_RDWR | os.O_CREAT | os.O_TRUNC, 0o644)
            self.wavs[stream] = tessaro._create_wav_sink_with_config(engine, stream, [stream + "/wav"],
                                                                     self.fds[stream], RATE, 2, "i16", 1.0)
        self.asr = tessaro._create_asr_sink(engine, "asr", [stream + "/asr" for stream in STREAMS], RATE, 1, "i16",
                                            CHUNK_FRAMES, self.on_chunk)

    def find_native_ids(self, host):
        (unit,) = host.microphone_units()
        captures = {record["filter"]: record["id"] for record in host.capture_streams()}
        self.deliver = {
            "microphone": lambda count, timeout: host.deliver_microphone_buffers(count, timeout, unit=unit["id"]),
            "system": lambda count, timeout: host.deliver_capture_buffers(count, timeout, stream=captures["display"]),
            "application": lambda count, timeout: host.deliver_capture_buffers(
                count, timeout, stream=captures["display_including_applications"]),
        }

    # ---- figures

    def delivered_values(self, host):
        """Values each stream handed its pipeline: twice the frames (master
        stereo), from the host's records for the native streams."""
        values = {"synthetic": self.synthetic_buffers * SYNTHETIC_BUFFER_FRAMES * 2}
        (unit,) = host.microphone_units()
        values["microphone"] = (unit["callbacks"] - unit["failed_callbacks"]) * HOST_BUFFER_FRAMES * 2
        for record in host.capture_streams():
            stream = "system" if record["filter"] == "display" else "application"
            values[stream] = record["buffers_delivered"] * HOST_BUFFER_FRAMES * 2
        return values

    def books(self, engine):
        """Per stream: (dropped values, WAV frames written, ASR input stats)."""
        pipelines = engine.get_stats()
        inputs = self.asr.stats()
        return {stream: (pipelines[stream].pipeline.dropped_frames, self.wavs[stream].stats().frames_written,
                         inputs[stream + "/asr"]) for stream in STREAMS}

    @staticmethod
    def taken_values(book):
        dropped, wav_frames, asr = book
        return dropped + 2 * wav_frames + 2 * (asr.frames_emitted + asr.pending_frames)

    def finished_values(self, stream, book):
        dropped, wav_frames, asr = book
        return (dropped + 2 * wav_frames + 2 * (self.received[stream] + asr.dropped_chunks * CHUNK_FRAMES
                                                 + asr.pending_frames))

    def sample_rss(self, began, every=0.25):
        """Notes resident memory, at most once per `every` seconds."""
        now = time.monotonic() - began
        if not self.rss or now - self.rss[-1][0] >= every:
            self.rss.append((now, measure.rss_bytes()))

    # ---- delivery

    def deliver_flat_out(self, engine, began):
        def ask(stream):
            if self.deliver[stream](self.host_buffers, 4 * self.seconds):
                self.delivered_buffers[stream] = self.host_buffers

        askers = [threading.Thread(target=ask, args=(stream,)) for stream in NATIVE]
        for asker in askers:
            asker.start()
        while any(asker.is_alive() for asker in askers):
            self.sample_rss(began)
            time.sleep(0.05)
        for asker in askers:
            asker.join()

    def deliver_paced(self, engine, began):
        sent = {stream: 0 for stream in NATIVE}
        while any(sent[stream] < self.host_buffers for stream in NATIVE):
            books = self.books(engine)
            asked = False
            for stream in NATIVE:
                # In flight: handed to the pipeline and not yet written, at
                # the callable, waiting for a full chunk or dropped.
                in_flight = sent[stream] * HOST_BUFFER_FRAMES * 2 * 2 - self.finished_values(stream, books[stream])
                if sent[stream] < self.host_buffers and in_flight <= 0:
                    count = min(PACED_BURST, self.host_buffers - sent[stream])
                    if not self.deliver[stream](count, 60.0):
                        raise RuntimeError(f"the {stream} stream did not deliver {count} buffers within 60 s")
                    sent[stream] += count
                    asked = True
            self.sample_rss(began)
            if not asked:
                time.sleep(0.0002)
        self.delivered_buffers.update(sent)

    def settle(self, engine, host, began):
        """Waits until every stream's books balance and the callable has had
        every chunk the queue took; False if they never do."""
        delivered = self.delivered_values(host)

        def balanced():
            self.sample_rss(began)
            books = self.books(engine)
            return all(2 * delivered[stream] == self.taken_values(books[stream]) for stream in STREAMS)

        # The synthetic source may still be running: wait while anything moves.
        progress = None
        while not balanced():
            books = self.books(engine)
            moved = tuple(self.taken_values(books[stream]) for stream in STREAMS)
            if moved == progress:
                return False
            progress = moved
            measure.wait_until(balanced, timeout=10.0, interval=0.05)

        def received_all():
            inputs = self.asr.stats()
            return all(self.received[stream] == self.handed_to_callable(inputs[stream + "/asr"])
                       for stream in STREAMS)

        return measure.wait_until(received_all, timeout=10.0, interval=0.05)

    @staticmethod
    def handed_to_callable(asr):
        return asr.frames_emitted - asr.dropped_chunks * CHUNK_FRAMES


def wav_data_bytes(path):
    with open(path, "rb") as wav:
        header = wav.read(I16_HEADER_BYTES)
    return struct.unpack_from("<I", header, 40)[0], os.path.getsize(path)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--seconds", type=int, default=3600, help="audio per stream (default: an hour)")
    parser.add_argument("--delivery", choices=("flat-out", "paced"), default="flat-out")
    parser.add_argument("--dir", type=pathlib.Path, default=measure.ROOT / "build" / "reliability" / "soak")
    parser.add_argument("--keep", action="store_true", help="keep the WAV files")
    parser.add_argument("--rss-growth-mib", type=float, default=2.0,
                        help="bound on resident memory growth after warm-up (default 2 MiB)")
    args = parser.parse_args()

    directory = args.dir / args.delivery
    directory.mkdir(parents=True, exist_ok=True)
    run = Run(args.seconds, args.delivery, directory)
    summary = measure.Summary(f"soak ({args.delivery}, {args.seconds} s of audio per stream)")

    with testing.virtual_host() as host:
        run.script_host(host)
        engine = run.open_engine()
        began = time.monotonic()
        run.sample_rss(began)
        run.build_sinks(engine)
        run.find_native_ids(host)
        if args.delivery == "flat-out":
            run.deliver_flat_out(engine, began)
        else:
            run.deliver_paced(engine, began)
        delivered_at = time.monotonic() - began
        settled = run.settle(engine, host, began)
        run.sample_rss(began, every=0.0)
        elapsed = time.monotonic() - began
        delivered = run.delivered_values(host)
        books = run.books(engine)
        for wav in run.wavs.values():
            wav.close(engine)
        run.asr.close(engine)
        engine.close()
        for fd in run.fds.values():
            os.close(fd)
        written = {stream: run.wavs[stream].stats().samples_written for stream in STREAMS}

    summary.figure("wall time", f"{elapsed:.1f} s ({delivered_at:.1f} s delivering); "
                   f"{args.seconds / elapsed:.1f}x real time per stream")
    summary.bound("settled", settled, "every stream balanced and every queued chunk reached the callable"
                  if settled else "the books stopped moving without balancing (see below)")
    total_dropped = 0
    for stream in STREAMS:
        dropped, wav_frames, asr = books[stream]
        handed = run.handed_to_callable(asr)
        into_routes = 2 * delivered[stream]
        balance = into_routes - run.taken_values(books[stream])
        total_dropped += dropped + asr.dropped_chunks * CHUNK_FRAMES * 2
        summary.figure(stream, f"delivered {delivered[stream] // 2} frames; WAV wrote {wav_frames}; ASR emitted "
                       f"{asr.frames_emitted} (callable got {run.received[stream]}, chunk queue dropped "
                       f"{asr.dropped_chunks} chunks), pending {asr.pending_frames}; "
                       f"ring drops {dropped} values ({dropped / into_routes:.1%})")
        summary.bound(f"{stream} books", balance == 0 and run.received[stream] == handed,
                      f"2 x delivered - (dropped + 2 x WAV + 2 x (ASR emitted + pending)) = {balance} values; "
                      f"callable got {run.received[stream]} of {handed} frames handed over")
        data_bytes, size = wav_data_bytes(directory / f"{stream}.wav")
        summary.bound(f"{stream} WAV file", data_bytes == 2 * written[stream] and size == I16_HEADER_BYTES + data_bytes,
                      f"data size {data_bytes} bytes for {written[stream]} samples written, file {size} bytes")
    summary.figure("lost and counted", f"{total_dropped} of {sum(2 * value for value in delivered.values())} "
                   "route values")

    warm = [bytes_ for at, bytes_ in run.rss if at >= 0.1 * elapsed]
    baseline, peak, last = warm[0], max(warm), warm[-1]
    summary.figure("resident memory", f"{measure.mib(run.rss[0][1])} at start, {measure.mib(baseline)} after "
                   f"warm-up (first tenth of the run), peak {measure.mib(peak)}, {measure.mib(last)} at the end; "
                   f"{len(run.rss)} samples")
    tenths = [max((sample for sample in run.rss if sample[0] <= k * elapsed / 10), default=run.rss[0])
              for k in range(1, 11)]
    summary.figure("resident memory by tenth of the run", ", ".join(measure.mib(bytes_)[:-4] for _, bytes_ in tenths)
                   + " MiB")
    summary.bound("resident memory flat after warm-up", peak - baseline <= args.rss_growth_mib * 2**20,
                  f"growth {measure.mib(peak - baseline)} (peak) / {measure.mib(last - baseline)} (end), "
                  f"bound {args.rss_growth_mib} MiB")
    if not args.keep:
        shutil.rmtree(directory)
    return summary.finish()


if __name__ == "__main__":
    raise SystemExit(main())
