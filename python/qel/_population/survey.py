"""Survey weights and subgroups: the columns of a table that say how many people a row
stands for and to which groups it belongs, read and checked beside the model's own.

A weight or group value that fails its check leaves its row out with a reason, as a
model column's would (or stops the run, without `skip_invalid`): never a silent zero.
"""

import dataclasses
from collections.abc import Mapping, Sequence
from typing import Any, NamedTuple, TypeAlias

import numpy as np
import numpy.typing as npt

from .. import checks as check
from .._digest import weight_units

Array: TypeAlias = npt.NDArray[Any]


class SurveyColumns(NamedTuple):
    """The survey columns a run names, as given: its weights, the columns it groups by
    and their bins; checked by `read_survey`."""

    weights: str | None = None
    by: Any = None
    bins: Any = None


@dataclasses.dataclass(frozen=True)
class Survey:
    """The weights and groups of a table's rows (from 0), and the rows that failed."""

    weights: Array | None            # per row; NaN where it failed
    levels: list[Array]              # per column grouped by: each row's level, -1 if failed
    names: list[list[str]]           # per column grouped by: its levels, in order
    by: tuple[str, ...]
    reasons: dict[int, str]

    def of(self, rows: Array) -> tuple[Array | None, float | None, Array | None,
                                       list[tuple[str, ...]]]:
        """For the rows run: their weights, the unit their sums are counted in, their
        group numbers, and the key of each group number (those present, in order)."""
        weights = None if self.weights is None else self.weights[rows]
        unit = None if weights is None else weight_units(weights)
        if not self.by:
            return weights, unit, None, []
        sizes = [len(n) for n in self.names]
        combined = np.ravel_multi_index([lv[rows] for lv in self.levels], sizes) if len(rows) \
            else np.zeros(0, np.intp)
        present, codes = np.unique(combined, return_inverse=True)
        keys = [tuple(self.names[k][i] for k, i in enumerate(np.unravel_index(c, sizes)))
                for c in present]
        return weights, unit, codes.astype(np.int32), keys


def _floats(values: Array) -> tuple[Array, list[int]]:
    """Values as float64 and the rows whose value is not a number."""
    out = np.full(len(values), np.nan)
    bad = []
    for i, v in enumerate(values):
        try:
            out[i] = float(v)
        except (TypeError, ValueError):
            bad.append(i)
    return out, bad


def _checked_weights(name: str, values: Array, reasons: dict[int, str]) -> Array:
    values = np.asarray(values)
    bad: list[int] = []
    if values.dtype.kind in "biuf":
        w = values.astype(np.float64)
    else:
        w, bad = _floats(values)
    expected = f"column {name} (the weights) must hold finite numbers of at least 0"
    for i in bad:
        shown = "an empty cell" if str(values[i]).strip() == "" else check.show(values[i])
        reasons.setdefault(i, f"{expected}, got {shown}")
    with np.errstate(invalid="ignore"):
        failed = ~(np.isfinite(w) & (w >= 0))
    for row in np.flatnonzero(failed):
        if int(row) not in bad:
            shown = "a missing value" if np.isnan(w[row]) else f"{w[row]:g}"
            reasons.setdefault(int(row), f"{expected}, got {shown}")
    w[failed] = np.nan
    return w


def _levels(name: str, values: Array, edges: Sequence[float] | None,
            reasons: dict[int, str]) -> tuple[Array, list[str]]:
    """Each row's level of a column grouped by, and the levels' names in order."""
    values = np.asarray(values)
    level = np.full(len(values), -1, dtype=np.intp)
    if edges is not None:
        x, bad = (values.astype(np.float64), []) if values.dtype.kind in "biuf" \
            else _floats(values)
        with np.errstate(invalid="ignore"):
            inside = (x >= edges[0]) & (x < edges[-1])
        expected = (f"column {name} must hold numbers within the bins of {name} "
                    f"({edges[0]:g} to under {edges[-1]:g})")
        for i in np.flatnonzero(~inside):
            shown = check.show(values[i]) if int(i) in bad else f"{x[i]:g}"
            reasons.setdefault(int(i), f"{expected}, got {shown}")
        level[inside] = np.searchsorted(np.asarray(edges), x[inside], side="right") - 1
        return level, [f"{lo:g}-{hi:g}" for lo, hi in zip(edges[:-1], edges[1:])]
    if values.dtype.kind in "biuf":
        x = values.astype(np.float64)
        text = np.array([f"{v:g}" for v in x], dtype=object)
        missing = ~np.isfinite(x)
        order = sorted(set(x[~missing].tolist()))
        names = [f"{v:g}" for v in order]
    else:
        text = np.array(["" if v is None or (isinstance(v, float) and np.isnan(v))
                         else str(v).strip() for v in values], dtype=object)
        missing = text == ""
        names = sorted(set(text[~missing].tolist()))
    for i in np.flatnonzero(missing):
        reasons.setdefault(int(i), f"column {name} (grouped by) has no value")
    index = {n: k for k, n in enumerate(names)}
    for i in np.flatnonzero(~missing):
        level[i] = index[text[i]]
    return level, names


