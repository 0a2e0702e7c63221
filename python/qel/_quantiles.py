"""Percentiles of a series across individuals, per time point, counted chunk by chunk.

A population run sees its individuals a chunk at a time, on several threads (or
processes, or machines) at once, and must not keep them all. Each chunk's values become
bin numbers where the chunk ran (`bin_numbers`), and the bins are counted into one
integer histogram per series (`Quantiles.count`), under a lock, in whatever order the
chunks finish: integer counts do not depend on that order, so neither do the
percentiles. A run whose values are few is kept as it is instead, and gets numpy's
exact percentiles.

With survey weights a bin counts the weights of its values rather than their number, as
whole multiples of a power of two fixed for the run (`qel._summary.weight_units`): sums
of whole numbers, exact in any order, so weighted percentiles too are the same whatever
the order of the chunks.
"""

import threading
from typing import Any, NamedTuple

import numpy as np
from numpy.typing import ArrayLike, NDArray

from . import _runtime as engine

# Bins of 1/64 unit: multiplying by 64 is exact in binary, so a value's bin, the bin edges
# and their midpoints carry no rounding, and a midpoint is within 1/128 unit (< 0.01) of
# every value in its bin.
BINS_PER_UNIT = 64
ERROR = 0.5 / BINS_PER_UNIT
# Bins of one histogram at most (time points x range): beyond this a series' values
# spread too far for bins of 1/64 unit, and its percentiles are not counted.
MAX_BINS = 2**30
# Counts start at one byte per bin (bins are fine, so most hold few values) and widen
# when one could overflow.
_WIDER = {np.dtype(np.uint8): np.uint16, np.dtype(np.uint16): np.uint32,
          np.dtype(np.uint32): np.uint64}


class Bins(NamedTuple):
    """A chunk's values of one series as the bin numbers `Quantiles` counts."""

    numbers: NDArray[np.int64]        # rows by the time points in `columns`
    columns: NDArray[np.intp] | None  # the time points counted; None for all
    low: int                          # smallest and largest bin number
    high: int


# Bins of values spread too far to count, whatever else is counted.
TOO_WIDE = Bins(np.zeros((0, 0), np.int64), None, 0, MAX_BINS)


def extremes(v: NDArray[np.float64]) -> tuple[NDArray[np.float64], NDArray[np.float64]]:
    """Minimum and maximum of rows `v` at each time point (NaN where one is NaN)."""
    with np.errstate(invalid="ignore"):
        return v.min(axis=0), v.max(axis=0)


def bin_numbers(v: NDArray[np.float64], low: NDArray[np.float64],
                high: NDArray[np.float64]) -> Bins | None:
    """The bin of each value of rows `v`, whose `extremes` are `low` and `high`.

    A time point with a value that is not finite is left out: its percentiles are NaN
    whatever the others hold. None when no time point is left; `TOO_WIDE` when the values
    are too large for their bins to be whole numbers of 64 bits. Safe on any thread: it
    only reads `v`.
    """
    finite = np.isfinite(low) & np.isfinite(high)
    if v.shape[0] == 0 or not finite.any():
        return None
    columns = None if finite.all() else np.flatnonzero(finite)
    kept = v if columns is None else v[:, columns]
    lo = float(np.min(low if columns is None else low[columns]))
    hi = float(np.max(high if columns is None else high[columns]))
    if max(-lo, hi) * BINS_PER_UNIT >= 2.0**62:
        return TOO_WIDE
    scaled = kept * BINS_PER_UNIT
    np.floor(scaled, out=scaled)
    return Bins(scaled.astype(np.int64), columns, int(np.floor(lo * BINS_PER_UNIT)),
                int(np.floor(hi * BINS_PER_UNIT)))


