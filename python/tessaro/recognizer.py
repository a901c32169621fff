"""Streaming English speech recognition on captured audio.

:class:`Recognizer` takes mono 16-bit chunks as they arrive, finds where
speech starts and stops with a voice activity detector, and decodes each
stretch of speech into an :class:`Utterance`, announcing :class:`Partial`
hypotheses while it forms. Recognition runs on pocketsphinx and its bundled
US English model, which the ``transcribe`` extra installs::

    pip install 'tessaro[transcribe]'

This module imports without the extra; only constructing a
:class:`Recognizer` needs it.
"""

from __future__ import annotations

import importlib
import re
import unicodedata
from dataclasses import dataclass
from typing import Any, TypeAlias

import numpy as np
import numpy.typing as npt

__all__ = ["Event", "MissingExtraError", "Partial", "Recognizer", "Utterance", "word_error_rate"]

_EXTRA_MESSAGE = "speech recognition needs the transcribe extra: pip install 'tessaro[transcribe]'"

# RMS, in int16 steps, of the noise added to the speech the decoder hears.
# The model's features come from log filter-bank energies: digital silence
# and bands that synthetic or band-limited speech leaves empty drive them
# towards minus infinity, and the cepstral mean with them, which wrecks
# recognition. At -50 dBFS it is about what a microphone in a quiet room
# brings anyway; on espeak-ng's speech it recognised better than 30 or 150.
_NOISE_FLOOR = 100.0


class MissingExtraError(RuntimeError):
    """The ``transcribe`` extra, which brings the recogniser and its model, is not installed."""

    def __init__(self, message: str = _EXTRA_MESSAGE) -> None:
        super().__init__(message)


@dataclass(frozen=True)
class Partial:
    """The current hypothesis of an utterance still being spoken.

    Attributes
    ----------
    text : str
        The words recognised so far, lower case, separated by single spaces.
    """

    text: str


@dataclass(frozen=True)
class Utterance:
    """A finished utterance.

    Attributes
    ----------
    text : str
        The words recognised, lower case, separated by single spaces.
    start : float
        Where the first word starts, in seconds from frame offset 0 of the
        stream fed to the recogniser.
    end : float
        Where the last word ends, in seconds on the same scale.
    """

    text: str
    start: float
    end: float


Event: TypeAlias = Partial | Utterance
"""What :meth:`Recognizer.feed` and :meth:`Recognizer.finish` report."""


def _load_pocketsphinx() -> Any:
    try:
        return importlib.import_module("pocketsphinx")
    except ImportError:
        raise MissingExtraError() from None


