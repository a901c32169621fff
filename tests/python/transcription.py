"""The speech set as one recording, and decoding it: the shared ground of
the transcription tests, with their fixtures."""

import dataclasses

import numpy as np
import pytest
from scipy.signal import resample_poly

from speech import SPEECH_SET, make_speech
from tessaro.recognizer import Recognizer, Utterance, word_error_rate

RATE = 48000
CHUNK = 320  # 20 ms at 16 kHz


@dataclasses.dataclass
class Spoken:
    samples: np.ndarray               # float32, 48 kHz mono
    sentences: list                   # (text, start, end) in seconds

    @property
    def text(self):
        return " ".join(text for text, _, _ in self.sentences)


def speak_set(directory, sentences=SPEECH_SET):
    """The sentences one after another, each with 0.6 s of silence around it."""
    pieces, placed, at = [], [], 0.0
    for index, text in enumerate(sentences):
        speech = make_speech(text, directory / f"sentence-{index}.wav", rate=RATE, lead_silence=0.6,
                             tail_silence=0.6)
        pieces.append(speech.samples.astype(np.float32) / 32768)
        placed.append((text, at + speech.start, at + speech.end))
        at += len(speech.samples) / RATE
    return Spoken(np.concatenate(pieces), placed)


def decode(chunks):
    """Utterances of (int16 mono samples, frame offset) pairs at 16 kHz."""
    recognizer = Recognizer(16000)
    events = [event for samples, offset in chunks for event in recognizer.feed(samples, offset)]
    events += recognizer.finish()
    return [event for event in events if isinstance(event, Utterance)]


def decode_directly(spoken, phase=0):
    """The recording decoded without tessaro: delayed by `phase` samples at
    48 kHz, resampled by scipy, cut in the same 20 ms chunks. A capture meets
    the recording at any of the three phases of 48 kHz against 16 kHz, and
    the recogniser's answer can hang on which."""
    delayed = np.concatenate([np.zeros(phase, np.float32), spoken.samples])
    samples = np.clip(np.rint(resample_poly(delayed, 1, 3) * 32767), -32768, 32767).astype(np.int16)
    return decode((samples[at:at + CHUNK], at) for at in range(0, len(samples), CHUNK))


def error_rate(spoken, utterances):
    return word_error_rate(spoken.text, " ".join(utterance.text for utterance in utterances))


def bound(spoken, direct_rates):
    """What a capture path may reach: the file decoded directly at its worst
    phase, plus one word. On a few sentences of synthetic speech the
    recogniser changes a word for a third of a sample's shift, so less than a
    word's difference cannot be told from chance."""
    return max(direct_rates) + 1 / len(spoken.text.split())


# Fixtures for the modules that import them.

@pytest.fixture(scope="module")
def spoken(tmp_path_factory):
    return speak_set(tmp_path_factory.mktemp("speech"))


@pytest.fixture(scope="module")
def direct_rates(spoken):
    """Word error rates of decoding the file directly, at each phase."""
    return [error_rate(spoken, decode_directly(spoken, phase)) for phase in range(3)]
