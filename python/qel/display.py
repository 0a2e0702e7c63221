"""What people read: plain-text tables for the terminal, axis labels with units, and the
figures that results, statistics and bands draw on."""

from collections.abc import Sequence
from typing import TYPE_CHECKING, Any

import numpy.typing as npt

from . import extras
from .series import UNITS
from .typing import FloatArray

if TYPE_CHECKING:
    from matplotlib.figure import Figure


def cell(value: str | float) -> str:
    """A number with as many decimals as a reader of body weights needs."""
    if isinstance(value, str):
        return value
    if value != value:  # NaN
        return "nan"
    return f"{value:.2f}" if abs(value) < 1e5 else f"{value:.4g}"


def table(headers: Sequence[str], rows: Sequence[Sequence[str | float]]) -> str:
    """Columns padded to their widest entry; text left-aligned, numbers right-aligned."""
    text = [[cell(v) for v in row] for row in rows]
    widths = [max([len(h)] + [len(r[i]) for r in text]) for i, h in enumerate(headers)]
    numeric = [bool(text) and all(_is_number(r[i]) for r in text) for i in range(len(headers))]

    def line(items: Sequence[str]) -> str:
        return "  ".join(s.rjust(w) if num else s.ljust(w)
                         for s, w, num in zip(items, widths, numeric)).rstrip()

    return "\n".join([line(headers), line(["-" * w for w in widths])] + [line(r) for r in text])


def label(name: str) -> str:
    """An axis label with its unit: "Body weight (kg)"."""
    text = name.replace("_", " ").capitalize().replace("Bmi", "BMI")
    return f"{text} ({UNITS[name]})" if name in UNITS else text


def figure(names: Sequence[str],
           time: FloatArray) -> tuple["Figure", "npt.NDArray[Any]", FloatArray]:
    """A figure with one panel per named series over `time`, in years for long runs.

    Returns the figure, its axes and the x values to draw against.
    """
    extras.need("matplotlib")
    from matplotlib.figure import Figure

    years = len(time) > 0 and time[-1] > 3 * 365
    fig = Figure(figsize=(7, 1.2 + 2.6 * len(names)), layout="constrained")
    axes = fig.subplots(len(names), 1, sharex=True, squeeze=False)[:, 0]
    for ax, name in zip(axes, names):
        ax.set_ylabel(label(name))
        ax.grid(True, alpha=0.3)
    axes[-1].set_xlabel("Time (years)" if years else "Time (days)")
    return fig, axes, time / 365 if years else time


def _is_number(text: str) -> bool:
    try:
        float(text)
    except ValueError:
        return False
    return True