class Quantiles:
    """Per time point percentiles of the rows counted, in bounded memory.

    Rows are individuals and columns the `points` time points. With `exact`, the rows are
    kept as they are (`keep`) and `percentile` equals ``numpy.percentile`` (linear
    interpolation) exactly. Otherwise their bins are counted (`count`): 64 bins per unit
    over the range seen, one byte per bin while no bin can hold more than 255 values
    (two, four or eight bytes beyond), so memory follows the range of the values and not
    their number. Both may be called from any thread, for chunks in any order.

    Notes
    -----
    From the counts, an order statistic is the midpoint of its bin, clamped to the exact
    extremes (the smallest and largest are the extremes themselves), and percentiles
    interpolate between order statistics as numpy does; each is within 1/128 unit
    (`ERROR`: 0.0078 kg or kcal/day) of numpy's, and the same whatever the order in which
    the bins were counted.
    """

    def __init__(self, points: int, exact: bool = False, weighted: bool = False) -> None:
        self.points = points
        self.exact = exact
        self.weighted = weighted
        self._lock = threading.Lock()
        self._values: list[NDArray[np.float64]] = []
        self._weights: list[NDArray[Any]] = []
        self._counts: NDArray[np.integer[Any]] | None = None
        self._origin = 0  # bin of the counts' first column
        self._bound = 0   # no count is above this
        self._since = 0   # values counted since `_bound` was last measured
        self.too_wide = False  # once a range too wide to count was seen

    def keep(self, values: NDArray[np.float64], weights: NDArray[Any] | None = None) -> None:
        """Keep rows of values as they are (with `exact`), and their `weights` if weighted."""
        with self._lock:
            self._values.append(values)
            if weights is not None:
                self._weights.append(weights)

    def count(self, bins: Bins | None, units: NDArray[np.int64] | None = None) -> None:
        """Count a chunk's bins; None (nothing finite) counts nothing. If weighted, each
        row counts its weight in whole `units` instead of one."""
        if bins is None:
            return
        rows = bins.numbers.shape[0]
        with self._lock:
            if self.too_wide or not self._cover(bins.low, bins.high):
                return
            assert self._counts is not None
            if self.weighted:
                # Eight bytes a bin from the start: the run's units sum below 2**62.
                assert units is not None
                keys = bins.numbers - self._origin
                columns = np.arange(self.points) if bins.columns is None else bins.columns
                keys += columns * self._counts.shape[1]
                engine.extension().add_units(self._counts, keys, units)
                return
            top = int(np.iinfo(self._counts.dtype).max)
            if self._bound + rows > top and rows <= top and self._since * 8 >= self._counts.size:
                # Measured only when that costs less than counting did since.
                self._bound, self._since = int(self._counts.max()), 0
            while self._bound + rows > top:
                self._counts = self._counts.astype(_WIDER[self._counts.dtype])
                top = int(np.iinfo(self._counts.dtype).max)
            width = self._counts.shape[1]
            keys = bins.numbers - self._origin
            columns = np.arange(self.points) if bins.columns is None else bins.columns
            keys += columns * width
            np.add.at(self._counts.reshape(-1), keys.reshape(-1), self._counts.dtype.type(1))
            self._bound += rows
            self._since += keys.size

    @classmethod
    def combined(cls, parts: "list[Quantiles]") -> "Quantiles | None":
        """The counts of `parts` (of different rows, alike otherwise) as one: the
        population's from its groups', summed in whole numbers, so the same as if its
        rows had been counted together. None if `parts` is empty."""
        if not parts:
            return None
        first = parts[0]
        out = cls(first.points, first.exact, first.weighted)
        out.too_wide = any(p.too_wide for p in parts)
        for p in parts:
            out._values += p._values
            out._weights += p._weights
        counted = [p for p in parts if p._counts is not None]
        if counted and not out.too_wide:
            start = min(p._origin for p in counted)
            stop = max(p._origin + p._counts.shape[1] for p in counted if p._counts is not None)
            total = np.zeros((first.points, stop - start), np.int64 if first.weighted
                             else np.uint64)
            for p in counted:
                assert p._counts is not None
                at = p._origin - start
                total[:, at:at + p._counts.shape[1]] += p._counts
            out._counts, out._origin = total, start
        return out

    def _cover(self, lo: int, hi: int) -> bool:
        """Make the counts cover bins `lo` to `hi`; False if that is too wide."""
        if self._counts is None:
            start, stop = lo, hi
            # Weights' units sum below 2**62: signed 64 bits hold them, and NumPy adds
            # those at indices faster than unsigned ones.
            dtype = np.dtype(np.int64 if self.weighted else np.uint8)
            if self.weighted:
                # Eight bytes a bin make copies dear: room at once for a wider range.
                pad = (hi - lo) // 4 + BINS_PER_UNIT
                start, stop = lo - pad, hi + pad
        else:
            end = self._origin + self._counts.shape[1] - 1
            if self._origin <= lo and hi <= end:
                return True
            # Grow by a quarter more than needed, so a drifting range rarely copies.
            pad = (max(end, hi) - min(self._origin, lo)) // 4
            start = min(self._origin, lo - pad) if lo < self._origin else self._origin
            stop = max(end, hi + pad) if hi > end else end
            dtype = self._counts.dtype
        if (stop - start + 1) * self.points > MAX_BINS:
            self.too_wide, self._counts = True, None
            return False
        grown = np.zeros((self.points, stop - start + 1), dtype)
        if self._counts is not None:
            at = self._origin - start
            grown[:, at:at + self._counts.shape[1]] = self._counts
        self._counts, self._origin = grown, start
        return True

    def percentile(self, q: ArrayLike, n: int, low: NDArray[np.float64],
                   high: NDArray[np.float64]) -> NDArray[np.float64]:
        """The `q`-th percentile (0 to 100) at each time point; more axes first for many q.

        `n` is the number of rows counted, `low` and `high` their exact extremes at each
        time point. Order statistics are interpolated linearly, as ``numpy.percentile``
        does.
        """
        qs = np.asarray(q, dtype=np.float64)
        if self.weighted:
            return self._weighted(qs, low, high)
        if self.exact:
            if not self._values:
                return np.full(qs.shape + (self.points,), np.nan)
            values = np.concatenate(self._values)
            return np.asarray(np.percentile(values, qs, axis=0), dtype=np.float64)
        flat = qs.reshape(-1)
        out = np.full((len(flat), self.points), np.nan)
        if self._counts is not None and n:
            # As numpy finds the order statistics: the quantile first, times n - 1.
            position = (flat / 100) * (n - 1)
            below = np.floor(position).astype(np.int64)
            above = np.minimum(below + 1, n - 1)
            share = position - below
            finite = np.isfinite(low) & np.isfinite(high)
            for t in np.flatnonzero(finite):
                cumulative = np.cumsum(self._counts[t], dtype=np.int64)
                a = self._order_statistic(cumulative, below, n, low[t], high[t])
                b = self._order_statistic(cumulative, above, n, low[t], high[t])
                # numpy's linear interpolation, so equal neighbours give that value exactly.
                diff = b - a
                out[:, t] = np.where(share >= 0.5, b - diff * (1 - share), a + diff * share)
        return out.reshape(qs.shape + (self.points,))

    def _weighted(self, qs: NDArray[np.float64], low: NDArray[np.float64],
                  high: NDArray[np.float64]) -> NDArray[np.float64]:
        """Weighted percentiles: the smallest value whose share of the weight at or below
        it reaches q % (numpy's "inverted_cdf" with weights); from bins, the midpoint of
        that value's bin, clamped to the extremes, so within 1/128 unit of it."""
        flat = qs.reshape(-1)
        out = np.full((len(flat), self.points), np.nan)
        if self.exact:
            if self._values:
                values, weights = np.concatenate(self._values), np.concatenate(self._weights)
                if weights.sum() > 0:
                    out = np.asarray(np.percentile(values, flat, axis=0, weights=weights,
                                                   method="inverted_cdf"), dtype=np.float64)
                    out = out.reshape(len(flat), self.points)
            return out.reshape(qs.shape + (self.points,))
        if self._counts is not None:
            finite = np.isfinite(low) & np.isfinite(high)
            for t in np.flatnonzero(finite):
                cumulative = np.cumsum(self._counts[t], dtype=np.int64)
                total = float(cumulative[-1])
                if total == 0:
                    continue
                threshold = flat / 100 * total
                # The first bin whose cumulative weight reaches the threshold; at 0 %, the
                # first bin holding any weight.
                column = np.where(threshold > 0,
                                  np.searchsorted(cumulative, threshold, side="left"),
                                  np.searchsorted(cumulative, 0, side="right"))
                column = np.minimum(column, len(cumulative) - 1)
                mid = (self._origin + column + 0.5) / BINS_PER_UNIT
                out[:, t] = np.clip(mid, low[t], high[t])
        return out.reshape(qs.shape + (self.points,))

    def _order_statistic(self, cumulative: NDArray[np.int64], k: NDArray[np.int64], n: int,
                         low: float, high: float) -> NDArray[np.float64]:
        """Values of the order statistics `k` (from 0) of one time point."""
        column = np.searchsorted(cumulative, k, side="right")
        mid = (self._origin + column + 0.5) / BINS_PER_UNIT
        value = np.clip(mid, low, high)
        value = np.where(k == 0, low, value)
        return np.asarray(np.where(k == n - 1, high, value), dtype=np.float64)
