"""Statistics of a population over time, gathered a block of individuals at a time.

A `Summary` knows nothing of how its individuals were run: the population runner adds
each chunk's result, in table order, as it comes.
"""

from collections.abc import Sequence
from pathlib import Path
from typing import Any, TypeAlias

import numpy as np
import numpy.typing as npt

from . import checks as check
from .quantiles import Quantiles, bin_index, extremes
from .display import check_units, figure, label, plotted, scale, table
from .result import Result
from .series import LABELS, STATISTICS, category_codes, series_attrs

Array: TypeAlias = npt.NDArray[Any]

# The percentiles of `Summary.columns` unless told.
PERCENTILES = (5, 25, 50, 75, 95)


class Summary:
    """Per time point statistics of a population run, gathered chunk by chunk.

    For each numeric series: count, mean, standard deviation, minimum, maximum and
    percentiles over the individuals; for each label series ("BMI_Category" for adults,
    "Weight_Status" for children) the count of each label, in `counts[series][label]`,
    and the model's own in `categories`.
    Percentiles are exact while the values fit in one chunk, else within 0.01 of the
    series' unit (see `qel.quantiles.Quantiles`). `rejected` counts the rows left
    out because they failed their checks.

    Examples
    --------
    >>> people = {"weight": [80, 95, 70], "height": [1.8, 1.65, 1.7], "age": [40, 55, 30],
    ...           "sex": ["male", "female", "female"]}
    >>> s = qel.population(people, days=365, intake_change=-100, output="out.parquet",
    ...                    progress=False)
    >>> s.count, s.time.tolist()[-1]
    (3, 365.0)
    >>> s.percentile("Body_Weight", 50)[[0, -1]].round(2)
    array([80.  , 77.28])
    """

    def __init__(self, model: str) -> None:
        self.model = model
        self.time: Array | None = None
        self.count = 0
        self.mean: dict[str, Array] = {}
        self._m2: dict[str, Array] = {}
        self.min: dict[str, Array] = {}
        self.max: dict[str, Array] = {}
        self.counts: dict[str, dict[str, Array]] = {}
        self._quantiles: dict[str, Quantiles] = {}
        self.path: Path | None = None
        self.rejected = 0
        self.rejected_path: Path | None = None

    def add(self, result: Result, digest: "dict[str, Any] | None" = None) -> None:
        """Add a chunk's result, after those added before (the order fixes the rounding of
        means and deviations); `digest` is `digest(result)`, if it was made already."""
        if self.time is None:
            self.time = result.time
        n = result.n_individuals
        if digest is None:
            digest = make_digest(result, bins=False)
        for name, v in result.series.items():
            if name in LABELS:
                before = self.counts.get(name, {})
                self.counts[name] = {c: found + before.get(c, 0)
                                     for c, found in zip(LABELS[name], digest[name])}
                continue
            if n == 0:
                continue
            low, high, mean, m2, bins = digest[name]
            self._quantiles.setdefault(name, Quantiles()).add(v, low, high, bins)
            if name not in self.mean:
                self.mean[name], self._m2[name] = mean, m2
                self.min[name], self.max[name] = low, high
                continue
            # Chan et al.'s pairwise update: merges two groups' means and squared deviations.
            total = self.count + n
            delta = mean - self.mean[name]
            self.mean[name] = self.mean[name] + delta * (n / total)
            self._m2[name] = self._m2[name] + m2 + delta**2 * (self.count * n / total)
            self.min[name] = np.minimum(self.min[name], low)
            self.max[name] = np.maximum(self.max[name], high)
        self.count += n

    @property
    def categories(self) -> dict[str, Array]:
        """Individuals per BMI category (adults) or weight status (children) at each time
        point, by label."""
        return self.counts.get("Weight_Status" if self.model == "child" else "BMI_Category", {})

    def sd(self, name: str) -> Array:
        return np.sqrt(self._m2[name] / max(self.count - 1, 1))

    def percentile(self, name: str, q: Any) -> Array:
        """The `q`-th percentile (0 to 100) of series `name` at each kept time point."""
        if name not in self._quantiles:
            raise ValueError(f"name must be a kept numeric series ({', '.join(self.mean)}), "
                             f"got {check.show(name)}")
        check.scalar("q", q, "a percentile from 0 to 100", lambda x: 0 <= x <= 100)
        return self._quantiles[name].percentile(q)

    def to_xarray(self) -> Any:
        """The statistics as an xarray Dataset over `time` and `statistic`."""
        import xarray as xr

        time = np.zeros(0) if self.time is None else self.time
        coords: dict[str, Any] = {
            "time": ("time", time, {"long_name": "Time", "units": "days"}),
            "statistic": ("statistic", list(STATISTICS)),
        }
        data: dict[str, Any] = {}
        for name in self.mean:
            stats = (self.mean[name], self.sd(name), self.min[name], self.max[name])
            data[name] = (("statistic", "time"), np.stack(stats), series_attrs(name))
        if self.categories:
            name = "Weight_Status" if self.model == "child" else "BMI_Category"
            coords["category"] = ("category", list(LABELS[name]))
            counts = np.stack([self.categories[c] for c in LABELS[name]])
            data[name] = (("category", "time"), counts,
                          {"long_name": "Individuals per BMI category" if name == "BMI_Category"
                           else "Individuals per weight status", "units": "individuals"})
        attrs: dict[str, Any] = {"model": self.model, "individuals": self.count}
        if self.path is not None:
            attrs["path"] = str(self.path)
        return xr.Dataset(data, coords, attrs=attrs)

    def keys(self) -> list[str]:
        """The numeric series with statistics, then the labels counted, in order."""
        return [*self.mean, *self.categories]

    def columns(self, percentiles: Sequence[float] = PERCENTILES) -> dict[str, Array]:
        """The statistics as a long table: "day" and "statistic" ("mean", "sd", "min",
        "max", "p5" ... for each of `percentiles`, and "share_percent"), then one column
        per numeric series and one per label (its share of the individuals, %, on the
        "share_percent" rows); NaN where a statistic does not apply to a column."""
        time = np.zeros(0) if self.time is None else self.time
        names, labels = list(self.mean), list(self.categories)
        stats: list[tuple[str, dict[str, Array]]] = [
            ("mean", self.mean), ("sd", {k: self.sd(k) for k in names}),
            ("min", self.min), ("max", self.max),
            *((f"p{q:g}", {k: self.percentile(k, q) for k in names}) for q in percentiles)]
        if labels:
            stats.append(("share_percent", {c: 100.0 * np.asarray(v, dtype=np.float64)
                                            / max(self.count, 1)
                                            for c, v in self.categories.items()}))
        m = len(time)
        out: dict[str, Array] = {
            "day": np.tile(time, len(stats)),
            "statistic": np.repeat(np.array([name for name, _ in stats]), m)}
        for key in [*names, *labels]:
            out[key] = np.concatenate([values.get(key, np.full(m, np.nan))
                                       for _, values in stats]) if stats else np.zeros(0)
        return out

    def to_frame(self, percentiles: Sequence[float] = PERCENTILES) -> Any:
        """`columns` as a pandas DataFrame."""
        import pandas as pd

        return pd.DataFrame(self.columns(percentiles))

    def table(self, series: Sequence[str] | None = None, max_rows: int = 13,
              units: str = "metric") -> str:
        """Statistics at up to `max_rows` time points, masses in kg or (`units`
        "imperial") lb."""
        units = check_units(units)
        names = [s for s in (series or ["Body_Weight"]) if s in self.mean] or list(self.mean)
        time = self.time if self.time is not None else np.zeros(0)
        rows_at: Array | list[int] = np.unique(np.linspace(0, len(time) - 1, min(max_rows, len(time)))
                            .round().astype(int)) if self.time is not None else []
        headers = ["Day"]
        for name in names:
            text = label(name, units)
            headers += [f"Mean {text[0].lower()}{text[1:]}", "SD", "Median", "5 %", "95 %",
                        "Min", "Max"]
        pct = {name: self._quantiles[name].percentile([50, 5, 95]) for name in names}
        f = {name: scale(name, units) for name in names}
        rows: list[list[Any]] = [[f"{time[j]:g}"] + [x * f[name] for name in names for x in (
            self.mean[name][j], self.sd(name)[j], *pct[name][:, j], self.min[name][j],
            self.max[name][j])] for j in rows_at]
        if self.categories and len(rows_at):
            shown = [c for c in self.categories if c != "Unknown"]
            headers += [f"% {c}" for c in shown]
            # Those without a category are counted, not hidden in the shares' denominator.
            unknown = self._shows_unknown()
            headers += ["Unknown (n)"] if unknown else []
            for row, j in zip(rows, rows_at):
                row += [100 * self.categories[c][j] / max(self.count, 1) for c in shown]
                row += [str(int(self.categories["Unknown"][j]))] if unknown else []
        return str(table(headers, rows))

    def _shows_unknown(self) -> bool:
        """Whether tables count the individuals without a category: always for children,
        whose weight status depends on age, and for adults when there are any."""
        return self.model == "child" or bool(self.categories.get("Unknown", np.zeros(1)).any())

    def summary(self, units: str = "metric") -> str:
        """Who was run and where the rows went, then `table`; masses in lb with `units`
        "imperial"."""
        where = f", written to {self.path}" if self.path else ""
        left_out = ""
        if self.rejected:
            rows = "row" if self.rejected == 1 else "rows"
            left_out = f" ({self.rejected} {rows} left out" + (
                f", listed in {self.rejected_path})" if self.rejected_path else ")")
        shares = ""
        if self.categories and self._shows_unknown():
            what = "weight status" if self.model == "child" else "BMI category"
            shares = (f"Shares are % of all {self.count} individuals; Unknown (n) counts "
                      f"those with no {what}\n")
        return (f"{self.model.capitalize()} model: {self.count} individuals{left_out}{where}\n"
                + shares + self.table(units=units))

    __str__ = summary

    def plot(self, series: str | Sequence[str] = "Body_Weight", units: str = "metric") -> Any:
        """Mean and median of each chosen series over time, with the 5-95 % and 25-75 %
        ranges shaded; masses in lb with `units` "imperial"."""
        units = check_units(units)
        names = plotted(series, list(self.mean))
        assert self.time is not None  # a kept series means a chunk was added
        fig, axes, x = figure(names, self.time, units)
        for ax, name in zip(axes, names):
            f = scale(name, units)

            def p(name: str, q: float) -> Array:
                return self.percentile(name, q) * f
            ax.fill_between(x, p(name, 5), p(name, 95), alpha=0.2, linewidth=0, label="5-95 %")
            ax.fill_between(x, p(name, 25), p(name, 75), alpha=0.3, linewidth=0, color="C0",
                            label="25-75 %")
            ax.plot(x, p(name, 50), color="C0", label="median")
            ax.plot(x, self.mean[name] * f, color="C1", linestyle="--", label="mean")
        axes[0].legend(fontsize="small")
        fig.suptitle(f"{self.model.capitalize()} model, {self.count} individuals")
        return fig


def make_digest(result: Result, bins: bool = True) -> dict[str, Any]:
    """What `Summary.add` needs of a chunk's result that does not depend on the chunks
    before it: per series the label counts, or the extremes, mean, sum of squared
    deviations and (with `bins`) the percentile bins of each time point.

    The chunk's own work, so it is made on the thread that ran the chunk, where NumPy's
    whole-array operations leave the interpreter lock to the others.
    """
    out: dict[str, Any] = {}
    n = result.n_individuals
    for name, v in result.series.items():
        if name in LABELS:
            codes = category_codes(v, LABELS[name])
            out[name] = [(codes == i).sum(axis=0) for i in range(len(LABELS[name]))]
        elif n:
            f = np.asarray(v, dtype=np.float64)
            low, high = extremes(f)
            mean = v.mean(axis=0)
            m2 = ((v - mean) ** 2).sum(axis=0)
            out[name] = (low, high, mean, m2, bin_index(f, low, high) if bins else None)
    return out
