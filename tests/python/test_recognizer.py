"""The speech recogniser: decoding, utterance times, chunking, frame-offset
gaps, and what it says without the transcribe extra.

Speech comes from espeak-ng (see speech.py). Every decoding here is done once
per module in a fixture; the tests only read the results.
"""

import importlib
import sys

import numpy as np
import pytest

from tessaro.recognizer import MissingExtraError, Partial, Recognizer, Utterance, word_error_rate
from speech import SPEECH_SET, make_speech

RATE = 16000
LEAD, TAIL = 0.8, 0.6  # silence around each sentence, in seconds
PHRASE = "see you tomorrow"  # short: the tests below feed it in several ways

# Mean word error rate of the speech set measured at 0.0 (en-us, 130 words a
# minute); the bound leaves room for the recogniser's versions to differ.
MAX_SET_WER = 0.15
# Measured error of utterance boundaries: at most 40 ms at the start and
# 20 ms at the end.
MAX_BOUNDARY_ERROR = 0.1

# Where the gap test drops frames: in the silence before the speech, and
# inside it.
LEAD_GAP, SPEECH_GAP = 8000, 24000


def feed_in_chunks(recognizer, samples, size, gaps=()):
    """Feeds `samples` in chunks of `size` frames, then finishes. `gaps` are
    (sample index, frames) pairs: at the first chunk boundary at or after
    each index, the frame offset jumps ahead by that many frames."""
    events, offset, pending = [], 0, sorted(gaps)
    for at in range(0, len(samples), size):
        while pending and pending[0][0] <= at:
            offset += pending.pop(0)[1]
        events += recognizer.feed(samples[at:at + size], offset + at)
    return events + recognizer.finish()


def utterances(events):
    return [event for event in events if isinstance(event, Utterance)]


@pytest.fixture(scope="module")
def recognizer():
    pytest.importorskip("pocketsphinx")
    return Recognizer()


@pytest.fixture(scope="module")
def speech_set(recognizer, tmp_path_factory):
    """Each sentence of the speech set, and the events of feeding it whole."""
    folder = tmp_path_factory.mktemp("speech")
    decoded = []
    for index, text in enumerate(SPEECH_SET):
        speech = make_speech(text, folder / f"{index}.wav", lead_silence=LEAD, tail_silence=TAIL)
        decoded.append((text, speech, recognizer.feed(speech.samples, 0) + recognizer.finish()))
    return decoded


@pytest.fixture(scope="module")
def chunked(recognizer, tmp_path_factory):
    """A short phrase fed whole; in chunks of 320 frames; in chunks of 1600
    with frames missing before the speech and inside it; cut off where the
    speech ends; and with utterances limited to 0.4 s."""
    speech = make_speech(PHRASE, tmp_path_factory.mktemp("phrase") / "phrase.wav", lead_silence=LEAD,
                         tail_silence=TAIL)
    middle = round((speech.start + speech.end) / 2 * RATE)
    gaps = [(round(speech.start * RATE) - 4000, LEAD_GAP), (middle, SPEECH_GAP)]
    decoded = {
        "whole": recognizer.feed(speech.samples, 0) + recognizer.finish(),
        320: feed_in_chunks(recognizer, speech.samples, 320),
        1600: feed_in_chunks(recognizer, speech.samples, 1600, gaps),
        "cut off": feed_in_chunks(recognizer, speech.samples[:round(speech.end * RATE)], 1600),
    }
    recognizer.MAX_UTTERANCE = 0.4
    try:
        decoded["limited"] = recognizer.feed(speech.samples, 0) + recognizer.finish()
    finally:
        del recognizer.MAX_UTTERANCE
    return decoded


def test_the_speech_set_is_recognised(speech_set):
    rates = []
    for text, _, events in speech_set:
        heard = " ".join(utterance.text for utterance in utterances(events))
        rates.append(word_error_rate(text, heard))
    assert np.mean(rates) < MAX_SET_WER, list(zip(SPEECH_SET, rates))


def test_an_utterance_spans_the_speech_between_the_silences(speech_set):
    for text, speech, events in speech_set:
        [utterance] = utterances(events)
        assert abs(utterance.start - speech.start) < MAX_BOUNDARY_ERROR, (text, utterance, speech.start)
        assert abs(utterance.end - speech.end) < MAX_BOUNDARY_ERROR, (text, utterance, speech.end)
        # The padding was measured back from the samples, not taken as given.
        assert speech.start == pytest.approx(LEAD, abs=0.01)
        assert len(speech.samples) / RATE - speech.end == pytest.approx(TAIL, abs=0.01)


@pytest.mark.parametrize("size", [320, 1600])
def test_chunk_size_does_not_change_what_is_recognised(chunked, size):
    [whole] = utterances(chunked["whole"])
    assert [utterance.text for utterance in utterances(chunked[size])] == [whole.text]