def _check_bins(by: Sequence[str], bins: object) -> dict[str, list[float]]:
    if bins is None:
        return {}
    if not isinstance(bins, Mapping):
        raise ValueError(f"bins must be a dict of column name to bin edges, for example "
                         f"{{'age': [18, 40, 65, 120]}}, got {check.show(bins)}")
    out = {}
    for name, edges in bins.items():
        if name not in by:
            raise ValueError(f"bins names {check.show(name)}, which is not a column of by= "
                             f"({', '.join(by) or 'none'}); name it in by too")
        try:
            e = [float(x) for x in edges]
        except (TypeError, ValueError):
            e = []
        if len(e) < 2 or not all(np.isfinite(e)) or any(b <= a for a, b in zip(e, e[1:])):
            raise ValueError(f"bins[{name!r}] must be at least two increasing finite numbers, "
                             f"the edges of the bins, got {check.show(edges)}")
        out[name] = e
    return out


def names_of(by: object) -> tuple[str, ...]:
    """The columns of `by`: a name or a sequence of names."""
    if by is None:
        return ()
    names = [by] if isinstance(by, str) else list(by) if isinstance(by, Sequence) else None
    if not names or not all(isinstance(n, str) and n for n in names):
        raise ValueError(f"by must name table columns, for example ['sex', 'age'], got "
                         f"{check.show(by)}")
    if len(set(names)) != len(names):
        raise ValueError(f"by names a column twice: {check.show(by)}")
    return tuple(names)


def read_survey(table: Any, model_columns: Sequence[str], weights: object, by: object,
                bins: object) -> tuple[Any, Survey]:
    """Take the weights and grouping columns out of a table read once (those the model
    does not read), and check them row by row."""
    names = names_of(by)
    edges = _check_bins(names, bins)
    columns: dict[str, Array] = dict(table.columns)
    available = [c for c in columns if c != "id"]
    reasons: dict[int, str] = {}
    w = None
    if weights is not None:
        if not isinstance(weights, str) or weights not in available:
            raise ValueError(f"weights must name a column of the table ({', '.join(available)})"
                             f", got {check.show(weights)}")
        if weights in model_columns:
            raise ValueError(f"weights must name a column of survey weights, not one the "
                             f"model reads, got {weights!r}")
        if weights in names:
            raise ValueError(f"weights names {weights!r}, which by= groups by; weights and "
                             "groups are different columns")
        w = _checked_weights(weights, columns.pop(weights), reasons)
    levels, level_names = [], []
    for name in names:
        if name not in available:
            raise ValueError(f"by must name columns of the table ({', '.join(available)}), "
                             f"got {check.show(name)}")
        values = columns[name] if name in model_columns else columns.pop(name)
        level, named = _levels(name, values, edges.get(name), reasons)
        levels.append(level)
        level_names.append(named)
    stripped = dataclasses.replace(table, columns=columns)
    return stripped, Survey(w, levels, level_names, names, reasons)


def survey_record(weights: str | None, by: tuple[str, ...], bins: Any) -> dict[str, Any]:
    """The survey columns a run named, checked, as its record keeps them."""
    out: dict[str, Any] = {}
    if weights is not None:
        out["weights"] = weights
    if by:
        out["by"] = list(by)
    if bins:
        out["bins"] = {str(k): [float(e) for e in edges] for k, edges in bins.items()}
    return out
