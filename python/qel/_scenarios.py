"""Scenarios compared: study distributions (`Normal`, `Uniform`) and their draws, and
`compare`, each scenario's difference from a baseline with its uncertainty over draws.

How scenarios are checked, run together chunk by chunk and split apart is `_stack.py`'s.
"""

import dataclasses
import math
import numbers
import statistics
import warnings
import zlib
from collections.abc import Mapping, Sequence
from typing import TYPE_CHECKING, Any

import numpy as np
from numpy.typing import NDArray

from . import checks as check
from . import extras
from .display import check_units, figure, label, scale, table
from ._result import Result
from .series import series_attrs
from ._grouped import group_label, grouped_columns, grouped_dataset
from ._summary import Summary

if TYPE_CHECKING:
    import pandas as pd
    import xarray as xr
    from matplotlib.figure import Figure

Float = NDArray[np.float64]
# Days in a year of person-years: the Julian year, the mean length of a calendar year.
YEAR_DAYS = 365.25
# Children's category of all with obesity, beside their weight statuses.
WITH_OBESITY = "With obesity"
# The interval over draws: its lower and upper percentiles (a 95 % interval).
UI_PERCENTILES = (2.5, 97.5)


@dataclasses.dataclass(frozen=True)
class Normal:
    """An uncertain argument of a study: normal with this mean and standard deviation.

    Drawn once per draw for everybody (see `population`'s `draws`); the point estimate
    uses the mean.

    Examples
    --------
    >>> qel.Normal(-40, 10).centre
    -40.0
    """

    mean: float
    sd: float

    def __post_init__(self) -> None:
        check.scalar("mean", self.mean, "a finite number", math.isfinite)
        check.scalar("sd", self.sd, "a standard deviation of at least 0",
                     lambda x: math.isfinite(x) and x >= 0)

    @property
    def centre(self) -> float:
        return float(self.mean)

    def value(self, u: float) -> float:
        """The value at the quantile `u` (0 < u < 1) of the distribution."""
        if self.sd == 0:
            return float(self.mean)
        return statistics.NormalDist(float(self.mean), float(self.sd)).inv_cdf(u)


@dataclasses.dataclass(frozen=True)
class Uniform:
    """An uncertain argument of a study: uniform from `low` to `high`.

    Drawn once per draw for everybody (see `population`'s `draws`); the point estimate
    uses the midpoint.

    Examples
    --------
    >>> qel.Uniform(-60, -20).centre
    -40.0
    """

    low: float
    high: float

    def __post_init__(self) -> None:
        check.scalar("low", self.low, "a finite number", math.isfinite)
        check.scalar("high", self.high, f"a finite number of at least low ({self.low})",
                     lambda x: math.isfinite(x) and x >= self.low)

    @property
    def centre(self) -> float:
        return (float(self.low) + float(self.high)) / 2

    def value(self, u: float) -> float:
        """The value at the quantile `u` (0 < u < 1) of the distribution."""
        return float(self.low) + (float(self.high) - float(self.low)) * u


Distribution = Normal | Uniform


def check_draws(draws: object, seed: object) -> tuple[int, int]:
    """The draws of a study, a whole number of at least 1, and its seed."""
    if not isinstance(draws, numbers.Integral) or isinstance(draws, bool) or draws < 1:
        raise ValueError(f"draws must be a whole number of at least 1, got {check.show(draws)}")
    if seed is None:
        raise ValueError("seed must be given with draws, a whole number from 0 to "
                         "2**64 - 1, so that the study can be run again")
    if not isinstance(seed, numbers.Integral) or isinstance(seed, bool) or \
            not 0 <= int(seed) < 2**64:
        raise ValueError(f"seed must be a whole number from 0 to 2**64 - 1, got "
                         f"{check.show(seed)}")
    return int(draws), int(seed)


def uncertain(arguments: Mapping[str, Any]) -> list[str]:
    """The names of the arguments given as distributions; one nested in a schedule or a
    list is refused, since a distribution stands for one value shared by everybody."""
    found = []
    for name, value in arguments.items():
        if isinstance(value, (Normal, Uniform)):
            found.append(name)
        elif isinstance(value, Mapping) and any(isinstance(v, (Normal, Uniform))
                                                for v in value.values()) or \
                isinstance(value, (list, tuple)) and any(isinstance(v, (Normal, Uniform))
                                                         for v in value):
            raise ValueError(f"{name} must be a number or a distribution (qel.Normal, "
                             f"qel.Uniform), not a schedule or list holding one, got "
                             f"{check.show(value)}")
    return found


