"""Argument checks shared by the public API: every value is checked here,
with an error naming the argument, before the backend sees it."""

from __future__ import annotations

import math
import numbers
from typing import Any

import numpy as np

MIN_SAMPLERATE = 8000
MAX_SAMPLERATE = 384000

# The backend names its two sample formats "f32" and "i16".
_BACKEND_FORMATS = {"f32": "f32", "i16": "i16"}
_NUMPY_FORMATS = {np.dtype(np.float32): "f32", np.dtype(np.int16): "i16"}


def backend_format(dtype: Any, argument: str = "dtype") -> str:
    """The backend's name ("f32" or "i16") for a NumPy dtype or a name of one."""
    if isinstance(dtype, str) and dtype.lower() in _BACKEND_FORMATS:
        return _BACKEND_FORMATS[dtype.lower()]
    if isinstance(dtype, bool) or not isinstance(dtype, (str, type, np.dtype)):
        raise TypeError(f"{argument} must be a NumPy dtype or its name, not {type(dtype).__name__}")
    try:
        resolved = np.dtype(dtype)
    except TypeError:
        resolved = None
    if resolved not in _NUMPY_FORMATS:
        raise ValueError(f"unsupported {argument} {dtype!r}: expected 'int16' or 'float32'")
    return _NUMPY_FORMATS[resolved]


def numpy_dtype(backend: str) -> type[np.generic]:
    return np.float32 if backend == "f32" else np.int16


def integer(value: Any, argument: str, low: int, high: int) -> int:
    if isinstance(value, bool) or not isinstance(value, numbers.Integral):
        raise TypeError(f"{argument} must be an integer, not {type(value).__name__}")
    if not low <= int(value) <= high:
        raise ValueError(f"{argument} must be between {low} and {high}, got {value}")
    return int(value)


def samplerate(value: Any) -> int:
    return integer(value, "samplerate", MIN_SAMPLERATE, MAX_SAMPLERATE)


def channels(value: Any) -> int:
    return integer(value, "channels", 1, 2)


def real(value: Any, argument: str, low: float, high: float = math.inf) -> float:
    if isinstance(value, bool) or not isinstance(value, numbers.Real):
        raise TypeError(f"{argument} must be a number, not {type(value).__name__}")
    number = float(value)
    if not math.isfinite(number) or not low <= number <= high:
        bound = "" if high == math.inf else f" and at most {high}"
        raise ValueError(f"{argument} must be at least {low}{bound}, got {value}")
    return number


def name(value: Any, argument: str = "name") -> str:
    if not isinstance(value, str):
        raise TypeError(f"{argument} must be a str, not {type(value).__name__}")
    if not value or value != value.strip():
        raise ValueError(f"{argument} must be a non-empty text without surrounding spaces, got {value!r}")
    return value
