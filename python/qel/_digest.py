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
from collections.abc import Collection
from typing import Any, TypeAlias

import numpy as np
import numpy.typing as npt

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
    where NumPy's whole-array operations leave the interpreter lock to the others.
    """
    if groups is not None:
        # The population's percentiles are its groups' counts summed: counted once.
        out = digest(result, (), exact, weights, unit)
        for code in np.unique(groups):
            rows = np.flatnonzero(groups == code)
            out.groups[int(code)] = digest(result.take(rows), percentiles, exact,
                                           None if weights is None else weights[rows], unit)
        return out
    if weights is not None:
        assert unit is not None
        return _weighted(result, percentiles, exact, np.asarray(weights, np.float64), unit)
    n = result.n_individuals
    out = Digest(n, result.time, {}, {}, {})
    for name, v in result.series.items():
        if name in LABELS:
            codes = category_codes(v, LABELS[name])
            out.labels[name] = [(codes == i).sum(axis=0) for i in range(len(LABELS[name]))]
        elif n:
            f = np.asarray(v, dtype=np.float64)
            low, high = extremes(f)
            mean = f.mean(axis=0)
            deviation = f - mean
            np.multiply(deviation, deviation, out=deviation)  # in place: one array, not two
            m2 = deviation.sum(axis=0)
            out.numeric[name] = (low, high, mean, m2)
            if percentiles is None or name in percentiles:
                out.spread[name] = f if exact else bin_numbers(f, low, high)
    return out


def _weighted(result: Result, percentiles: Collection[str] | None, exact: bool,
              w: Array, unit: float) -> Digest:
    """`digest` with weights: weighted means and squared deviations, label counts as
    weights summed in whole units."""
    units = np.rint(w / unit).astype(np.int64)
    total = float(w.sum())
    out = Digest(result.n_individuals, result.time, {}, {}, {}, total, int(units.sum()),
                 w if exact else units)
    for name, v in result.series.items():
        if name in LABELS:
            codes = category_codes(v, LABELS[name])
            out.labels[name] = [units @ (codes == i) for i in range(len(LABELS[name]))]
        elif result.n_individuals:
            f = np.asarray(v, dtype=np.float64)
            low, high = extremes(f)
            with np.errstate(invalid="ignore", divide="ignore"):
                mean = (w @ f) / total  # NaN where the chunk's weights are all zero
            deviation = f - mean
            np.multiply(deviation, deviation, out=deviation)
            m2 = w @ deviation
            out.numeric[name] = (low, high, mean, m2)
            if percentiles is None or name in percentiles:
                out.spread[name] = f if exact else bin_numbers(f, low, high)
    return out

