"""Statistics of a population over time, gathered a block of individuals at a time.

A `Summary` knows nothing of how its individuals were run. Each chunk's result gives a
`Digest`, made where the chunk ran: its extremes, mean, squared deviations and label
counts per time point, and the material of its percentiles. The percentiles are
gathered (`Summary.gather`) from any thread, in any order; the rest is merged
(`Summary.merge`) in table order, which fixes the rounding of means and deviations, at a
cost that follows the time points and not the individuals.
"""

import dataclasses
import threading
from collections.abc import Collection, Sequence
from pathlib import Path
from typing import Any, TypeAlias

import numpy as np
import numpy.typing as npt

from . import checks as check
from . import extras
from .display import check_units, figure, label, plotted, scale, table
from .quantiles import ERROR, Bins, Quantiles, bin_numbers, extremes
from .result import Result
from .series import LABELS, STATISTICS, category_codes, series_attrs

Array: TypeAlias = npt.NDArray[Any]

# The percentiles of `Summary.columns` unless told.
PERCENTILES = (5, 25, 50, 75, 95)
# A run whose values of a series take at most this many bytes keeps them for exact
# percentiles, whatever its chunks.
EXACT_BYTES = 4 * 2**20


def shown(kept: Sequence[str], named: Sequence[str] | None = None) -> list[str]:
    """The numeric series a summary's table shows: those `named` that are `kept` (Body
    weight by default), or every one kept if none of them is."""
    return [s for s in (named or ["Body_Weight"]) if s in kept] or list(kept)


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


def digest(result: Result, percentiles: Collection[str] | None = None,
           exact: bool = True) -> Digest:
    """The `Digest` of a chunk's result: percentile material for the series in
    `percentiles` (None: every numeric series), as values with `exact`, else as bins.

    The chunk's own work, so it is made on the thread (or process) that ran the chunk,
    where NumPy's whole-array operations leave the interpreter lock to the others.
    """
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


