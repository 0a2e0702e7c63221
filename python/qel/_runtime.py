"""The Python side of the engine, `qel._engine`: runs that keep only the chosen series and
time points as they integrate, so a chunk's memory follows what it keeps, not the length of
the run; what one individual costs; how many individuals make a chunk; and how many
processors this process may use."""

import multiprocessing
import os
import threading
from types import ModuleType

import numpy as np

from . import checks as check
from ._result import Result, Selection
from .series import CATEGORIES, SERIES, series_of

_LABELS = np.array(CATEGORIES, dtype=f"<U{max(map(len, CATEGORIES))}")

# Bytes one kept value costs while a chunk runs: the engine's array, the frame and the
# writer's table made of it, 8 bytes each (a chunk's peak grows by 12 to 24 bytes per
# value as measured); the individual and time columns of the long form count as two more
# series.
_BYTES_PER_VALUE = 24


# What a chunk of individuals run together may keep in memory, by default.
CHUNK_BYTES = 64 * 2**20
# More individuals than this in one chunk only delay the first results.
MAX_CHUNK_ROWS = 10_000


def extension() -> ModuleType:
    """The engine's compiled module, `qel._engine`, imported on first use."""
    from . import _engine

    return _engine


def times(steps: int, dt: float) -> np.ndarray:
    """The run's time points as the integrators add them up: 0, then each plus `dt`."""
    t = np.full(steps + 1, dt)
    t[0] = 0.0
    return np.add.accumulate(t)


def threads() -> int:
    """Threads for one chunk: the processors this process may use when it runs in the main
    thread of the main process (the runner runs a lone chunk there), else one, since
    worker processes or threads already share the processors out."""
    if (multiprocessing.parent_process() is None
            and threading.current_thread() is threading.main_thread()):
        return processors()
    return 1


def processors() -> int:
    """The processors this process may use."""
    if hasattr(os, "sched_getaffinity"):
        return len(os.sched_getaffinity(0))
    return os.cpu_count() or 1


def chunk_rows(bytes_per_individual: int, chunk_size: int | None = None) -> int:
    """Individuals per chunk: `chunk_size` when given (checked), else as many as keep a
    chunk near `CHUNK_BYTES`, at least one and at most `MAX_CHUNK_ROWS`."""
    if chunk_size is not None:
        return int(check.scalar("chunk_size", chunk_size, "a whole number of at least 1",
                                lambda x: x >= 1 and x == int(x)))
    return max(1, min(MAX_CHUNK_ROWS, CHUNK_BYTES // max(1, int(bytes_per_individual))))


def kept_points(steps: int, dt: float, selection: Selection) -> int:
    """How many time points of a run `selection` keeps."""
    cols = selection.columns(times(steps, dt))
    return steps + 1 if cols is None else len(cols)


def bytes_per_individual(model: str, steps: int, dt: float, selection: Selection,
                         matrices: int) -> int:
    """What one individual of a chunk costs: its kept values, and `matrices` inputs with
    a value per step that the chunk builds."""
    series = len(selection.series or series_of(model))
    return (_BYTES_PER_VALUE * (series + 2) * kept_points(steps, dt, selection)
            + 8 * (steps + 1) * matrices)


def integrate(model: str, entry: str, args: tuple[object, ...], steps: int, dt: float,
        selection: Selection, extra: tuple[object, ...] = (), codes: bool = False) -> Result:
    """The engine's `entry` on the positional `args` that precede the kept time points
    (see `qel._engine`), keeping what `selection` asks for; equal to the kernel's result
    thus selected. `extra` holds the engine's inputs that follow the thread count.

    With `codes`, "BMI_Category" stays the engine's one-byte codes (positions in
    CATEGORIES) instead of labels, for outputs that store the codes.
    """
    cols = selection.columns(times(steps, dt))
    if cols is None:
        cols = np.arange(steps + 1)
    names = list(selection.series or SERIES[model])
    out = getattr(extension(), entry)(*args, cols, names, threads(), *extra)
    time = out.pop("Time")
    if "BMI_Category" in out and not codes:
        out["BMI_Category"] = _LABELS[out["BMI_Category"]]
    return Result(model, time, out)
