"""What a population's statistics need of one chunk's result, made where the chunk ran.

A chunk's `Digest` holds, per time point, its extremes, mean, squared deviations and
label counts, and the material of its percentiles: bins, or the values themselves where
they are kept exactly. It is made on the thread (or process) that ran the chunk, and a
`qel._summary.Accumulator` gathers and merges the digests into a `Summary`.

With survey weights the digest's statistics are weighted, and weights are counted as
whole multiples of a power of two fixed for the run (`weight_units`), so their sums are
exact in any order and any chunking.
"""

import dataclasses
import math
from collections.abc import Collection, Sequence
from typing import Any, TypeAlias

import numpy as np
import numpy.typing as npt

from . import _runtime as engine
from ._quantiles import Bins, bin_numbers, extremes
from ._result import Result
from .series import LABELS, category_codes

Array: TypeAlias = npt.NDArray[Any]

@dataclasses.dataclass
class Digest:
    """What a `Summary` needs of one chunk's result, made where the chunk ran.

    Per numeric series the extremes, mean and sum of squared deviations of each time
    point (`numeric`), per label series the count of each label (`labels`), and for the
    series with percentiles their bins, or the values themselves where kept exactly
    (`spread`; emptied once gathered).
    """

    n: int
    time: Array
    numeric: dict[str, tuple[Array, Array, Array, Array]]
    labels: dict[str, list[Array]]
    spread: dict[str, Bins | Array | None]
    # With weights: their sum, their sum in whole units, and what percentiles count
    # beside the spread (the weights with exact values, their units with bins).
    weight: float | None = None
    units: int = 0
    spread_weights: Array | None = None
    groups: dict[int, "Digest"] = dataclasses.field(default_factory=dict)



def weight_units(weights: Array) -> float:
    """The unit in which a run sums `weights` (those of all its rows): the power of two
    that makes the largest at most 2**62 / (rows rounded up to a power of two) units, so
    that any sum of them stays below 2**62 and is exact in 64-bit integers. Integer
    weights of a run whose rows times largest weight stay below 2**62 are whole units."""
    largest = float(np.max(weights)) if len(weights) else 0.0
    return math.ldexp(1.0, math.frexp(largest)[1] + len(weights).bit_length() - 62)


def digest(result: Result, percentiles: Collection[str] | None = None,
           exact: bool = True, weights: Array | None = None, unit: float | None = None,
           groups: Array | None = None) -> Digest:
    """The `Digest` of a chunk's result: percentile material for the series in
    `percentiles` (None: every numeric series), as values with `exact`, else as bins.
    With `weights` (one per individual, counted in `unit`s), weighted statistics; with
    `groups` (a group number per individual), a digest of each group's individuals too.

    The chunk's own work, so it is made on the thread (or process) that ran the chunk,
    where NumPy's whole-array operations and the engine leave the interpreter lock to
    the others.
    """
    w = None if weights is None else np.asarray(weights, np.float64)
    units = None
    if w is not None:
        assert unit is not None
        units = np.rint(w / unit).astype(np.int64)
    # Every label of every group in one pass of the engine; integer sums, so the whole's
    # are its groups' summed, exactly.
    counts = {name: _label_counts(v, name, units, groups) for name, v in result.series.items()
              if name in LABELS}
    if groups is None:
        return _digest(result, percentiles, exact, w, units, {k: c[0] for k, c in counts.items()})
    parts: dict[int, Digest] = {}
    for code in np.unique(groups):
        rows = np.flatnonzero(groups == code)
        numeric = Result(result.model, result.time, {k: v[rows] for k, v in result.series.items()
                                                     if k not in LABELS}, result.individuals[rows])
        parts[int(code)] = _digest(numeric, percentiles, exact, None if w is None else w[rows],
                                   None if units is None else units[rows],
                                   {k: c[code] for k, c in counts.items()})
    # The population's percentiles are its groups' counts summed: counted once; its
    # extremes are its groups' extremes.
    out = _digest(result, (), exact, w, units, {k: c.sum(axis=0) for k, c in counts.items()},
                  list(parts.values()))
    out.groups = parts
    return out


def _label_counts(v: Array, name: str, units: Array | None, groups: Array | None) -> Array:
    """The count (or units of weight) of each label of series `name` at each time point,
    per group: shape (groups, time points, labels)."""
    # As the engine gives them, or from labels; codes are never negative.
    codes = v if v.dtype == np.uint8 else category_codes(v, LABELS[name]).view(np.uint8)
    n_groups = 1 if groups is None or not len(groups) else int(groups.max()) + 1
    counts: Array = engine.extension().label_counts(codes, units, groups, len(LABELS[name]),
                                                    n_groups)
    return counts


def _digest(result: Result, percentiles: Collection[str] | None, exact: bool, w: Array | None,
            units: Array | None, labels: dict[str, Array],
            parts: Sequence[Digest] = ()) -> Digest:
    """`digest` of one group (or of all) given its label counts, (time points, labels);
    with weights `w` (and their `units`), weighted means and squared deviations. The
    extremes are those of `parts` when given."""
    n = result.n_individuals
    out = Digest(n, result.time, {}, {}, {})
    if w is not None:
        assert units is not None
        out.weight, out.units = float(w.sum()), int(units.sum())
        out.spread_weights = w if exact else units
    out.labels = {name: list(c.T) for name, c in labels.items()}
    for name, v in result.series.items():
        if name in LABELS or not n:
            continue
        f = np.asarray(v, dtype=np.float64)
        if parts:
            low = np.minimum.reduce([p.numeric[name][0] for p in parts])
            high = np.maximum.reduce([p.numeric[name][1] for p in parts])
        else:
            low, high = extremes(f)
        if w is None:
            mean = f.mean(axis=0)
        else:
            with np.errstate(invalid="ignore", divide="ignore"):
                mean = (w @ f) / out.weight  # NaN where the chunk's weights are all zero
        with np.errstate(invalid="ignore"):  # a z-score beyond the reference is infinite
            deviation = f - mean
            np.multiply(deviation, deviation, out=deviation)  # in place: one array, not two
            m2 = deviation.sum(axis=0) if w is None else w @ deviation
        out.numeric[name] = (low, high, mean, m2)
        if percentiles is None or name in percentiles:
            out.spread[name] = f if exact else bin_numbers(f, low, high)
    return out