def centred(arguments: Mapping[str, Any]) -> dict[str, Any]:
    """The arguments with each distribution at its centre: the point estimate's."""
    return {k: v.centre if isinstance(v, (Normal, Uniform)) else v
            for k, v in arguments.items()}


def quantile_of(seed: int, draw: int, name: str) -> float:
    """The quantile (strictly between 0 and 1) of argument `name` in draw `draw`.

    The stream is Philox keyed by (seed, draw, name) alone, so draw k of every scenario
    takes the same quantile of each argument (common random numbers), whatever the
    scenario, the order of the draws or where they run.
    """
    code = zlib.crc32(name.encode())
    rng = np.random.Generator(np.random.Philox(key=[seed, draw * 2**32 + code]))
    return (int(rng.integers(0, 2**53)) + 0.5) / 2**53


def drawn(arguments: Mapping[str, Any], seed: int, draw: int) -> dict[str, Any]:
    """The arguments of draw `draw`: each distribution at its quantile of that draw."""
    return {k: v.value(quantile_of(seed, draw, k)) if isinstance(v, (Normal, Uniform))
            else v for k, v in arguments.items()}


def _interval(bounds: Float, digits: int) -> str:
    """An interval as text: "low to high"."""
    return f"{bounds[0]:.{digits}f} to {bounds[1]:.{digits}f}"


def _ui(values: Sequence[NDArray[Any]]) -> Float:
    """The 2.5th and 97.5th percentiles over draws, per time point: shape (2, times)."""
    return np.asarray(np.percentile(np.stack([np.asarray(v, np.float64) for v in values]),
                                    UI_PERCENTILES, axis=0), dtype=np.float64)


@dataclasses.dataclass(frozen=True)
class Counted:
    """Whom a comparison's counts stand for: the baseline's individuals, or the people
    they represent with survey weights, and the columns its groups are keyed by."""

    population: float = 0.0
    weighted: bool = False
    by: tuple[str, ...] = ()


