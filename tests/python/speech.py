"""English speech for the recogniser tests, spoken by espeak-ng.

:func:`make_speech` writes one sentence to a 16 kHz mono ``int16`` WAV file
with silence of known length around it and tells where the speech lies,
measured from the samples. :data:`SPEECH_SET` is a handful of sentences that
the recogniser decodes well in :data:`VOICE` at :data:`SPEED`.
"""

from __future__ import annotations

import pathlib
import subprocess
import wave
from typing import NamedTuple

import numpy as np

# Of the voices and speeds tried (en-us at 110 to 175 words a minute, en-gb,
# en-us+f2), the recogniser did best on en-us at 130: a mean word error rate
# of 0.28 over 20 everyday sentences, against 0.32 to 0.54 for the others.
VOICE = "en-us"
SPEED = 130  # words per minute

# Sentences of those 20 that it gets right in that voice.
SPEECH_SET = (
    "i would like a cup of coffee",
    "the children are playing in the park",
    "please call me back tomorrow morning",
    "he went to the store to buy some bread",
)

# A sample louder than this fraction of the peak (-34 dB) is speech.
# espeak-ng surrounds its speech with digital silence and rises above this
# within a few milliseconds of its first non-zero sample.
_SPEECH_THRESHOLD = 0.02


class Speech(NamedTuple):
    """A generated sentence: its samples and where the speech lies, in seconds."""

    samples: np.ndarray
    start: float
    end: float


def make_speech(text: str, path: str | pathlib.Path, rate: int = 16000, lead_silence: float = 0.5,
                tail_silence: float = 0.5, *, voice: str = VOICE, speed: int = SPEED) -> Speech:
    """Speaks `text` with espeak-ng (resampled by sox) into a mono int16 WAV at `rate`, with
    `lead_silence` and `tail_silence` seconds of digital silence added around
    the trimmed speech; returns the samples and the speech's start and end."""
    spoken_path = pathlib.Path(path).with_suffix(".espeak.wav")
    subprocess.run(["espeak-ng", "-v", voice, "-s", str(speed), "-w", str(spoken_path), text], check=True)
    # sox resamples; -D keeps it from dithering, so silence stays digital.
    raw = subprocess.run(["sox", "-D", str(spoken_path), "-t", "raw", "-r", str(rate), "-c", "1", "-b", "16",
                          "-e", "signed-integer", "-L", "-"], check=True, capture_output=True).stdout
    spoken_path.unlink()
    spoken = np.frombuffer(raw, dtype="<i2")
    first, last = _loud_span(spoken)
    samples = np.concatenate([np.zeros(round(lead_silence * rate), dtype=np.int16), spoken[first:last],
                              np.zeros(round(tail_silence * rate), dtype=np.int16)])
    with wave.open(str(path), "wb") as out:
        out.setnchannels(1)
        out.setsampwidth(2)
        out.setframerate(rate)
        out.writeframes(samples.astype("<i2").tobytes())
    first, last = _loud_span(samples)
    return Speech(samples, first / rate, last / rate)


def _loud_span(samples: np.ndarray) -> tuple[int, int]:
    """First and one past the last sample louder than the speech threshold."""
    magnitude = np.abs(samples.astype(np.int32))
    loud = np.flatnonzero(magnitude > _SPEECH_THRESHOLD * magnitude.max())
    return int(loud[0]), int(loud[-1]) + 1
