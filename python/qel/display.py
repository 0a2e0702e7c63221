"""What people read: plain-text tables for the terminal, axis labels with units, and the
figures that results, statistics and bands draw on."""

from collections.abc import Sequence
from typing import TYPE_CHECKING, Any

import numpy.typing as npt

from . import extras
from .series import UNITS
from .typing import FloatArray
from .units import KG_PER_LB, M_PER_IN

# How numbers are shown to a person: "metric" (kg, m) or "imperial" (lb, in). Results and
# files stay in kg and m; only tables and figures follow the person.
UNIT_SYSTEMS = ("metric", "imperial")
_IMPERIAL = {"kg": ("lb", 1.0 / KG_PER_LB), "m": ("in", 1.0 / M_PER_IN)}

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
    numeric = [bool(text) and all(_numeric_text(r[i]) for r in text) for i in range(len(headers))]

    def line(items: Sequence[str]) -> str:
        return "  ".join(s.rjust(w) if num else s.ljust(w)
                         for s, w, num in zip(items, widths, numeric)).rstrip()

    return "\n".join([line(headers), line(["-" * w for w in widths])] + [line(r) for r in text])


def check_units(units: str) -> str:
    if units not in UNIT_SYSTEMS:
        raise ValueError(f'units must be "metric" or "imperial", got {units!r}')
    return units


def unit(name: str, units: str = "metric") -> str | None:
    """The unit series `name` is shown in: its own, or its imperial one."""
    own = UNITS.get(name)
    if units == "imperial" and own in _IMPERIAL:
        return _IMPERIAL[own][0]
    return own


def scale(name: str, units: str = "metric") -> float:
    """The factor from series `name`'s own unit to the one it is shown in."""
    own = UNITS.get(name)
    return _IMPERIAL[own][1] if units == "imperial" and own in _IMPERIAL else 1.0


def mass_unit(units: str = "metric") -> str:
    return "lb" if units == "imperial" else "kg"


def label(name: str, units: str = "metric") -> str:
    """An axis label with its unit: "Body weight (kg)", or "(lb)" in imperial units."""
    text = name.replace("_", " ").capitalize().replace("Bmi", "BMI")
    shown = unit(name, units)
    return f"{text} ({shown})" if shown else text


def plotted(series: str | Sequence[str], kept: Sequence[str]) -> list[str]:
    """The series to plot, one name or several, each among the numeric series `kept`."""
    names = [series] if isinstance(series, str) else list(series)
    for name in names:
        if name not in kept:
            raise ValueError(f"series must be kept numeric series ({', '.join(kept)}), got "
                             f"{name!r}")
    return names


def figure(names: Sequence[str], time: FloatArray,
           units: str = "metric") -> tuple["Figure", "npt.NDArray[Any]", FloatArray]:
    """A figure with one panel per named series over `time`, in years for long runs, each
    labelled in `units`.

    Returns the figure, its axes and the x values to draw against.
    """
    extras.need("matplotlib")
    from matplotlib.figure import Figure

    years = len(time) > 0 and time[-1] > 3 * 365
    fig = Figure(figsize=(7, 1.2 + 2.6 * len(names)), layout="constrained")
    axes = fig.subplots(len(names), 1, sharex=True, squeeze=False)[:, 0]
    for ax, name in zip(axes, names):
        ax.set_ylabel(label(name, units))
        ax.grid(True, alpha=0.3)
    axes[-1].set_xlabel("Time (years)" if years else "Time (days)")
    return fig, axes, time / 365 if years else time


def _numeric_text(text: str) -> bool:
    try:
        float(text)
    except ValueError:
        return False
    return True
