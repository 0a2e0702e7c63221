"""Scenarios: the same individuals run under several sets of arguments, and compared.

The table is read and prepared once per scenario, and every chunk of individuals is run
under each scenario in the same kernel job, so a file holds each chunk of every scenario
together and the scenarios see exactly the same people.
"""

from collections.abc import Mapping, Sequence
from typing import TYPE_CHECKING, Any

import numpy as np
from numpy.typing import NDArray

from . import checks as check
from . import extras
from .display import check_units, figure, label, scale, table
from .result import Result
from .series import series_attrs
from .summary import Summary

if TYPE_CHECKING:
    import pandas as pd
    import xarray as xr
    from matplotlib.figure import Figure

Float = NDArray[np.float64]


class Comparison:
    """Differences of scenarios from a reference scenario, per time point.

    Attributes
    ----------
    reference : str
        The scenario compared with.
    time : ndarray
        Days of the time points.
    mean : dict of str to dict of str to ndarray
        ``mean[scenario][series]``: the scenario's mean less the reference's, per time
        point, in the series' unit.
    shares : dict of str to dict of str to ndarray
        ``shares[scenario][category]``: the difference in the share of each BMI category
        (adults) or weight status (children), percentage points, when it is kept.

    Examples
    --------
    >>> people = {"weight": [80, 95, 70], "height": [1.8, 1.65, 1.7], "age": [40, 55, 30],
    ...           "sex": ["male", "female", "female"]}
    >>> runs = qel.population(people, days=730, keep_days=365, progress=False,
    ...                       scenarios={"baseline": {}, "tax": {"intake_change": -40}})
    >>> c = qel.compare(runs, reference="baseline")
    >>> c.scenarios
    ['tax']
    >>> c.mean["tax"]["Body_Weight"].round(2)
    array([ 0.  , -1.08, -1.56])
    """

    def __init__(self, model: str, reference: str, time: Float,
                 mean: dict[str, dict[str, Float]], shares: dict[str, dict[str, Float]]) -> None:
        self.model = model
        self.reference = reference
        self.time = time
        self.mean = mean
        self.shares = shares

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

    def __str__(self) -> str:
        return self.table()

    def __repr__(self) -> str:
        return (f"<Comparison of {', '.join(self.scenarios)} with {self.reference}: "
                f"{len(self.time)} time points>")

    def plot(self, series: str = "Body_Weight", category: str | None = None,
             units: str = "metric") -> "Figure":
        """The difference in the mean of `series` over time and in the share of `category`
        ("Obese" for adults and "Obesity" for children by default), one line per
        scenario; masses in lb with `units` "imperial"."""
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
        """Long form: one entry per scenario and time point."""
        t = len(self.time)
        out: dict[str, NDArray[Any]] = {
            "scenario": np.repeat(np.array(self.scenarios, dtype=object), t),
            "Time": np.tile(self.time, len(self.mean))}
        for key in next(iter(self.mean.values()), {}):
            out[key] = np.concatenate([self.mean[s][key] for s in self.mean])
        for c in next(iter(self.shares.values()), {}):
            out[f"{c} (pp)"] = np.concatenate([self.shares[s][c] for s in self.mean])
        return out

    def to_frame(self) -> "pd.DataFrame":
        """A pandas DataFrame with one row per scenario and time point."""
        return extras.data_frame(self.columns())

    def to_xarray(self) -> "xr.Dataset":
        """An xarray Dataset with dimensions scenario and time; units in attrs."""
        extras.need("xarray")
        import xarray as xr

        data: dict[str, Any] = {}
        for key in next(iter(self.mean.values()), {}):
            data[key] = (("scenario", "time"), np.stack([self.mean[s][key] for s in self.mean]),
                         series_attrs(key))
        for c in next(iter(self.shares.values()), {}):
            data[f"share_{c}"] = (("scenario", "time"),
                                  np.stack([self.shares[s][c] for s in self.mean]),
                                  {"units": "percentage points"})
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


def compare(summaries: Mapping[str, Any], reference: str = "baseline") -> Comparison:
    """Differences of each scenario from `reference`, per time point.

    Parameters
    ----------
    summaries : dict of str to Summary or Result
        What `population` returns with `scenarios`.
    reference : str
        The scenario to compare with.

    Returns
    -------
    Comparison
        The difference in the mean of each series kept in both, and for adults in the
        share of each BMI category (adults) or weight status (children) in percentage
        points, per scenario and time point.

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
    if not isinstance(summaries, Mapping) or not summaries:
        raise ValueError("summaries must be a non-empty dict of scenario name to Summary or "
                         f"Result, got {check.show(summaries)}")
    if reference not in summaries:
        raise ValueError(f"reference must name one of the scenarios ({', '.join(summaries)}), "
                         f"got {check.show(reference)}")
    stats = {name: _summary(v) for name, v in summaries.items()}
    ref = stats[reference]
    for name, s in stats.items():
        if s.model != ref.model or s.time is None or ref.time is None or \
                not np.array_equal(s.time, ref.time):
            raise ValueError(f"scenario {name!r} must have the model and time points of "
                             f"{reference!r} to be compared with it")
    assert ref.time is not None
    mean: dict[str, dict[str, Float]] = {}
    shares: dict[str, dict[str, Float]] = {}
    for name, s in stats.items():
        if name == reference:
            continue
        mean[name] = {k: s.mean[k] - ref.mean[k] for k in ref.mean if k in s.mean}
        if ref.categories and s.categories:
            shares[name] = {c: 100 * (s.categories[c] / max(s.count, 1)
                                      - ref.categories[c] / max(ref.count, 1))
                            for c in ref.categories}
    return Comparison(ref.model, reference, ref.time, mean, shares)
