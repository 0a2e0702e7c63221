"""Scenarios: the same individuals run under several sets of arguments, and compared.

The table is read and prepared once per scenario, and every chunk of individuals is run
under each scenario in the same kernel job, so a file holds each chunk of every scenario
together and the scenarios see exactly the same people.
"""

import warnings
from collections.abc import Mapping, Sequence
from typing import TYPE_CHECKING, Any

import numpy as np
from numpy.typing import NDArray

from . import checks as check
from . import extras
from .display import check_units, figure, label, scale, table
from ._result import Result
from .series import series_attrs
from ._summary import Summary, group_label, grouped_columns, grouped_dataset

if TYPE_CHECKING:
    import pandas as pd
    import xarray as xr
    from matplotlib.figure import Figure

Float = NDArray[np.float64]
# Days in a year of person-years: the Julian year, the mean length of a calendar year.
YEAR_DAYS = 365.25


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
                 weighted: bool = False, population: float = 0.0,
                 by: Sequence[str] = ()) -> None:
        self.model = model
        self.baseline = self.reference = reference
        self.time = time
        self.mean = mean
        self.shares = shares
        self.cases = cases or {}
        self.person_years = person_years or {}
        self.groups = groups or {}
        self.weighted = weighted
        self.population = population
        self.by = tuple(by)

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
        headers = ["Scenario"] + [f"Δ mean {label(n, units)}" for n in names]
        cats = [c for c in next(iter(self.shares.values()), {}) if c != "Unknown"]
        headers += [f"Δ {c} (pp)" for c in cats]
        rows: list[list[Any]] = [[name] + [self.mean[name][n][at] * scale(n, units)
                                            for n in names]
                                 + [self.shares[name][c][at] for c in cats]
                                 for name in self.mean]
        return (f"Difference from {self.reference} on day {self.time[at]:g}\n"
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
        wanted = list(categories) if categories is not None else [
            c for c in names if c.lower().startswith(("obes", "severe obes"))]
        for c in wanted:
            if c not in names:
                raise ValueError(f"categories must name counted categories "
                                 f"({', '.join(names)}), got {check.show(c)}")
        unit = "" if per is None else f" per {per:,.0f}"
        headers = ["Scenario"] + (["Group"] if self.groups else [])
        for c in wanted:
            headers += [f"Δ {c} cases{unit}", f"Δ {c} person-years{unit}"]
        rows: list[list[Any]] = []
        for key, comparison in [("all", self), *((group_label(k), g)
                                                  for k, g in self.groups.items())]:
            f = 1.0 if per is None else per / max(comparison.population, 1e-300)
            for name in comparison.cases:
                row: list[Any] = [name] + ([key] if self.groups else [])
                for c in wanted:
                    # Whole people, or tenths per 100,000.
                    row += [f"{float(v[name][c][at]) * f:.{0 if per is None else 1}f}"
                            for v in (comparison.cases, comparison.person_years)]
                rows.append(row)
        whom = "people represented" if self.weighted else "individuals"
        return (f"Cases less {self.baseline}'s on day {self.time[at]:g}, and person-years "
                f"from day {self.time[0]:g} (negative: prevented); counts of {whom}\n"
                + str(table(headers, rows)))

    def __str__(self) -> str:
        return self.table()

    def __repr__(self) -> str:
        return (f"<Comparison of {', '.join(self.scenarios)} with {self.reference}: "
                f"{len(self.time)} time points>")

    def plot(self, series: str = "Body_Weight", category: str | None = None,
             units: str = "metric", group: Sequence[str] | None = None) -> "Figure":
        """The difference in the mean of `series` over time and in the share of `category`
        ("Obese" for adults and "Obesity" for children by default), one line per
        scenario; masses in lb with `units` "imperial"; of one `group` (its key) of a run
        grouped with by=."""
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
            category = "Obesity" if self.model == "child" else "Obese"
        first = next(iter(self.mean.values()), {})
        if series not in first:
            raise ValueError(f"series must be a compared series ({', '.join(first)}), got "
                             f"{check.show(series)}")
        with_shares = any(category in s for s in self.shares.values())
        fig, axes, x = figure([series] + ([series] if with_shares else []), self.time, units)
        axes[0].set_ylabel(f"Δ {label(series, units)}")
        for name in self.mean:
            axes[0].plot(x, self.mean[name][series] * scale(series, units), label=name)
            if with_shares:
                axes[1].plot(x, self.shares[name][category], label=name)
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
        the whole's)."""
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
        return out

    def to_frame(self) -> "pd.DataFrame":
        """A pandas DataFrame with one row per scenario and time point."""
        return extras.data_frame(self.columns())

    def to_xarray(self) -> "xr.Dataset":
        """An xarray Dataset with dimensions scenario and time (and group, "all" first,
        with groups); units in attrs."""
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
        return xr.Dataset(data, coords={"scenario": self.scenarios,
                                        "time": ("time", self.time, {"units": "days"})},
                          attrs={"model": self.model, "reference": self.reference})


def _summary(value: Any) -> Summary:
    if isinstance(value, Summary):
        return value
    if isinstance(value, Result):
        summary = Summary(value.model)
        summary.add(value)
        return summary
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
    return _compare({name: _summary(v) for name, v in summaries.items()}, baseline)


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
            shares[name] = {c: 100 * (s.categories[c] / max(s.count, 1)
                                      - ref.categories[c] / max(ref.count, 1))
                            for c in ref.categories} if ref.unit is None else {
                c: 100 * (s.categories[c] / (s.represented or 1.0)
                      - ref.categories[c] / (ref.represented or 1.0))
                for c in ref.categories}
            cases[name] = {c: s.categories[c] - ref.categories[c] for c in ref.categories}
            person_years[name] = {c: _person_years(v, ref.time) for c, v in cases[name].items()}
    groups = {key: _compare({name: s.groups[key] for name, s in stats.items()}, baseline)
              for key in ref.groups if all(key in s.groups for s in stats.values())}
    return Comparison(ref.model, baseline, ref.time, mean, shares, cases, person_years,
                      groups, ref.unit is not None, float(ref.represented), ref.by)


def _person_years(cases: NDArray[Any], days: Float) -> Float:
    """Cases integrated over time from the first day to each, by the trapezoidal rule,
    in years of `YEAR_DAYS` days."""
    c = np.asarray(cases, dtype=np.float64)
    steps = (c[1:] + c[:-1]) / 2 * np.diff(days)
    return np.concatenate([[0.0], np.cumsum(steps)]) / YEAR_DAYS
