"""Percentiles of a series across individuals, per time point, gathered chunk by chunk.

A population run sees its individuals a chunk at a time and must not keep them all. The
accumulator keeps the values themselves while they take no more memory than a histogram
of them would (always for the first chunk, so a population that fits in one chunk gets
numpy's exact percentiles), and otherwise counts them in fixed-width bins.
"""

from typing import Any

import numpy as np
from numpy.typing import ArrayLike, NDArray

# Bins of 1/64 unit: multiplying by 64 is exact in binary, so a value's bin, the bin edges
# and their midpoints carry no rounding, and a midpoint is within 1/128 unit (< 0.01) of
# every value in its bin.
BINS_PER_UNIT = 64
ERROR = 0.5 / BINS_PER_UNIT
# Values held at most before they are counted, beside the counts.
_PENDING_BYTES = 8 * 2**20
# Bins counted at once, over a block of time points (8 bytes each while counted).
_BLOCK_BINS = 2**21
# Counts start at one byte per bin (bins are fine, so most hold few values) and widen
# when one would overflow.
_WIDER = {np.dtype(np.uint8): np.uint16, np.dtype(np.uint16): np.uint32,
          np.dtype(np.uint32): np.uint64}


class Quantiles:
    """Per time point percentiles of the rows added, in bounded memory.

    Rows are individuals and columns time points; every `add` must have the same columns.

    Notes
    -----
    While the values added take no more bytes than a histogram of their range, they are
    kept as they are and `percentile` equals ``numpy.percentile`` (linear interpolation)
    exactly; this always holds while a single block was added, that is for a population
    that fits in one chunk. After that each time point holds the exact minimum and
    maximum and counts of its values in bins of 1/64 unit over the range seen; an order
    statistic is then the midpoint of its bin (clamped to the exact extremes), so a
    percentile is within 1/128 unit (< 0.01 kg, 0.01 kcal/day) of numpy's. Memory is then
    one byte per bin while no bin holds more than 255 values (two, four or eight bytes
    beyond): 64 bytes per unit of range per time point, whatever the number of
    individuals, and up to 8 MB of values waiting to be counted.
    A time point with a value that is not finite has NaN percentiles once binned.
    """

    def __init__(self) -> None:
        self.count = 0
        self._exact: list[NDArray[np.float64]] | None = []
        self._counts: NDArray[np.unsignedinteger[Any]] | None = None
        self._origin = 0  # bin of the counts' first column
        self._min: NDArray[np.float64] | None = None
        self._max: NDArray[np.float64] | None = None
        self._finite: NDArray[np.bool_] | None = None
        # Blocks waiting to be counted: counting a few chunks at once costs far less
        # per value than one at a time.
        self._pending: list[NDArray[np.float64]] = []
        self._pending_bins: list[NDArray[np.int32]] = []
        self._pending_rows = 0

    def add(self, values: NDArray[np.float64], low: NDArray[np.float64] | None = None,
            high: NDArray[np.float64] | None = None,
            bins: NDArray[np.int32] | None = None) -> tuple[NDArray[np.float64], NDArray[np.float64]]:
        """Add rows of values: shape (individuals, time points). Returns the rows' minimum
        and maximum at each time point, found on the way.

        `low`, `high` and `bins` may come from `extremes` and `bin_index` of the same
        values, computed where the values were made (a worker thread), so that this call
        only keeps or merges them.
        """
        v = np.asarray(values, dtype=np.float64)
        if v.shape[0] == 0:
            return np.full(v.shape[1], np.nan), np.full(v.shape[1], np.nan)
        if low is None or high is None:
            low, high = extremes(v)
        self._min = low if self._min is None else np.minimum(self._min, low)
        self._max = high if self._max is None else np.maximum(self._max, high)
        # A column's extremes are finite exactly when all its values are (NaN spreads).
        finite = np.isfinite(low) & np.isfinite(high)
        self._finite = finite if self._finite is None else self._finite & finite
        self.count += v.shape[0]
        if self._exact is not None:
            self._exact.append(v.copy())
            if len(self._exact) == 1 or self.count * 8 <= self._histogram_bytes():
                return low, high
            # Counted a few blocks at a time, each let go once counted, so the values
            # kept so far are never copied all at once.
            exact, self._exact = self._exact, None
            exact.reverse()
            while exact:
                self._pending.append(exact.pop())
                self._pending_rows += self._pending[-1].shape[0]
                if not exact or self._pending_rows * v.shape[1] * 8 >= _PENDING_BYTES:
                    self._flush()
            return low, high
        if bins is not None:
            # Bins found already: waiting costs 4 bytes a value, and counting them only
            # the bincount.
            self._pending_bins.append(bins)
            self._pending_rows += v.shape[0] // 2
        else:
            self._pending.append(v.copy())
            self._pending_rows += v.shape[0]
        if self._pending_rows * v.shape[1] * 8 >= _PENDING_BYTES:
            self._flush()
        return low, high

    def _flush(self) -> None:
        if self._pending:
            self._bin(np.concatenate(self._pending))
        if self._pending_bins:
            index = np.concatenate(self._pending_bins)
            self._pending_bins = []
            self._count(index, int(index.min()), int(index.max()), None)
        self._pending, self._pending_rows = [], 0

    def _histogram_bytes(self) -> float:
        """Bytes per time point of a histogram of one-byte counts over the range seen."""
        assert self._min is not None and self._max is not None
        low, high = self._min[np.isfinite(self._min)], self._max[np.isfinite(self._max)]
        span = float(high.max() - low.min()) if len(low) and len(high) else 0.0
        return span * BINS_PER_UNIT + 2

    def _bin(self, v: NDArray[np.float64]) -> None:
        scaled = v * BINS_PER_UNIT
        np.floor(scaled, out=scaled)
        finite = np.isfinite(scaled)
        every = bool(finite.all())
        if not every and not finite.any():
            return
        lo = int(scaled.min() if every else scaled[finite].min())
        hi = int(scaled.max() if every else scaled[finite].max())
        if not every:
            scaled[~finite] = lo
        self._count(scaled.astype(np.int64), lo, hi, None if every else ~finite)

    def _count(self, index: NDArray[np.signedinteger[Any]], lo: int, hi: int,
               left_out: NDArray[np.bool_] | None) -> None:
        """Count bin numbers `index` (rows by time points) from `lo` to `hi`, but those
        `left_out`."""
        if index.dtype != np.int64 and max(abs(self._origin), abs(lo), abs(hi)) >= _BIN_LIMIT:
            index = index.astype(np.int64)
        if self._counts is None:
            self._origin = lo
            self._counts = np.zeros((index.shape[1], hi - lo + 1), np.uint8)
        end = self._origin + self._counts.shape[1] - 1
        if lo < self._origin or hi > end:
            # Grow by a quarter more than needed, so a drifting range rarely copies.
            pad = (max(end, hi) - min(self._origin, lo)) // 4
            start = min(self._origin, lo - pad) if lo < self._origin else self._origin
            stop = max(end, hi + pad) if hi > end else end
            grown = np.zeros((self._counts.shape[0], stop - start + 1), self._counts.dtype)
            at = self._origin - start
            grown[:, at:at + self._counts.shape[1]] = self._counts
            self._counts, self._origin = grown, start
        if left_out is not None:
            # Kept out of the counts; such a time point reports NaN anyway.
            index[left_out] = self._origin
        width = self._counts.shape[1]
        top = np.iinfo(self._counts.dtype).max
        # Whole blocks of time points at once: one bincount of (time point, bin) pairs,
        # the block's counts bounded to _BLOCK_BINS.
        step = max(1, _BLOCK_BINS // width)
        for t in range(0, index.shape[1], step):
            block = index[:, t:t + step]
            k = block.shape[1]
            pairs = block - self._origin
            pairs += np.arange(k) * width
            found = np.bincount(pairs.reshape(-1), minlength=k * width).reshape(k, width)
            total = self._counts[t:t + k] + found
            while total.max() > top:
                self._counts = self._counts.astype(_WIDER[self._counts.dtype])
                top = np.iinfo(self._counts.dtype).max
            self._counts[t:t + k] = total

    def percentile(self, q: ArrayLike) -> NDArray[np.float64]:
        """The `q`-th percentile (0 to 100) at each time point; more axes first for many q.

        Order statistics are interpolated linearly, as ``numpy.percentile`` does.
        """
        qs = np.asarray(q, dtype=np.float64)
        if self._exact is not None:
            if not self._exact:
                return np.full(qs.shape + (0,), np.nan)
            values = np.concatenate(self._exact)
            return np.asarray(np.percentile(values, qs, axis=0), dtype=np.float64)
        self._flush()
        assert self._counts is not None and self._min is not None and self._max is not None
        assert self._finite is not None
        flat = qs.reshape(-1)
        out = np.full((len(flat), self._counts.shape[0]), np.nan)
        n = self.count
        position = (n - 1) * flat / 100
        below = np.floor(position).astype(np.int64)
        above = np.minimum(below + 1, n - 1)
        share = position - below
        for t in range(self._counts.shape[0]):
            if not self._finite[t]:
                continue
            cumulative = np.cumsum(self._counts[t], dtype=np.int64)
            a = self._order_statistic(cumulative, below, t)
            b = self._order_statistic(cumulative, above, t)
            # numpy's linear interpolation, so equal neighbours give that value exactly.
            diff = b - a
            out[:, t] = np.where(share >= 0.5, b - diff * (1 - share), a + diff * share)
        return out.reshape(qs.shape + (self._counts.shape[0],))

    def _order_statistic(self, cumulative: NDArray[np.int64], k: NDArray[np.int64],
                         t: int) -> NDArray[np.float64]:
        """Values of the order statistics `k` (from 0) at time point `t`."""
        assert self._min is not None and self._max is not None
        column = np.searchsorted(cumulative, k, side="right")
        mid = (self._origin + column + 0.5) / BINS_PER_UNIT
        value = np.clip(mid, self._min[t], self._max[t])
        value = np.where(k == 0, self._min[t], value)
        return np.asarray(np.where(k == self.count - 1, self._max[t], value), dtype=np.float64)


# Bin numbers kept as 4-byte integers stay within this, so differences of two fit too.
_BIN_LIMIT = 2**30


def extremes(v: NDArray[np.float64]) -> tuple[NDArray[np.float64], NDArray[np.float64]]:
    """Minimum and maximum of rows `v` at each time point (NaN where one is NaN)."""
    with np.errstate(invalid="ignore"):
        return v.min(axis=0), v.max(axis=0)


def bin_index(v: NDArray[np.float64], low: NDArray[np.float64],
              high: NDArray[np.float64]) -> NDArray[np.int32] | None:
    """The bin number of each value, as `Quantiles` counts it; None unless every value is
    finite and small enough for 4-byte bin numbers (then `Quantiles` bins them itself).

    `low` and `high` are the values' `extremes`. Safe to call on worker threads: it only
    reads `v`, and NumPy leaves the interpreter lock for these whole-array operations.
    """
    if v.size == 0 or not (np.isfinite(low).all() and np.isfinite(high).all()):
        return None
    if max(-float(low.min()), float(high.max())) * BINS_PER_UNIT >= _BIN_LIMIT - 1:
        return None
    scaled = v * BINS_PER_UNIT
    np.floor(scaled, out=scaled)
    return scaled.astype(np.int32)