def test_finish_reports_the_utterance_a_stream_ends_in(chunked):
    [whole] = utterances(chunked["whole"])
    # With no silence after the speech, the detector never hears it end.
    speech_only = utterances(chunked["cut off"])
    assert [utterance.text for utterance in speech_only] == [whole.text]
    assert speech_only[0].start == whole.start
    assert speech_only[0].end == pytest.approx(whole.end, abs=MAX_BOUNDARY_ERROR)


def test_long_speech_is_cut_into_utterances_of_at_most_the_limit(chunked):
    [whole] = utterances(chunked["whole"])
    pieces = utterances(chunked["limited"])
    assert len(pieces) >= 2
    assert pieces[0].start == pytest.approx(whole.start, abs=MAX_BOUNDARY_ERROR)
    assert pieces[-1].end == pytest.approx(whole.end, abs=MAX_BOUNDARY_ERROR)
    for earlier, later in zip(pieces, pieces[1:]):
        assert earlier.end <= later.start
    for piece in pieces:
        assert piece.end - piece.start <= 0.4 + 0.03  # one endpointer frame over at most


def test_partials_announce_a_changing_hypothesis_before_the_utterance(chunked):
    events = chunked[320]
    assert isinstance(events[-1], Utterance)
    partials = events[:-1]
    assert partials and all(isinstance(event, Partial) and event.text for event in partials)
    texts = [partial.text for partial in partials]
    assert all(earlier != later for earlier, later in zip(texts, texts[1:]))


def test_a_gap_in_frame_offsets_moves_the_times_after_it(chunked):
    [whole] = utterances(chunked["whole"])
    assert utterances(chunked[320]) == [whole]  # no gap: the same times
    [gapped] = utterances(chunked[1600])
    assert gapped.start == pytest.approx(whole.start + LEAD_GAP / RATE, abs=1e-9)
    assert gapped.end == pytest.approx(whole.end + (LEAD_GAP + SPEECH_GAP) / RATE, abs=1e-9)


@pytest.mark.parametrize("samples, frame_offset, error, message", [
    (np.zeros(320, dtype=np.float32), 0, TypeError, "int16"),
    (np.zeros(320, dtype=np.int32), 0, TypeError, "int16"),
    ([0] * 320, 0, TypeError, "int16"),
    (np.zeros((320, 2), dtype=np.int16), 0, ValueError, "mono"),
    (np.zeros(320, dtype=np.int16), -1, ValueError, "negative"),
    (np.zeros(320, dtype=np.int16), 1.5, TypeError, "integer"),
])
def test_feed_rejects_what_is_not_a_mono_int16_chunk(recognizer, samples, frame_offset, error, message):
    with pytest.raises(error, match=message):
        recognizer.feed(samples, frame_offset)
    assert recognizer.finish() == []


def test_feed_rejects_a_chunk_that_goes_back_in_time(recognizer):
    recognizer.feed(np.zeros(320, dtype=np.int16), 1000)
    with pytest.raises(ValueError, match="before the end of the previous chunk"):
        recognizer.feed(np.zeros(320, dtype=np.int16), 1319)
    recognizer.feed(np.zeros((320, 1), dtype=np.int16), 1320)  # the next chunk, in a column, is fine
    assert recognizer.finish() == []


@pytest.mark.parametrize("sample_rate, message", [
    (0, "positive integer"),
    (16000.0, "positive integer"),
    (8000, "cannot recognise speech at 8000 Hz"),  # above the model's highest filter
])
def test_a_rate_the_recogniser_cannot_work_at_is_refused(sample_rate, message):
    pytest.importorskip("pocketsphinx")
    with pytest.raises(ValueError, match=message):
        Recognizer(sample_rate)


def test_without_the_extra_the_module_imports_and_construction_says_what_to_install(monkeypatch):
    monkeypatch.setitem(sys.modules, "pocketsphinx", None)  # makes `import pocketsphinx` fail
    monkeypatch.delitem(sys.modules, "tessaro.recognizer")
    module = importlib.import_module("tessaro.recognizer")
    with pytest.raises(module.MissingExtraError) as raised:
        module.Recognizer()
    assert isinstance(raised.value, RuntimeError)
    assert str(raised.value) == "speech recognition needs the transcribe extra: pip install 'tessaro[transcribe]'"
    assert issubclass(MissingExtraError, RuntimeError)


@pytest.mark.parametrize("reference, hypothesis, expected", [
    ("turn the lights off", "turn the lights off", 0.0),
    ("Turn the lights OFF.", "turn, the lights off!", 0.0),  # case and punctuation
    ("don't stop", "don’t stop", 0.0),  # typographic apostrophe
    ("turn the lights off", "turn the light off", 0.25),  # substitution
    ("turn the lights off", "turn lights off", 0.25),  # deletion
    ("turn the lights off", "please turn the lights off now", 0.5),  # insertions
    ("turn the lights off", "", 1.0),
    ("two cats", "2 cats", 0.5),  # numbers are compared as written
    ("", "", 0.0),
    ("", "anything", float("inf")),
])
def test_word_error_rate(reference, hypothesis, expected):
    assert word_error_rate(reference, hypothesis) == expected
