"""Statistics objects: their figures and their value semantics."""

import pytest

from conftest import ramp_stream, tessaro, wait_for

BOUNDS = [2**i for i in range(24)]


def assert_empty(latency):
    assert (latency.count, latency.last_us, latency.max_us) == (0, 0, 0)
    assert (latency.p50_us, latency.p90_us, latency.p95_us, latency.p99_us) == (0, 0, 0, 0)
    assert latency.buckets == [0] * 24
    assert latency.bucket_bounds_us == BOUNDS


def test_a_stream_without_buffers_reads_all_zero(engine):
    engine.create_stream("s", "synthetic", {})
    pipeline = engine.get_stats()["s"].pipeline
    assert (pipeline.total_callback_time_us, pipeline.dropped_frames, pipeline.buffer_size) == (0, 0, 0)
    assert_empty(pipeline.latency)


def test_the_default_run_counts_its_callbacks(engine, wav_fd):
    ramp_stream(engine)
    engine.add_processor("s", "g", "gain", {"gain": 0.5})
    sink = tessaro._create_wav_sink(engine, "w", ["r"], wav_fd[0], 1.0)
    wait_for(lambda: engine.get_stats()["s"].pipeline.latency.count == 4, what="four callbacks")
    stream = engine.get_stats()["s"]
    assert (stream.pipeline.buffer_size, stream.pipeline.dropped_frames) == (320, 0)
    assert sum(stream.pipeline.latency.buckets) == 4
    assert list(stream.processors) == ["g"]
    processor = stream.processors["g"]
    assert processor.latency.count == 4
    assert processor.max_processing_time_us >= processor.latency.last_us >= 0
    sink.close(engine)
    written = sink.stats()
    assert written.frames_written == 640 and written.write.count == written.write_calls


def test_objects_are_immutable_snapshots(engine):
    engine.create_stream("s", "synthetic", {})
    stream = engine.get_stats()["s"]
    assert stream.pipeline is stream.pipeline
    assert stream.pipeline.latency is stream.pipeline.latency
    buckets = stream.pipeline.latency.buckets
    buckets.append(99)
    assert stream.pipeline.latency.buckets == [0] * 24
    assert stream.pipeline.latency.buckets is not stream.pipeline.latency.buckets
    for target, name in [(stream, "pipeline"), (stream.pipeline, "buffer_size"), (stream.pipeline.latency, "count")]:
        with pytest.raises(AttributeError):
            setattr(target, name, 1)
        with pytest.raises(AttributeError):
            delattr(target, name)
    assert stream.pipeline.__doc__ == ""


def test_stats_do_not_keep_the_engine_alive():
    engine = tessaro._AudioEngineBackend()
    engine.create_stream("s", "synthetic", {})
    stats = engine.get_stats()
    engine.close()
    del engine
    assert stats["s"].pipeline.buffer_size == 0