class Recognizer:
    """Segments a stream of mono 16-bit audio into utterances and decodes them.

    Feed the stream in chunks of any size with :meth:`feed`, each with the
    stream frame offset of its first frame, and call :meth:`finish` at its
    end. A voice activity detector finds stretches of speech. Each is
    decoded as it arrives, for the :class:`Partial` hypotheses, and decoded
    again as a whole once the detector has heard about 0.3 s of silence
    after it: normalising over the whole utterance recognises clearly better
    than the running estimate, above all at the start of a stream. That
    second decoding gives the :class:`Utterance`, its text and where its
    first word starts and its last word ends. Times come from the frame
    offsets, so a chunk lost upstream leaves a gap in time rather than
    shifting everything after it. Speech that goes on for longer than
    :attr:`MAX_UTTERANCE` seconds is cut there into utterances of its own,
    so a word may be split at the cut.

    Parameters
    ----------
    sample_rate : int, optional
        Sampling rate of the audio in Hz. The model is trained on 16 kHz
        speech, the default, which is what to give it where there is a
        choice.

    Raises
    ------
    MissingExtraError
        If the ``transcribe`` extra is not installed.
    ValueError
        If the recogniser cannot work at `sample_rate`.

    Examples
    --------
    >>> recognizer = Recognizer()  # doctest: +SKIP
    >>> for chunk in chunks:  # doctest: +SKIP
    ...     for event in recognizer.feed(chunk.samples, chunk.frame_offset):
    ...         print(event)
    >>> recognizer.finish()  # doctest: +SKIP
    [Utterance(text='good morning', start=1.26, end=2.04)]
    """

    MAX_UTTERANCE: float = 30.0
    """Longest stretch of speech decoded as one utterance, in seconds; it
    bounds the work (and the wait) of the decoding at its end."""

    def __init__(self, sample_rate: int = 16000) -> None:
        pocketsphinx = _load_pocketsphinx()
        if isinstance(sample_rate, bool) or not isinstance(sample_rate, int) or sample_rate <= 0:
            raise ValueError(f"sample_rate must be a positive integer, not {sample_rate!r}")
        self._pocketsphinx = pocketsphinx
        self._sample_rate = sample_rate
        try:
            self._decoder = pocketsphinx.Decoder(samprate=sample_rate, loglevel="FATAL")
            self._endpointer = pocketsphinx.Endpointer(sample_rate=sample_rate)
        except (RuntimeError, ValueError) as error:
            raise ValueError(f"cannot recognise speech at {sample_rate} Hz: {error}") from None
        self._frame_samples: int = self._endpointer.frame_bytes // 2
        self._samples_per_decoder_frame = sample_rate / int(self._decoder.config["frate"])
        # How far back the endpointer may place the start of speech: its
        # decision window, and a frame to round up.
        self._lookback = round(pocketsphinx.Endpointer.DEFAULT_WINDOW * sample_rate) + self._frame_samples
        self._reset_stream()

    @property
    def sample_rate(self) -> int:
        """int: Sampling rate of the audio in Hz."""
        return self._sample_rate

    def _reset_stream(self) -> None:
        self._pending = np.empty(0, dtype=np.int16)
        # Samples handed to the endpointer count its own timeline ("stream
        # samples"); `_anchors` maps that onto frame offsets with a (stream
        # sample, frame offset) pair at the start of each contiguous run.
        self._stream_samples = 0
        self._anchors: list[tuple[int, int]] = []
        self._next_offset: int | None = None
        self._utterance: list[bytes] | None = None  # speech of the utterance in progress
        self._utterance_samples = 0
        self._utterance_first = 0  # its first stream sample
        self._last_partial = ""
        # Seeded per stream so that a stream decodes the same every time.
        self._noise = np.random.default_rng(0)

    def feed(self, samples: npt.NDArray[np.int16], frame_offset: int) -> list[Event]:
        """Takes the next chunk of the stream.

        Parameters
        ----------
        samples : numpy.ndarray of numpy.int16
            Mono frames, shape ``(frames,)`` or ``(frames, 1)``.
        frame_offset : int
            Stream frame offset of the chunk's first frame: the previous
            chunk's offset plus its frame count, or more where frames were
            lost in between.

        Returns
        -------
        list of Event
            The utterances that ended in this chunk, then a :class:`Partial`
            if the hypothesis of the utterance in progress changed.

        Raises
        ------
        TypeError
            If `samples` is not an array of ``int16`` or `frame_offset` not
            an integer.
        ValueError
            If `samples` has more than one channel, or `frame_offset` is
            negative or lies before the end of the previous chunk.
        """
        if not isinstance(samples, np.ndarray) or samples.dtype != np.int16:
            raise TypeError(f"samples must be a numpy array of int16, not {_describe(samples)}")
        if samples.ndim == 2 and samples.shape[1] == 1:
            samples = samples[:, 0]
        elif samples.ndim != 1:
            raise ValueError(f"samples must be mono frames, shape (frames,) or (frames, 1), not {samples.shape}")
        if isinstance(frame_offset, bool) or not isinstance(frame_offset, (int, np.integer)):
            raise TypeError(f"frame_offset must be an integer, not {type(frame_offset).__name__}")
        frame_offset = int(frame_offset)
        if frame_offset < 0:
            raise ValueError(f"frame_offset must not be negative, not {frame_offset}")
        if self._next_offset is not None and frame_offset < self._next_offset:
            raise ValueError(f"frame_offset {frame_offset} lies before the end of the previous chunk "
                             f"({self._next_offset})")
        if len(samples) == 0:
            return []
        if frame_offset != self._next_offset:
            self._anchors.append((self._stream_samples + len(self._pending), frame_offset))
        self._next_offset = frame_offset + len(samples)

        pending = np.concatenate([self._pending, samples]) if len(self._pending) else samples
        # At least one sample stays pending: the endpointer can only be
        # flushed at the end of the stream together with some input.
        whole = (len(pending) - 1) // self._frame_samples * self._frame_samples
        data = np.ascontiguousarray(pending[:whole], dtype="<i2").tobytes()
        self._pending = pending[whole:].copy()
        events: list[Event] = []
        frame_bytes = self._frame_samples * 2
        for at in range(0, len(data), frame_bytes):
            self._step(data[at:at + frame_bytes], events, last=False)
        if self._utterance is not None:
            self._report_partial(events)
            self._forget_anchors_before(self._utterance_first)
        else:
            self._forget_anchors_before(self._stream_samples - self._lookback)
        return events

    def finish(self) -> list[Event]:
        """Ends the stream, reporting the utterance in progress if any.

        The recogniser is then ready for a new stream, whose frame offsets
        start afresh and which it decodes as a new recogniser would.

        Returns
        -------
        list of Event
            The last utterance, if the stream ended in speech.
        """
        events: list[Event] = []
        if self._endpointer.in_speech:
            self._step(np.ascontiguousarray(self._pending, dtype="<i2").tobytes(), events, last=True)
        if self._utterance is not None:
            self._end_utterance(events)
        self._endpointer = self._pocketsphinx.Endpointer(sample_rate=self._sample_rate)
        # The front end adapts to what it hears (cepstral mean, noise
        # estimate); a new stream starts from the model's defaults.
        self._decoder.reinit_feat()
        self._reset_stream()
        return events

    def _step(self, frame: bytes, events: list[Event], last: bool) -> None:
        """Runs one endpointer frame (or the stream's tail) and decodes its speech."""
        endpointer = self._endpointer
        speech = endpointer.end_stream(frame) if last else endpointer.process(frame)
        self._stream_samples += len(frame) // 2
        if speech is None:
            return
        if self._utterance is None:
            self._begin_utterance(round(endpointer.speech_start * self._sample_rate))
        elif self._utterance_samples >= self.MAX_UTTERANCE * self._sample_rate:
            self._end_utterance(events)
            self._begin_utterance(self._utterance_first + self._utterance_samples)
        self._decode(speech)
        if not last and not endpointer.in_speech:
            self._end_utterance(events)

    def _begin_utterance(self, first: int) -> None:
        self._utterance = []
        self._utterance_samples = 0
        self._utterance_first = first
        self._last_partial = ""
        self._decoder.start_utt()

    def _decode(self, speech: bytes) -> None:
        assert self._utterance is not None
        speech = self._with_noise_floor(speech)
        self._utterance.append(speech)
        self._utterance_samples += len(speech) // 2
        self._decoder.process_raw(speech)

    def _end_utterance(self, events: list[Event]) -> None:
        assert self._utterance is not None
        decoder = self._decoder
        decoder.end_utt()
        speech = b"".join(self._utterance)
        self._utterance = None
        decoder.start_utt()
        decoder.process_raw(speech, full_utt=True)
        decoder.end_utt()
        text = _text_of(decoder.hyp())
        if not text:
            return  # noise that held the detector's attention, not words
        words = [segment for segment in decoder.seg() if _is_word(segment.word)]
        first = self._utterance_first + round(words[0].start_frame * self._samples_per_decoder_frame)
        last = self._utterance_first + round((words[-1].end_frame + 1) * self._samples_per_decoder_frame)
        events.append(Utterance(text, self._offset_of(first) / self._sample_rate,
                                (self._offset_of(last - 1) + 1) / self._sample_rate))

    def _report_partial(self, events: list[Event]) -> None:
        text = _text_of(self._decoder.hyp())
        if text and text != self._last_partial:
            self._last_partial = text
            events.append(Partial(text))

    def _with_noise_floor(self, speech: bytes) -> bytes:
        samples = np.frombuffer(speech, dtype="<i2")
        noisy = samples + self._noise.normal(0.0, _NOISE_FLOOR, len(samples))
        return np.clip(np.round(noisy), -32768, 32767).astype("<i2").tobytes()

    def _offset_of(self, stream_sample: int) -> int:
        """Frame offset of the stream sample at `stream_sample`."""
        anchor_sample, anchor_offset = self._anchors[0]
        for candidate_sample, candidate_offset in self._anchors[1:]:
            if candidate_sample > stream_sample:
                break
            anchor_sample, anchor_offset = candidate_sample, candidate_offset
        return anchor_offset + (stream_sample - anchor_sample)

    def _forget_anchors_before(self, stream_sample: int) -> None:
        while len(self._anchors) > 1 and self._anchors[1][0] <= stream_sample:
            del self._anchors[0]