class Comparison:
    """Differences of scenarios from a baseline scenario, per time point.

    Attributes
    ----------
    baseline : str
        The scenario compared with (also `reference`, its former name).
    time : ndarray
        Days of the time points.
    mean : dict of str to dict of str to ndarray
        ``mean[scenario][series]``: the scenario's mean less the baseline's, per time
        point, in the series' unit.
    shares : dict of str to dict of str to ndarray
        ``shares[scenario][category]``: the difference in the share of each BMI category
        (adults) or weight status (children), percentage points, when it is kept.
    cases : dict of str to dict of str to ndarray
        ``cases[scenario][category]``: the scenario's count in the category less the
        baseline's, per time point: individuals, or people represented with survey
        weights. Negative: cases prevented.
    person_years : dict of str to dict of str to ndarray
        ``person_years[scenario][category]``: `cases` integrated over time from the first
        time point to each, by the trapezoidal rule over the kept days, in years of
        365.25 days; the last is the whole horizon's. Negative: person-years averted.
    groups : dict of tuple to Comparison
        Each group's own comparison, for runs grouped with ``by=``.
    weighted : bool
        Whether the counts are people represented (survey weights) or individuals.
    population : float
        The baseline's individuals, or people represented with weights.
    draws : int
        Draws of a study run with ``draws=`` (0 without).
    mean_ui, shares_ui, cases_ui, person_years_ui : dict of str to dict of str to ndarray
        With draws, the 95 % uncertainty interval of `mean`, `shares`, `cases` and
        `person_years`: ``mean_ui[scenario][series]`` has shape (2, time points), the
        2.5th and 97.5th percentiles over the draws of the difference, taken draw by
        draw (common random numbers). Empty without draws.

    Examples
    --------
    >>> people = {"weight": [80, 95, 70], "height": [1.8, 1.65, 1.7], "age": [40, 55, 30],
    ...           "sex": ["male", "female", "female"]}
    >>> runs = qel.population(people, days=730, keep_days=365, progress=False,
    ...                       scenarios={"baseline": {}, "tax": {"intake_change": -40}})
    >>> c = qel.compare(runs, baseline="baseline")
    >>> c.scenarios
    ['tax']
    >>> c.mean["tax"]["Body_Weight"].round(2)
    array([ 0.  , -1.08, -1.56])
    """

    def __init__(self, model: str, reference: str, time: Float,
                 mean: dict[str, dict[str, Float]], shares: dict[str, dict[str, Float]],
                 cases: dict[str, dict[str, NDArray[Any]]] | None = None,
                 person_years: dict[str, dict[str, Float]] | None = None,
                 groups: "dict[tuple[str, ...], Comparison] | None" = None,
                 counted: Counted = Counted()) -> None:
        self.model = model
        self.baseline = self.reference = reference
        self.time = time
        self.mean = mean
        self.shares = shares
        self.cases = cases or {}
        self.person_years = person_years or {}
        self.groups = groups or {}
        self.weighted = counted.weighted
        self.population = counted.population
        self.by = tuple(counted.by)
        self.draws = 0
        self.mean_ui: dict[str, dict[str, Float]] = {}
        self.shares_ui: dict[str, dict[str, Float]] = {}
        self.cases_ui: dict[str, dict[str, Float]] = {}
        self.person_years_ui: dict[str, dict[str, Float]] = {}

    @property
    def scenarios(self) -> list[str]:
        return list(self.mean)

    def keys(self) -> list[str]:
        """The series whose means are compared, then the labels whose shares are."""
        return [*next(iter(self.mean.values()), {}), *next(iter(self.shares.values()), {})]

    def table(self, series: Sequence[str] = ("Body_Weight",), at: int = -1,
              units: str = "metric") -> str:
        """The differences at one time point (the last by default), one row per scenario;
        masses in lb with `units` "imperial"."""
        units = check_units(units)
        first = next(iter(self.mean.values()), {})
        names = [s for s in series if s in first] or list(first)[:1]
        ui = bool(self.draws)
        headers = ["Scenario"]
        for n in names:
            headers += [f"Δ mean {label(n, units)}"] + (["95 % UI"] if ui else [])
        cats = [c for c in next(iter(self.shares.values()), {}) if c != "Unknown"]
        headers += [f"Δ {c} (pp)" for c in cats]
        rows: list[list[Any]] = []
        for name in self.mean:
            row: list[Any] = [name]
            for n in names:
                f = scale(n, units)
                row += [self.mean[name][n][at] * f] + (
                    [_interval(self.mean_ui[name][n][:, at] * f, 2)] if ui else [])
            rows.append(row + [self.shares[name][c][at] for c in cats])
        drawn = f" (95 % UI over {self.draws} draws)" if ui else ""
        return (f"Difference from {self.reference} on day {self.time[at]:g}{drawn}\n"
                + str(table(headers, rows)))

    def cases_table(self, categories: Sequence[str] | None = None, at: int = -1,
                    per: float | None = None) -> str:
        """Cases and person-years in `categories` (by default those with obesity) less
        the baseline's, at one time point (the last by default) and over the days up to
        it, one row per scenario (and group); per `per` people of the baseline (by
        default 100,000 without weights, and the people represented with them)."""
        if per is None and not self.weighted:
            per = 100_000
        names = [c for c in next(iter(self.cases.values()), {})]
        wanted = list(categories) if categories is not None else [WITH_OBESITY] if (
            WITH_OBESITY in names) else [c for c in names if c.lower().startswith("obes")]
        for c in wanted:
            if c not in names:
                raise ValueError(f"categories must name counted categories "
                                 f"({', '.join(names)}), got {check.show(c)}")
        unit = "" if per is None else f" per {per:,.0f}"
        ui = bool(self.draws)
        headers = ["Scenario"] + (["Group"] if self.groups else [])
        for c in wanted:
            for what in ("cases", "person-years"):
                headers += [f"Δ {c} {what}{unit}"] + (["95 % UI"] if ui else [])
        rows: list[list[Any]] = []
        # Whole people, or tenths per 100,000.
        digits = 0 if per is None else 1
        for key, comparison in [("all", self), *((group_label(k), g)
                                                  for k, g in self.groups.items())]:
            f = 1.0 if per is None else per / max(comparison.population, 1e-300)
            for name in comparison.cases:
                row: list[Any] = [name] + ([key] if self.groups else [])
                for c in wanted:
                    for v, v_ui in ((comparison.cases, comparison.cases_ui),
                                    (comparison.person_years, comparison.person_years_ui)):
                        row += [f"{float(v[name][c][at]) * f:.{digits}f}"] + (
                            [_interval(v_ui[name][c][:, at] * f, digits)] if ui else [])
                rows.append(row)
        whom = "people represented" if self.weighted else "individuals"
        drawn = f"; 95 % UI over {self.draws} draws" if ui else ""
        return (f"Cases less {self.baseline}'s on day {self.time[at]:g}, and person-years "
                f"from day {self.time[0]:g} (negative: prevented); counts of {whom}{drawn}\n"
                + str(table(headers, rows)))

    def __str__(self) -> str:
        return self.table()

    def __repr__(self) -> str:
        return (f"<Comparison of {', '.join(self.scenarios)} with {self.reference}: "
                f"{len(self.time)} time points>")

    def plot(self, series: str = "Body_Weight", category: str | None = None,
             units: str = "metric", group: Sequence[str] | None = None) -> "Figure":
        """The difference in the mean of `series` over time and in the share of `category`
        ("Obese" for adults and "With obesity" for children by default), one line per
        scenario, shaded with its 95 % UI after draws; masses in lb with `units`
        "imperial"; of one `group` (its key) of a run grouped with by=."""
        if group is not None:
            key = tuple(group)
            if key not in self.groups:
                raise ValueError(f"group must be the key of a group ("
                                 f"{'; '.join(map(group_label, self.groups)) or 'none'}), got "
                                 f"{check.show(group)}")
            fig = self.groups[key].plot(series, category, units)
            fig.suptitle(f"{self.model.capitalize()} model, {group_label(key)}: difference "
                         f"from {self.baseline}")
            return fig
        units = check_units(units)
        if category is None:
            category = WITH_OBESITY if self.model == "child" else "Obese"
        first = next(iter(self.mean.values()), {})
        if series not in first:
            raise ValueError(f"series must be a compared series ({', '.join(first)}), got "
                             f"{check.show(series)}")
        with_shares = any(category in s for s in self.shares.values())
        fig, axes, x = figure([series] + ([series] if with_shares else []), self.time, units)
        axes[0].set_ylabel(f"Δ {label(series, units)}")
        f = scale(series, units)
        for k, name in enumerate(self.mean):
            axes[0].plot(x, self.mean[name][series] * f, label=name, color=f"C{k}")
            if self.draws:
                ui = self.mean_ui[name][series] * f
                axes[0].fill_between(x, ui[0], ui[1], color=f"C{k}", alpha=0.2, linewidth=0,
                                     label="95 % UI" if k == 0 else None)
            if with_shares:
                axes[1].plot(x, self.shares[name][category], label=name, color=f"C{k}")
                if self.draws:
                    axes[1].fill_between(x, *self.shares_ui[name][category], color=f"C{k}",
                                         alpha=0.2, linewidth=0)
        if with_shares:
            axes[1].set_ylabel(f"Δ {category} (percentage points)")
        for ax in axes:
            ax.axhline(0, color="0.4", linewidth=0.8)
        axes[0].legend(fontsize="small")
        fig.suptitle(f"{self.model.capitalize()} model: difference from {self.reference}")
        return fig

    def columns(self) -> dict[str, NDArray[Any]]:
        """Long form: one entry per scenario and time point; with groups, the whole's
        entries then each group's, with a first column per column grouped by ("all" on
        the whole's). With draws, each estimate's 95 % UI beside it, as columns "...
        95 % UI low" and "... 95 % UI high"."""
        if self.groups:
            return grouped_columns([(("all",) * len(self.by), self._columns()),
                                    *((key, g._columns()) for key, g in self.groups.items())],
                                   self.by)
        return self._columns()

    def _columns(self) -> dict[str, NDArray[Any]]:
        t = len(self.time)
        out: dict[str, NDArray[Any]] = {
            "scenario": np.repeat(np.array(self.scenarios, dtype=object), t),
            "Time": np.tile(self.time, len(self.mean))}
        for key in next(iter(self.mean.values()), {}):
            out[key] = np.concatenate([self.mean[s][key] for s in self.mean])
        for c in next(iter(self.shares.values()), {}):
            out[f"{c} (pp)"] = np.concatenate([self.shares[s][c] for s in self.mean])
        for c in next(iter(self.cases.values()), {}):
            out[f"{c} (cases)"] = np.concatenate([self.cases[s][c] for s in self.mean])
            out[f"{c} (person-years)"] = np.concatenate([self.person_years[s][c]
                                                         for s in self.mean])
        if self.draws:
            # Each interval's bounds beside its estimate, in the same unit.
            for ui, suffix in [(self.mean_ui, ""), (self.shares_ui, " (pp)"),
                               (self.cases_ui, " (cases)"),
                               (self.person_years_ui, " (person-years)")]:
                for key in next(iter(ui.values()), {}):
                    for j, bound in enumerate(("low", "high")):
                        out[f"{key}{suffix} 95 % UI {bound}"] = np.concatenate(
                            [ui[s][key][j] for s in self.mean])
        return out

    def to_frame(self) -> "pd.DataFrame":
        """A pandas DataFrame with one row per scenario and time point."""
        return extras.data_frame(self.columns())

    def to_xarray(self) -> "xr.Dataset":
        """An xarray Dataset with dimensions scenario and time (and group, "all" first,
        with groups); units in attrs. With draws, each variable's 95 % UI as
        "<variable>_ui" along a dimension "bound"."""
        extras.need("xarray")
        if not self.groups:
            return self._dataset()
        ds: "xr.Dataset" = grouped_dataset(
            [self._dataset(), *(g._dataset() for g in self.groups.values())],
            list(self.groups), self.by)
        return ds

    def _dataset(self) -> "xr.Dataset":
        import xarray as xr

        data: dict[str, Any] = {}
        for key in next(iter(self.mean.values()), {}):
            data[key] = (("scenario", "time"), np.stack([self.mean[s][key] for s in self.mean]),
                         series_attrs(key))
        for c in next(iter(self.shares.values()), {}):
            data[f"share_{c}"] = (("scenario", "time"),
                                  np.stack([self.shares[s][c] for s in self.mean]),
                                  {"units": "percentage points"})
        whom = "people represented" if self.weighted else "individuals"
        for c in next(iter(self.cases.values()), {}):
            data[f"cases_{c}"] = (("scenario", "time"),
                                  np.stack([self.cases[s][c] for s in self.mean]),
                                  {"units": whom})
            data[f"person_years_{c}"] = (("scenario", "time"),
                                         np.stack([self.person_years[s][c] for s in self.mean]),
                                         {"units": f"person-years ({whom})"})
        coords: dict[str, Any] = {"scenario": self.scenarios,
                                  "time": ("time", self.time, {"units": "days"})}
        if self.draws:
            # Each interval beside its estimate, its bounds along "bound".
            coords["bound"] = ["2.5 %", "97.5 %"]
            for ui, prefix in [(self.mean_ui, ""), (self.shares_ui, "share_"),
                               (self.cases_ui, "cases_"),
                               (self.person_years_ui, "person_years_")]:
                for key in next(iter(ui.values()), {}):
                    name = f"{prefix}{key}"
                    data[f"{name}_ui"] = (("bound", "scenario", "time"),
                                          np.stack([ui[s][key] for s in self.mean], axis=1),
                                          {**data[name][2], "draws": self.draws})
        return xr.Dataset(data, coords=coords,
                          attrs={"model": self.model, "reference": self.reference})