class Summary:
    """Per time point statistics of a population run, gathered chunk by chunk.

    For each numeric series: count, mean, standard deviation, minimum and maximum over
    the individuals, and percentiles of those in `percentiles` (every numeric series when
    a Summary is made of a `Result`; a population run counts those its table shows, and
    those named by its `percentiles` argument); for each label series ("BMI_Category" for
    adults, "Weight_Status" for children) the count of each label, in
    `counts[series][label]`, and the model's own in `categories`.

    Minimum, maximum, count and label counts are exact. Means and deviations are merged
    chunk by chunk in table order (Chan et al.'s pairwise update: Chan, Golub and LeVeque,
    "Algorithms for computing the sample variance", The American Statistician 37, 1983),
    so they are the same to the bit however the chunks ran, and within a few units in the
    last place of numpy's. Percentiles are numpy's exactly when the run's values of the
    series are few (a run of one chunk, or at most 4 MB of values), else within 1/128 of
    the series' unit (see `qel.quantiles.Quantiles`), the same whatever the order of the
    chunks and the number of threads. `rejected` counts the rows left out because they
    failed their checks.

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

    def __init__(self, model: str, percentiles: Collection[str] | None = None,
                 exact: bool = True) -> None:
        self.model = model
        self.percentiles = None if percentiles is None else tuple(percentiles)
        self.exact = exact
        self.time: Array | None = None
        self.count = 0
        self.mean: dict[str, Array] = {}
        self._m2: dict[str, Array] = {}
        self.min: dict[str, Array] = {}
        self.max: dict[str, Array] = {}
        self.counts: dict[str, dict[str, Array]] = {}
        self._quantiles: dict[str, Quantiles] = {}
        self._lock = threading.Lock()
        self.path: Path | None = None
        self.rejected = 0
        self.rejected_path: Path | None = None
        # Children's: the growth reference and weight-status cut-offs the shares are by.
        self.cutoffs: str | None = None

    def digest(self, result: Result) -> Digest:
        """The digest of a chunk's result, with the percentile material this summary
        gathers."""
        return digest(result, self.percentiles, self.exact)

    def add(self, result: Result) -> None:
        """Add a chunk's result, after those added before."""
        d = self.digest(result)
        self.gather(d)
        self.merge(d)

    def gather(self, d: Digest) -> None:
        """Count a chunk's percentile material: from any thread, in any order."""
        for name, material in d.spread.items():
            with self._lock:
                q = self._quantiles.get(name)
                if q is None:
                    q = self._quantiles[name] = Quantiles(len(d.time), self.exact)
            if self.exact:
                assert isinstance(material, np.ndarray)
                q.keep(material)
            else:
                assert not isinstance(material, np.ndarray)
                q.count(material)
        d.spread = {}

    def merge(self, d: Digest) -> None:
        """Merge a chunk's statistics after those merged before (the order fixes the
        rounding of means and deviations)."""
        if self.time is None:
            self.time = d.time
        n = d.n
        for name, found in d.labels.items():
            before = self.counts.get(name, {})
            self.counts[name] = {c: k + before.get(c, 0) for c, k in zip(LABELS[name], found)}
        for name, (low, high, mean, m2) in d.numeric.items():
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

    @property
    def obesity_classes(self) -> dict[str, Array]:
        """Children per obesity class at each time point, by label ("No obesity", "Class 1"
        ... "Unknown"), if the run kept "Obesity_Class": one meaning at every age, so that
        shares read across the 20th birthday (`qel.growth.obesity_class`)."""
        return self.counts.get("Obesity_Class", {}) if self.model == "child" else {}

    def _class_shares(self) -> dict[str, Array]:
        """The share (%) of each obesity class 1 to 3 of all individuals; who has none is
        counted with the weight status's "Unknown", the same children."""
        return {c: 100.0 * np.asarray(v, dtype=np.float64) / max(self.count, 1)
                for c, v in self.obesity_classes.items() if c.startswith("Class")}

    def sd(self, name: str) -> Array:
        return np.sqrt(self._m2[name] / max(self.count - 1, 1))

    def counted(self) -> list[str]:
        """The numeric series whose percentiles were counted."""
        return [s for s in self.mean if self.percentiles is None or s in self.percentiles]

    def percentile(self, name: str, q: Any) -> Array:
        """The `q`-th percentile (0 to 100) of series `name` at each kept time point.

        Exact, or within 1/128 of the series' unit (`ERROR`); see the class notes.
        """
        if name not in self.mean:
            raise ValueError(f"name must be a kept numeric series ({', '.join(self.mean)}), "
                             f"got {check.show(name)}")
        counted = self.counted()
        if name not in counted:
            raise ValueError(
                f"the percentiles of {name} were not counted in this run, only those of "
                f"{', '.join(counted) or 'no series'}; run again with percentiles="
                f"{[*counted, name]!r} to count them too")
        for x in np.ravel(np.asarray(q, dtype=object)):
            check.scalar("q", x, "a percentile from 0 to 100", lambda x: 0 <= x <= 100)
        quantiles = self._quantiles.get(name)
        if quantiles is None:  # nothing finite was seen
            return np.full(np.shape(q) + (len(self.mean[name]),), np.nan)
        if quantiles.too_wide:
            span = float(np.nanmax(self.max[name]) - np.nanmin(self.min[name]))
            raise ValueError(
                f"the percentiles of {name} cannot be given: its values span {span:.6g} "
                f"units, too wide to count in bins of {2 * ERROR:g} unit")
        return quantiles.percentile(q, self.count, self.min[name], self.max[name])

    def to_xarray(self) -> Any:
        """The statistics as an xarray Dataset over `time` and `statistic`."""
        extras.need("xarray")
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
        if self.obesity_classes:
            coords["obesity_class"] = ("obesity_class", list(LABELS["Obesity_Class"]))
            data["Obesity_Class"] = (
                ("obesity_class", "time"),
                np.stack([self.obesity_classes[c] for c in LABELS["Obesity_Class"]]),
                {"long_name": "Individuals per obesity class", "units": "individuals"})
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
        "share_percent" rows; for children also "Class 1" to "Class 3", the obesity
        classes); NaN where a statistic does not apply to a column or was
        not counted (the percentiles of series outside `counted`)."""
        time = np.zeros(0) if self.time is None else self.time
        names, labels = list(self.mean), list(self.categories)
        stats: list[tuple[str, dict[str, Array]]] = [
            ("mean", self.mean), ("sd", {k: self.sd(k) for k in names}),
            ("min", self.min), ("max", self.max),
            *((f"p{q:g}", {k: self.percentile(k, q) for k in self.counted()})
              for q in percentiles)]
        shares = self._class_shares()
        labels += list(shares)
        if labels:
            stats.append(("share_percent", {**{c: 100.0 * np.asarray(v, dtype=np.float64)
                                               / max(self.count, 1)
                                               for c, v in self.categories.items()},
                                            **shares}))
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
        return extras.data_frame(self.columns(percentiles))

    def table(self, series: Sequence[str] | None = None, max_rows: int = 13,
              units: str = "metric") -> str:
        """Statistics at up to `max_rows` time points, masses in kg or (`units`
        "imperial") lb."""
        units = check_units(units)
        names = shown(list(self.mean), series)
        time = self.time if self.time is not None else np.zeros(0)
        rows_at: Array | list[int] = np.unique(np.linspace(0, len(time) - 1, min(max_rows, len(time)))
                            .round().astype(int)) if self.time is not None else []
        headers = ["Day"]
        for name in names:
            text = label(name, units)
            headers += [f"Mean {text[0].lower()}{text[1:]}", "SD", "Median", "5 %", "95 %",
                        "Min", "Max"]
        pct = {name: self.percentile(name, [50, 5, 95]) for name in names}
        f = {name: scale(name, units) for name in names}
        rows: list[list[Any]] = [[f"{time[j]:g}"] + [x * f[name] for name in names for x in (
            self.mean[name][j], self.sd(name)[j], *pct[name][:, j], self.min[name][j],
            self.max[name][j])] for j in rows_at]
        if self.categories and len(rows_at):
            labels = [c for c in self.categories if c != "Unknown"]
            headers += [f"% {c}" for c in labels]
            # Those without a category are counted, not hidden in the shares' denominator.
            unknown = self._shows_unknown()
            headers += ["Unknown (n)"] if unknown else []
            shares = self._class_shares()
            headers += [f"% {c.lower()}" for c in shares]
            for row, j in zip(rows, rows_at):
                row += [100 * self.categories[c][j] / max(self.count, 1) for c in labels]
                row += [str(int(self.categories["Unknown"][j]))] if unknown else []
                row += [v[j] for v in shares.values()]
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
        if self.categories and self.cutoffs:
            shares += f"Weight status by {self.cutoffs}\n"
        if self._class_shares():
            shares += ("Obesity classes 1 to 3 have one meaning at every age, across the "
                       "20th birthday\n")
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