def _text_of(hypothesis: Any) -> str:
    return " ".join(hypothesis.hypstr.split()) if hypothesis is not None else ""


def _is_word(token: str) -> bool:
    # Silence, sentence markers and fillers: <sil>, <s>, </s>, [NOISE].
    return not (token.startswith("<") or token.startswith("["))


def _describe(value: object) -> str:
    if isinstance(value, np.ndarray):
        return f"an array of {value.dtype}"
    return type(value).__name__


_DROPPED = re.compile(r"[^\w\s']|_")


def _words(text: str) -> list[str]:
    text = unicodedata.normalize("NFKC", text).casefold().replace("\u2019", "'")
    text = _DROPPED.sub(" ", text)
    return [word.strip("'") for word in text.split() if word.strip("'")]


def word_error_rate(reference: str, hypothesis: str) -> float:
    """Word error rate of `hypothesis` against `reference`.

    The word-level edit distance (substitutions, insertions and deletions)
    divided by the number of words in the reference, after both are folded
    to lower case and stripped of punctuation. Numbers are compared as
    written, so a reference should spell them as spoken ("twenty two").

    Parameters
    ----------
    reference : str
        What was said.
    hypothesis : str
        What was recognised.

    Returns
    -------
    float
        0.0 for a perfect match; may exceed 1.0 when the hypothesis adds
        words. An empty reference gives 0.0 against an empty hypothesis and
        ``inf`` against any other.

    Examples
    --------
    >>> word_error_rate("Turn the lights off.", "turn the light off")
    0.25
    """
    expected = _words(reference)
    heard = _words(hypothesis)
    if not expected:
        return 0.0 if not heard else float("inf")
    previous = list(range(len(heard) + 1))
    for row, word in enumerate(expected, start=1):
        current = [row]
        for column, candidate in enumerate(heard, start=1):
            current.append(min(previous[column] + 1, current[column - 1] + 1,
                               previous[column - 1] + (word != candidate)))
        previous = current
    return previous[-1] / len(expected)