def _summary(value: Any) -> Summary:
    if isinstance(value, Summary):
        return value
    if isinstance(value, Result):
        return Summary.of(value)
    raise TypeError(f"summaries must hold a Summary or a Result per scenario, got "
                    f"{check.show(value)}")


def compare(summaries: Mapping[str, Any], baseline: str | None = None, *,
            reference: str | None = None) -> Comparison:
    """Differences of each scenario from `baseline`, per time point.

    Parameters
    ----------
    summaries : dict of str to Summary or Result
        What `population` returns with `scenarios`.
    baseline : str
        The scenario to compare with; "baseline" by default.
    reference : str
        Deprecated spelling of `baseline`.

    Returns
    -------
    Comparison
        The difference in the mean of each series kept in both, in the share of each BMI
        category (adults) or weight status (children) in percentage points, and in its
        cases (individuals, or people represented with survey weights) and person-years,
        per scenario and time point; and the same for each group of runs grouped by=.

    Examples
    --------
    >>> people = {"weight": [80, 95, 70], "height": [1.8, 1.65, 1.7], "age": [40, 55, 30],
    ...           "sex": ["male", "female", "female"]}
    >>> runs = qel.population(people, days=730, keep_days=365, progress=False,
    ...                       scenarios={"baseline": {}, "tax": {"intake_change": -40}})
    >>> print(qel.compare(runs))
    Difference from baseline on day 730
    Scenario  Δ mean Body weight (kg)  Δ Underweight (pp)  Δ Normal (pp)  Δ Pre-Obese (pp)  Δ Obese (pp)
    --------  -----------------------  ------------------  -------------  ----------------  ------------
    tax                         -1.56                0.00           0.00              0.00          0.00
    """
    if reference is not None:
        warnings.warn("compare(reference=...) is deprecated; name the scenario compared with "
                      "baseline=", DeprecationWarning, stacklevel=2)
        if baseline is not None and baseline != reference:
            raise ValueError(f"give baseline only, not also reference; got baseline="
                             f"{baseline!r} and reference={reference!r}")
        baseline = reference
    if baseline is None:
        baseline = "baseline"
    if not isinstance(summaries, Mapping) or not summaries:
        raise ValueError("summaries must be a non-empty dict of scenario name to Summary or "
                         f"Result, got {check.show(summaries)}")
    if baseline not in summaries:
        raise ValueError(f"baseline must name one of the scenarios ({', '.join(summaries)}), "
                         f"got {check.show(baseline)}")
    stats = {name: _summary(v) for name, v in summaries.items()}
    point = _compare(stats, baseline)
    draws = {len(s.draws) for s in stats.values()}
    if draws != {0}:
        if len(draws) != 1:
            raise ValueError("summaries must all come from one study: each scenario's "
                             f"draws differ in number ({', '.join(map(str, sorted(draws)))})")
        _intervals(point, [_compare({name: s.draws[k] for name, s in stats.items()},
                                    baseline) for k in range(draws.pop())])
    return point


