"""Statistics of a population over time, gathered a block of individuals at a time.

A `Summary` knows nothing of how its individuals were run. Each chunk's result gives a
`Digest` (made in `_digest.py`, where the chunk ran): its extremes, mean, squared
deviations and label counts per time point, and the material of its percentiles. The
percentiles are gathered (`Accumulator.gather`) from any thread, in any order; the rest
is merged (`Accumulator.merge`) in table order, which fixes the rounding of means and
deviations, at a cost that follows the time points and not the individuals.

With survey weights every statistic is weighted, and the counts of each label become
the weights summed, the people represented. Weights are summed as whole multiples of a
power of two fixed for the run (`weight_units`), so those sums are exact, in any order
and any chunking. A run by subgroups gives each chunk's digest a digest per group it
holds, merged into each group's own `Summary` as the whole's is.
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
from ._digest import Digest, digest, weight_units
from ._grouped import group_label, grouped_columns, grouped_dataset
from ._quantiles import ERROR, Quantiles
from ._result import Result
from .series import LABELS, STATISTICS, series_attrs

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


class Accumulator:
    """Gathers a population's statistics chunk by chunk, and gives them as a `Summary`.

    The percentile material of a chunk is gathered (`gather`) from any thread, in any
    order; the rest is merged (`merge`) in table order, which fixes the rounding of
    means and deviations. See `Summary` for what is gathered.
    """

    def __init__(self, model: str, percentiles: Collection[str] | None = None,
                 exact: bool = True, unit: float | None = None,
                 groups: Sequence[tuple[str, ...]] = (), by: Sequence[str] = ()) -> None:
        self.model = model
        self.percentiles = None if percentiles is None else tuple(percentiles)
        self.exact = exact
        self.unit = unit  # of the weights' sums; None without weights
        self.by = tuple(by)
        self._keys = [tuple(k) for k in groups]
        self.groups: dict[tuple[str, ...], Accumulator] = {
            k: Accumulator(model, percentiles, exact, unit) for k in self._keys}
        self._weight = 0.0
        self._units = 0
        self._label_units: dict[str, dict[str, Array]] = {}
        self.time: Array | None = None
        self.count = 0
        self.mean: dict[str, Array] = {}
        self._m2: dict[str, Array] = {}
        self.min: dict[str, Array] = {}
        self.max: dict[str, Array] = {}
        self.counts: dict[str, dict[str, Array]] = {}
        self._quantiles: dict[str, Quantiles] = {}
        self._lock = threading.Lock()

    def digest(self, result: Result, weights: Array | None = None,
               groups: Array | None = None) -> Digest:
        """The digest of a chunk's result, with the percentile material this summary
        gathers; `weights` and `groups` (group numbers, indices of `groups`' keys) hold
        one value per individual."""
        return digest(result, self.percentiles, self.exact, weights, self.unit, groups)

    def add(self, result: Result, weights: Array | None = None,
            groups: Array | None = None) -> None:
        """Add a chunk's result, after those added before."""
        d = self.digest(result, weights, groups)
        self.gather(d)
        self.merge(d)

    def gather(self, d: Digest) -> None:
        """Count a chunk's percentile material: from any thread, in any order."""
        for name, material in d.spread.items():
            with self._lock:
                q = self._quantiles.get(name)
                if q is None:
                    q = self._quantiles[name] = Quantiles(len(d.time), self.exact,
                                                          self.unit is not None)
            if self.exact:
                assert isinstance(material, np.ndarray)
                q.keep(material, d.spread_weights)
            else:
                assert not isinstance(material, np.ndarray)
                q.count(material, d.spread_weights)
        d.spread = {}
        for code, part in d.groups.items():
            self.groups[self._keys[code]].gather(part)

    def merge(self, d: Digest) -> None:
        """Merge a chunk's statistics after those merged before (the order fixes the
        rounding of means and deviations)."""
        for code, part in d.groups.items():
            self.groups[self._keys[code]].merge(part)
        if d.weight is not None:
            self._merge_weighted(d)
            return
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

    def _merge_weighted(self, d: Digest) -> None:
        """`merge` with weights: Chan et al.'s update with weights for sizes, and label
        counts summed in whole units."""
        if self.time is None:
            self.time = d.time
        assert d.weight is not None and self.unit is not None
        for name, found in d.labels.items():
            before = self._label_units.get(name, {})
            units = self._label_units[name] = {c: k + before.get(c, 0)
                                               for c, k in zip(LABELS[name], found)}
            self.counts[name] = {c: k.astype(np.float64) * self.unit for c, k in units.items()}
        w = d.weight
        for name, (low, high, mean, m2) in d.numeric.items():
            if name not in self.mean or (self._weight == 0 and w > 0):
                self.mean[name], self._m2[name] = mean, m2
                self.min[name] = low if name not in self.min else np.minimum(self.min[name], low)
                self.max[name] = high if name not in self.max else np.maximum(self.max[name], high)
                continue
            if w > 0:
                total = self._weight + w
                delta = mean - self.mean[name]
                self.mean[name] = self.mean[name] + delta * (w / total)
                self._m2[name] = self._m2[name] + m2 + delta**2 * (self._weight * w / total)
            self.min[name] = np.minimum(self.min[name], low)
            self.max[name] = np.maximum(self.max[name], high)
        self._weight += w
        self._units += d.units
        self.count += d.n

    def summary(self, path: Path | None = None, rejected: int = 0,
                rejected_path: Path | None = None, cutoffs: str | None = None) -> "Summary":
        """The statistics gathered so far, as a `Summary` (its groups' too); where the
        rows went and how many were left out are the run's to say."""
        return Summary(self.model, self.percentiles, self.exact, self.unit, self.by,
                       {k: g.summary() for k, g in self.groups.items()}, self.time,
                       self.count, self.mean, self.min, self.max, self.counts, path,
                       rejected, rejected_path, cutoffs, (), self._weight, self._units,
                       self._m2, self._quantiles)


@dataclasses.dataclass(frozen=True, eq=False)
class Summary:
    """Per time point statistics of a population run, gathered chunk by chunk.

    For each numeric series: count, mean, standard deviation, minimum and maximum over
    the individuals, and percentiles of those in `percentiles` (every numeric series when
    a Summary is made of a `Result`; a population run counts those its table shows, and
    those named by its `percentiles` argument); for each label series ("BMI_Category" for
    adults, "Weight_Status" for children) the count of each label, in
    `counts[series][label]`, and the model's own in `categories`. A Summary is a plain
    value: `qel.population` returns one, and `Summary.of` makes one of a `Result`.

    Minimum, maximum, count and label counts are exact. Means and deviations are merged
    chunk by chunk in table order (Chan et al.'s pairwise update: Chan, Golub and LeVeque,
    "Algorithms for computing the sample variance", The American Statistician 37, 1983),
    so they are the same to the bit however the chunks ran, and within a few units in the
    last place of numpy's. Percentiles are numpy's exactly when the run's values of the
    series are few (a run of one chunk, or at most 4 MB of values), else within 1/128 of
    the series' unit (see `qel.quantiles.Quantiles`), the same whatever the order of the
    chunks and the number of threads. `rejected` counts the rows left out because they
    failed their checks.

    With survey weights (`qel.population(..., weights=...)`), every statistic is
    weighted: means, SD (frequency weights: the squared deviations over the weights'
    sum less one, as if each row were that many people), percentiles (the smallest value
    with at least q % of the weight at or below it, numpy's "inverted_cdf" with weights;
    from bins within 1/128 unit of it) and label counts, which are the people
    represented. `count` stays the number of rows run and `represented` is the weights'
    sum. Weights are summed in whole units of a power of two fixed for the run
    (`weight_units`), so the counts are exact sums, the same whatever the chunks and
    threads (integer weights are summed exactly). Extremes are those of every row run.

    With subgroups (`by=`), `groups` maps each group's key, a tuple of text (one value
    per column named, a bin as "18-40" for 18 to under 40), to the group's own Summary,
    gathered from the same chunks.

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

    model: str
    percentiles: tuple[str, ...] | None
    exact: bool
    unit: float | None  # of the weights' sums; None without weights
    by: tuple[str, ...]
    groups: "dict[tuple[str, ...], Summary]"
    time: Array | None
    count: int
    mean: dict[str, Array]
    min: dict[str, Array]
    max: dict[str, Array]
    counts: dict[str, dict[str, Array]]
    path: Path | None = None
    rejected: int = 0
    rejected_path: Path | None = None
    # Children's: the growth reference and weight-status cut-offs the shares are by.
    cutoffs: str | None = None
    # A study's draws (population(..., draws=)): each draw's statistics, without
    # percentiles; this Summary is the point estimate.
    draws: "tuple[Summary, ...]" = ()
    _weight: float = 0.0
    _units: int = 0
    _m2: dict[str, Array] = dataclasses.field(default_factory=dict)
    _quantiles: dict[str, Quantiles] = dataclasses.field(default_factory=dict)

    @classmethod
    def of(cls, result: Result, weights: Array | None = None) -> "Summary":
        """The statistics of a result (every numeric series' percentiles exact), with
        `weights` (one per individual) if given."""
        gathering = Accumulator(result.model, unit=None if weights is None else
                                weight_units(np.asarray(weights, np.float64)))
        gathering.add(result, weights)
        return gathering.summary()

    def with_draws(self, draws: "Sequence[Summary]") -> "Summary":
        """This summary with a study's `draws` (and each group with its own)."""
        groups = {k: g.with_draws([d.groups[k] for d in draws]) for k, g in self.groups.items()}
        return dataclasses.replace(self, groups=groups, draws=tuple(draws))

    @property
    def represented(self) -> float:
        """The people the rows represent: the weights' sum, or the rows without weights."""
        return self.count if self.unit is None else self._units * self.unit

    def _total(self) -> float:
        """The denominator of shares: the people represented, at least one."""
        return max(self.count, 1) if self.unit is None else self.represented or 1.0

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

    @property
    def shares(self) -> dict[str, Array]:
        """The share (%) of each BMI category (adults) or weight status (children) at each
        time point, by label: of all individuals, or of the people represented with
        weights. The one table of shares that summaries, comparisons, the command line
        and the web planner show."""
        total = self._total()
        return {c: 100.0 * np.asarray(v, dtype=np.float64) / total
                for c, v in self.categories.items()}

    @property
    def with_obesity(self) -> Array:
        """Those with obesity at each time point (individuals, or people represented with
        weights): for children, obesity class 1 and above where the run kept
        "Obesity_Class" (one meaning at every age), else "Obesity" and "Severe obesity"
        together (which, from 2 to 20 years, count the same children); for adults,
        "Obese". Zeros where no label series was kept."""
        if self.model == "child" and self.obesity_classes:
            counts = self.obesity_classes
            return np.asarray(counts["Class 1"] + counts["Class 2"] + counts["Class 3"])
        labels = ("Obesity", "Severe obesity") if self.model == "child" else ("Obese",)
        if not self.categories:
            return np.zeros(0 if self.time is None else len(self.time), dtype=np.int64)
        return np.asarray(sum(self.categories[c] for c in labels))

    def _class_shares(self) -> dict[str, Array]:
        """The share (%) of each obesity class 1 to 3 of all individuals; who has none is
        counted with the weight status's "Unknown", the same children."""
        return {c: 100.0 * np.asarray(v, dtype=np.float64) / self._total()
                for c, v in self.obesity_classes.items() if c.startswith("Class")}

    def mean_ui(self, name: str) -> Array:
        """The 95 % uncertainty interval of the mean of series `name` over a study's
        draws: shape (2, time points), the 2.5th and 97.5th percentiles of the draws'
        means (see `population`'s `draws`)."""
        if not self.draws:
            raise ValueError("this summary has no draws: run the study with draws= and seed= "
                             "to have intervals")
        if name not in self.mean:
            raise ValueError(f"name must be a kept numeric series ({', '.join(self.mean)}), "
                             f"got {check.show(name)}")
        return np.asarray(np.percentile(np.stack([d.mean[name] for d in self.draws]),
                                        (2.5, 97.5), axis=0), dtype=np.float64)

    def sd(self, name: str) -> Array:
        if self.unit is not None:
            w = self._weight
            with np.errstate(invalid="ignore", divide="ignore"):
                return np.asarray(np.sqrt(self._m2[name] / (w - 1 if w >= 2 else w)))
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
        quantiles = self._quantiles.get(name) if not self.groups else Quantiles.combined(
            [g._quantiles[name] for g in self.groups.values() if name in g._quantiles])
        if quantiles is None:  # nothing finite was seen
            return np.full(np.shape(q) + (len(self.mean[name]),), np.nan)
        if quantiles.too_wide:
            span = float(np.nanmax(self.max[name]) - np.nanmin(self.min[name]))
            raise ValueError(
                f"the percentiles of {name} cannot be given: its values span {span:.6g} "
                f"units, too wide to count in bins of {2 * ERROR:g} unit")
        return quantiles.percentile(q, self.count, self.min[name], self.max[name])

    def to_xarray(self) -> Any:
        """The statistics as an xarray Dataset over `time` and `statistic`; with groups,
        over `group` too ("all" first, then each group's key joined by ", "), with a
        coordinate per column grouped by."""
        extras.need("xarray")
        if not self.groups:
            return self._dataset()
        ds = grouped_dataset([self._dataset(), *(g._dataset() for g in self.groups.values())],
                             list(self.groups), self.by)
        ds["individuals"] = ("group", [self.count, *(g.count for g in self.groups.values())])
        if self.unit is not None:
            ds["represented"] = ("group", [self.represented, *(g.represented for g in
                                                                self.groups.values())],
                                 {"long_name": "People represented", "units": "people"})
        return ds

    def _dataset(self) -> Any:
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
                          {"long_name": ("Individuals" if self.unit is None else "People")
                           + (" per BMI category" if name == "BMI_Category"
                              else " per weight status"),
                           "units": "individuals" if self.unit is None else
                           "people represented"})
        if self.obesity_classes:
            coords["obesity_class"] = ("obesity_class", list(LABELS["Obesity_Class"]))
            data["Obesity_Class"] = (
                ("obesity_class", "time"),
                np.stack([self.obesity_classes[c] for c in LABELS["Obesity_Class"]]),
                {"long_name": ("Individuals" if self.unit is None else "People")
                 + " per obesity class",
                 "units": "individuals" if self.unit is None else "people represented"})
        attrs: dict[str, Any] = {"model": self.model, "individuals": self.count}
        if self.unit is not None:
            attrs["represented"] = self.represented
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
        not counted (the percentiles of series outside `counted`). With weights, "count"
        rows give each label's people represented. With groups, the whole population's
        rows, then each group's, with a first column per column grouped by ("all" on the
        whole's rows)."""
        if self.groups:
            return grouped_columns([(("all",) * len(self.by), self._columns(percentiles)),
                                    *((key, g._columns(percentiles))
                                      for key, g in self.groups.items())], self.by)
        return self._columns(percentiles)

    def _columns(self, percentiles: Sequence[float]) -> dict[str, Array]:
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
            stats.append(("share_percent", {**self.shares, **shares}))
            if self.unit is not None:
                stats.append(("count", {**self.categories,
                                        **{c: self.obesity_classes[c] for c in shares}}))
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
            headers += [self._unknown_header()] if unknown else []
            shares = self._class_shares()
            headers += [f"% {c.lower()}" for c in shares]
            by_label = self.shares
            for row, j in zip(rows, rows_at):
                row += [by_label[c][j] for c in labels]
                row += [f"{self.categories['Unknown'][j]:.0f}"] if unknown else []
                row += [v[j] for v in shares.values()]
        return str(table(headers, rows))

    def _unknown_header(self) -> str:
        """The column counting those without a category: individuals, or with weights
        the people they represent."""
        return "Unknown (n)" if self.unit is None else "Unknown (people)"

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
            whom = (f"{self.count} individuals" if self.unit is None
                    else f"{self.represented:,.0f} people represented")
            shares = (f"Shares are % of all {whom}; {self._unknown_header()} counts "
                      f"those with no {what}\n")
        if self.categories and self.cutoffs:
            shares += f"Weight status by {self.cutoffs}\n"
        if self._class_shares():
            shares += ("Obesity classes 1 to 3 have one meaning at every age, across the "
                       "20th birthday\n")
        weighted = "" if self.unit is None else (
            f" representing {self.represented:,.0f} people (weighted statistics)")
        text = (f"{self.model.capitalize()} model: {self.count} individuals{weighted}"
                f"{left_out}{where}\n" + shares + self.table(units=units))
        if self.groups:
            text += "\n\n" + self.group_table(units=units)
        return text

    def group_table(self, series: Sequence[str] | None = None, at: int = -1,
                    units: str = "metric") -> str:
        """Each group's statistics at one time point (the last by default), one row per
        group, the whole population first."""
        units = check_units(units)
        names = shown(list(self.mean), series)
        assert self.time is not None
        headers = [", ".join(self.by) or "Group", "Individuals"]
        headers += [] if self.unit is None else ["People represented"]
        for name in names:
            text = label(name, units)
            headers += [f"Mean {text[0].lower()}{text[1:]}", "SD", "Median", "5 %", "95 %"]
        labels = [c for c in self.categories if c != "Unknown"]
        headers += [f"% {c}" for c in labels]
        rows: list[list[Any]] = []
        for key, s in [("all", self), *((group_label(k), g) for k, g in self.groups.items())]:
            row: list[Any] = [key, str(s.count)]
            row += [] if self.unit is None else [f"{s.represented:.0f}"]
            for name in names:
                f = scale(name, units)
                row += [x * f for x in (s.mean[name][at], s.sd(name)[at],
                                        *s.percentile(name, [50, 5, 95])[:, at])]
            row += [s.shares[c][at] for c in labels]
            rows.append(row)
        return f"By {', '.join(self.by)} on day {self.time[at]:g}\n" + str(table(headers, rows))

    __str__ = summary

    def plot(self, series: str | Sequence[str] = "Body_Weight", units: str = "metric") -> Any:
        """Mean and median of each chosen series over time, with the 5-95 % and 25-75 %
        ranges shaded, and each group's mean; masses in lb with `units` "imperial"."""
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
            for k, (key, g) in enumerate(self.groups.items()):
                ax.plot(x, g.mean[name] * f, color=f"C{k + 2}", linewidth=1,
                        label=f"mean, {group_label(key)}")
        axes[0].legend(fontsize="small")
        fig.suptitle(f"{self.model.capitalize()} model, {self.count} individuals")
        return fig
