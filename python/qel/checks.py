"""Argument checks shared by the models, the population runner and the command line.

Each helper checks one argument before any simulation starts and says, in the public
argument's name, what was expected and what was received, so the first mistake is the one
reported and the kernel only ever sees valid input.
"""

import math
import numbers
from typing import Any, TypeGuard

import numpy as np

from .typing import ArrayTest, FloatArray, ScalarTest

# The kernel counts steps in a signed 32-bit integer and stores one more time point.
MAX_STEPS = 2**31 - 2

METHODS = ("Linear", "Exponential", "Logarithmic", "Stepwise_L", "Stepwise_R")

SEX_NAMES: dict[str, float] = {"male": 0.0, "female": 1.0}


def show(value: object) -> str:
    """A short text for a received value."""
    if isinstance(value, np.ndarray):
        text = f"an array of shape {value.shape}" if value.ndim > 1 else repr(value.tolist())
    else:
        text = repr(value)
    return text if len(text) <= 60 else text[:56] + " ..."


def _is_number(value: object) -> TypeGuard[numbers.Real]:
    return isinstance(value, numbers.Real) and not isinstance(value, (bool, np.bool_))


def scalar(name: str, value: object, expected: str, ok: ScalarTest) -> float:
    """One number for the whole run; `ok(x)` says whether it is acceptable."""
    if not _is_number(value):
        raise TypeError(f"{name} must be a number, got {show(value)}")
    x = float(value)
    if not (math.isfinite(x) and ok(x)):
        raise ValueError(f"{name} must be {expected}, got {show(value)}")
    return x


def numeric_array(name: str, value: object,
                  what: str = "a number or a sequence of numbers") -> FloatArray:
    """The value as a float64 array, or a TypeError that names the argument."""
    if isinstance(value, (str, bytes)) or value is None or isinstance(value, (bool, np.bool_)):
        raise TypeError(f"{name} must be {what}, got {show(value)}")
    try:
        a = np.asarray(value)
    except ValueError:  # ragged nesting
        raise TypeError(f"{name} must be {what}, got {show(value)}") from None
    if a.dtype.kind not in "iuf":
        raise TypeError(f"{name} must be {what}, got {show(value)}")
    return a.astype(np.float64, copy=False)


def per_individual(name: str, value: object, expected: str, ok: ArrayTest) -> FloatArray:
    """A number for everybody or one per individual, as a 1-D float64 array."""
    a = numeric_array(name, value)
    if a.ndim > 1:
        raise ValueError(f"{name} must be a number or a 1-D sequence with one value per "
                         f"individual, got an array of shape {a.shape}")
    a = np.atleast_1d(a)
    check_values(name, a, expected, ok)
    return a


def check_values(name: str, a: FloatArray, expected: str, ok: ArrayTest,
                 where: str = "for individual") -> None:
    """Raise for the first element of `a` that is not finite or fails `ok`."""
    with np.errstate(invalid="ignore"):
        good = np.isfinite(a) & ok(a)
    if not good.all():
        i = int(np.flatnonzero(~good)[0])
        if a.size == 1:
            at = ""
        elif a.ndim == 2:
            at = " for row {}, day {}".format(*np.unravel_index(i, a.shape))
        else:
            at = f" {where} {i}"
        raise ValueError(f"{name} must be {expected}, got {show(a.flat[i].item())}{at}")


def sex(value: object) -> FloatArray:
    """Sex as "male"/"female" (any case) or the code: 0 male, 1 female, or a share between."""
    expected = '"male", "female" or a code from 0 (male) to 1 (female)'
    items: Any = [value] if isinstance(value, (str, numbers.Real)) else value
    if isinstance(items, np.ndarray) and items.dtype.kind in "iuf":
        codes = items.astype(np.float64)
        if codes.ndim > 1:
            raise ValueError(f"sex must be {expected} per individual, got an array of "
                             f"shape {codes.shape}")
    else:
        try:
            items = list(items)
        except TypeError:
            raise TypeError(f"sex must be {expected}, got {show(value)}") from None
        codes = np.empty(len(items))
        for i, item in enumerate(items):
            where = f" for individual {i}" if len(items) > 1 else ""
            if isinstance(item, str) and item.strip().lower() in SEX_NAMES:
                codes[i] = SEX_NAMES[item.strip().lower()]
            elif _is_number(item):
                codes[i] = float(item)
            else:
                # Codes read from a text file arrive as text.
                try:
                    codes[i] = float(item)
                except (TypeError, ValueError):
                    raise ValueError(f"sex must be {expected}, got {show(item)}{where}") from None
    codes = np.atleast_1d(codes)
    check_values("sex", codes, expected, lambda s: (s >= 0) & (s <= 1))
    return codes


def broadcast(arrays: dict[str, FloatArray]) -> tuple[int, dict[str, FloatArray]]:
    """Stretch per-individual arrays of length 1 to the population's size n.

    `arrays` maps argument names to 1-D arrays; returns n and the arrays, each of length n.
    """
    sized = [(name, len(a)) for name, a in arrays.items() if len(a) != 1]
    first, n = sized[0] if sized else (None, 1)
    for name, size in sized:
        if size != n:
            raise ValueError(f"{name} has {size} values but {first} has {n}; give one "
                             "value for everybody or one per individual")
    return n, {name: np.broadcast_to(a, (n,)) for name, a in arrays.items()}


def method(value: object, name: str = "interpolation") -> str:
    """An interpolation method name, in any case, as the kernel spells it."""
    if isinstance(value, str):
        for m in METHODS:
            if value.lower() == m.lower():
                return m
    raise ValueError(f"{name} must be one of {', '.join(map(repr, METHODS))}, got {show(value)}")


def run_length(days: object, dt: object) -> tuple[float, float]:
    """Check `days` and `dt` and return them as floats."""
    days = scalar("days", days, "a number of days of at least 0", lambda x: x >= 0)
    dt = scalar("dt", dt, "a step of more than 0 days", lambda x: x > 0)
    if math.ceil(days / dt) > MAX_STEPS:
        raise ValueError(f"days / dt must give at most {MAX_STEPS} steps, got "
                         f"{show(days)} / {show(dt)}")
    return days, dt