def _intervals(point: Comparison, draws: Sequence[Comparison]) -> None:
    """Set the intervals of `point` (and of its groups) from its comparison per draw."""
    point.draws = len(draws)
    for name in ("mean", "shares", "cases", "person_years"):
        got: dict[str, dict[str, Any]] = getattr(point, name)
        setattr(point, f"{name}_ui", {s: {k: _ui([getattr(d, name)[s][k] for d in draws])
                                          for k in values} for s, values in got.items()})
    for key, group in point.groups.items():
        _intervals(group, [d.groups[key] for d in draws])


def _compare(stats: Mapping[str, Summary], baseline: str) -> Comparison:
    ref = stats[baseline]
    for name, s in stats.items():
        if s.model != ref.model or s.time is None or ref.time is None or \
                not np.array_equal(s.time, ref.time):
            raise ValueError(f"scenario {name!r} must have the model and time points of "
                             f"{baseline!r} to be compared with it")
    assert ref.time is not None
    mean: dict[str, dict[str, Float]] = {}
    shares: dict[str, dict[str, Float]] = {}
    cases: dict[str, dict[str, NDArray[Any]]] = {}
    person_years: dict[str, dict[str, Float]] = {}
    for name, s in stats.items():
        if name == baseline:
            continue
        mean[name] = {k: s.mean[k] - ref.mean[k] for k in ref.mean if k in s.mean}
        if ref.categories and s.categories:
            mine, theirs = s.shares, ref.shares
            shares[name] = {c: mine[c] - theirs[c] for c in theirs}
            cases[name] = {c: s.categories[c] - ref.categories[c] for c in ref.categories}
            if ref.model == "child":
                # Children's one count of those with obesity (see Summary.with_obesity).
                cases[name][WITH_OBESITY] = s.with_obesity - ref.with_obesity
                shares[name][WITH_OBESITY] = (100.0 * s.with_obesity / _everybody(s)
                                              - 100.0 * ref.with_obesity / _everybody(ref))
            person_years[name] = {c: _person_years(v, ref.time) for c, v in cases[name].items()}
    groups = {key: _compare({name: s.groups[key] for name, s in stats.items()}, baseline)
              for key in ref.groups if all(key in s.groups for s in stats.values())}
    counted = Counted(float(ref.represented), ref.unit is not None, tuple(ref.by))
    return Comparison(ref.model, baseline, ref.time, mean, shares, cases, person_years,
                      groups, counted)


def _everybody(s: Summary) -> float:
    """The denominator of a share: individuals, or people represented with weights."""
    return max(s.count, 1) if s.unit is None else s.represented or 1.0


def _person_years(cases: NDArray[Any], days: Float) -> Float:
    """Cases integrated over time from the first day to each, by the trapezoidal rule,
    in years of `YEAR_DAYS` days."""
    c = np.asarray(cases, dtype=np.float64)
    steps = (c[1:] + c[:-1]) / 2 * np.diff(days)
    return np.concatenate([[0.0], np.cumsum(steps)]) / YEAR_DAYS
