"""Uncertainty bands: each individual run many times with inputs drawn around their values.

The draws of all individuals form one population of individuals x draws, which the
population runner splits into chunks of whole individuals, so memory follows the chunk
and not the number of draws, and the chunks may run on threads, in worker processes or
on Dask. Each chunk is reduced to quantiles over the draws as it arrives.
"""

import functools
import math
import numbers
import warnings
from collections.abc import Mapping, Sequence
from typing import TYPE_CHECKING, Any

import numpy as np
from numpy.typing import NDArray

from . import checks as check
from . import extras
from ._population.chunks import Execution
from ._population.runner import reduced
from ._population.table import ARGUMENTS, PREPARE
from ._progress import Progress
from .display import check_units, figure, label, plotted, scale, table
from .growth import REFERENCES
from ._draws import VARY, Draws, check_vary
from ._models import (AdultRun, ChildRun, age_twenty_warning, age_warnings, prepare_adult,
                      prepare_child)
from ._result import Result, Selection
from ._stack import Stack, check_scenarios, reference_of, same_time, split
from .series import LABELS, series_attrs

if TYPE_CHECKING:
    import pandas as pd
    import xarray as xr
    from matplotlib.figure import Figure

Run = AdultRun | ChildRun
Float = NDArray[np.float64]

QUANTILES = (0.05, 0.25, 0.5, 0.75, 0.95)


def check_quantiles(quantiles: Sequence[float]) -> tuple[float, ...]:
    """Quantiles as floats in [0, 1], strictly increasing."""
    q = check.numeric_array("quantiles", quantiles, "a sequence of quantiles from 0 to 1")
    if q.ndim != 1 or len(q) == 0:
        raise ValueError(f"quantiles must be a non-empty 1-D sequence, got {check.show(q)}")
    check.check_values("quantiles", q, "a quantile from 0 to 1", lambda x: (x >= 0) & (x <= 1),
                       "at position")
    if (np.diff(q) <= 0).any():
        raise ValueError(f"quantiles must increase, got {check.show(q)}")
    return tuple(float(x) for x in q)


def _draws(draws: object) -> int:
    if not isinstance(draws, numbers.Integral) or isinstance(draws, bool) or draws < 1:
        raise ValueError(f"draws must be a whole number of at least 1, got {check.show(draws)}")
    return int(draws)


def _seed(seed: object) -> int:
    if not isinstance(seed, numbers.Integral) or isinstance(seed, bool) or \
            not 0 <= int(seed) < 2**64:
        raise ValueError(f"seed must be a whole number from 0 to 2**64 - 1, got "
                         f"{check.show(seed)}")
    return int(seed)


def _prepared(model: str, arguments: Mapping[str, Any]) -> Run:
    if model not in PREPARE:
        raise ValueError(f"model must be 'adult' or 'child', got {check.show(model)}")
    prepare: Any = prepare_adult if model == "adult" else prepare_child
    run: Run = prepare(**arguments)
    return run


def _numeric(result: Result) -> list[str]:
    return [k for k in result.series if k not in LABELS]


class Band:
    """Quantiles over draws of each individual's series.

    Attributes
    ----------
    model : str
        "adult" or "child".
    time : ndarray
        Days of the kept time points.
    quantiles : tuple of float
        The quantiles, increasing, from 0 to 1.
    series : dict of str to ndarray
        For every kept numeric series, an array of shape (len(quantiles), individuals,
        time points).
    draws : int
        Draws per individual.
    ids : ndarray or None
        Names of the individuals, from a table's id column.

    Examples
    --------
    >>> band = qel.uncertainty(weight=80, height=1.8, age=40, sex="male", days=365,
    ...                        intake_change=-250, draws=50, seed=0, vary={"pal": 0.1})
    >>> band.quantiles
    (0.05, 0.25, 0.5, 0.75, 0.95)
    >>> band["Body_Weight"].shape  # quantiles x individuals x time points
    (5, 1, 366)
    """

    def __init__(self, model: str, time: Float, quantiles: tuple[float, ...],
                 series: dict[str, Float], draws: int, ids: NDArray[Any] | None = None,
                 title: str = "") -> None:
        self.model = model
        self.time = time
        self.quantiles = quantiles
        self.series = series
        self.draws = draws
        self.ids = ids
        self.title = title

    @property
    def n_individuals(self) -> int:
        return len(next(iter(self.series.values()))[0]) if self.series else 0

    def keys(self) -> list[str]:
        """The series of the band, in the model's order."""
        return list(self.series)

    def __getitem__(self, name: str) -> Float:
        for key in self.series:
            if key.lower() == name.lower():
                return self.series[key]
        raise KeyError(f"{name!r} is not a series of this band; it has {', '.join(self.series)}")

    def _names(self) -> list[str]:
        return [str(x) for x in (self.ids if self.ids is not None
                                 else range(self.n_individuals))]

    def _pick(self, q: float) -> int:
        return int(np.argmin(np.abs(np.asarray(self.quantiles) - q)))

    def summary(self, series: str = "Body_Weight", max_rows: int = 10,
                units: str = "metric") -> str:
        """End values per individual: the median and the range of the outer quantiles;
        masses in lb with `units` "imperial"."""
        units = check_units(units)
        name = series if series in self.series else next(iter(self.series))
        values = self.series[name][:, :, -1] * scale(name, units)
        lo, mid, hi = 0, self._pick(0.5), len(self.quantiles) - 1
        text = label(name, units)
        share = 100 * (self.quantiles[hi] - self.quantiles[lo])
        headers = ["Individual", f"Median, day {self.time[-1]:g}",
                   f"{100 * self.quantiles[lo]:g} %", f"{100 * self.quantiles[hi]:g} %",
                   f"{share:g} % range"]
        rows: list[list[Any]] = [[who, values[mid, i], values[lo, i], values[hi, i],
                                  values[hi, i] - values[lo, i]]
                                 for i, who in enumerate(self._names()[:max_rows])]
        head = (f"{self.title or self.model.capitalize() + ' model'}: {text}, "
                f"{self.draws} draws per individual")
        more = (f"\n... {self.n_individuals - max_rows} more individuals"
                if self.n_individuals > max_rows else "")
        return f"{head}\n{table(headers, rows)}{more}"

    __str__ = summary

    def __repr__(self) -> str:
        return (f"<Band of the {self.model} model: {self.n_individuals} individuals, "
                f"{self.draws} draws, quantiles {list(self.quantiles)}, "
                f"series {', '.join(self.series)}>")

    def plot(self, series: str | Sequence[str] = "Body_Weight",
             individuals: Sequence[int] | None = None, units: str = "metric") -> "Figure":
        """The median over time with shaded bands between paired outer quantiles
        (5-95 % and 25-75 % by default), one colour per individual; masses in lb with
        `units` "imperial"."""
        units = check_units(units)
        names = plotted(series, list(self.series))
        rows = range(self.n_individuals) if individuals is None else list(individuals)
        fig, axes, x = figure(names, self.time, units)
        mid, k = self._pick(0.5), len(self.quantiles)
        who = self._names()
        for ax, name in zip(axes, names):
            v = self.series[name] * scale(name, units)
            for j, i in enumerate(rows):
                colour = f"C{j % 10}"
                for p in range(k // 2):
                    q_lo, q_hi = self.quantiles[p], self.quantiles[k - 1 - p]
                    ax.fill_between(x, v[p, i], v[k - 1 - p, i], color=colour,
                                    alpha=0.15 + 0.15 * p, linewidth=0,
                                    label=f"{100 * q_lo:g}-{100 * q_hi:g} %" if j == 0 else None)
                ax.plot(x, v[mid, i], color=colour, linewidth=1.5,
                        label=f"individual {who[i]}, median" if len(rows) > 1 else "median")
        axes[0].legend(fontsize="small")
        fig.suptitle(self.title or f"{self.model.capitalize()} model, {self.draws} draws "
                     "per individual")
        return fig

    def columns(self) -> dict[str, NDArray[Any]]:
        """Long form: one entry per individual, quantile and time point."""
        nq, n, t = len(self.quantiles), self.n_individuals, len(self.time)
        out: dict[str, NDArray[Any]] = {"Individual": np.repeat(np.arange(n), nq * t)}
        if self.ids is not None:
            out["id"] = np.repeat(self.ids, nq * t)
        out["quantile"] = np.tile(np.repeat(np.asarray(self.quantiles), t), n)
        out["Time"] = np.tile(self.time, n * nq)
        for name, v in self.series.items():
            out[name] = v.transpose(1, 0, 2).reshape(-1)
        return out

    def to_frame(self) -> "pd.DataFrame":
        """A pandas DataFrame with one row per individual, quantile and time point."""
        return extras.data_frame(self.columns())

    def to_xarray(self) -> "xr.Dataset":
        """An xarray Dataset with dimensions quantile, individual and time; units in attrs."""
        extras.need("xarray")
        import xarray as xr

        individual = self.ids if self.ids is not None else np.arange(self.n_individuals)
        data = {name: (("quantile", "individual", "time"), v, series_attrs(name))
                for name, v in self.series.items()}
        return xr.Dataset(data, coords={"quantile": list(self.quantiles),
                                        "individual": individual,
                                        "time": ("time", self.time, {"units": "days"})},
                          attrs={"model": self.model, "draws": self.draws})


def _reduce(values: Float, draws: int, quantiles: tuple[float, ...]) -> Float:
    """Quantiles over draws: rows of (individual, draw) to (quantile, individual, time)."""
    v = values.reshape(-1, draws, values.shape[-1])
    return np.asarray(np.quantile(v, quantiles, axis=1), dtype=np.float64)


PerScenario = dict[str, dict[str, Float]]


def _reduce_chunk(stacked: Result, names: tuple[str, ...], ref: str, draws: int,
                  quantiles: tuple[float, ...]) -> tuple[Float, int, PerScenario, PerScenario]:
    """A chunk's time points, people, and quantiles over draws of each scenario's series
    and of its difference from `ref`, by scenario and series."""
    pieces = split(stacked, len(names))
    by_name = dict(zip(names, pieces))
    own: PerScenario = {}
    apart: PerScenario = {}
    for name, piece in by_name.items():
        for key in _numeric(piece):
            own.setdefault(name, {})[key] = _reduce(piece.series[key], draws, quantiles)
            if name != ref:
                # Common random numbers: draw d of a person has the same inputs in every
                # scenario, so the difference is taken draw by draw.
                diff = piece.series[key] - by_name[ref].series[key]
                apart.setdefault(name, {})[key] = _reduce(diff, draws, quantiles)
    return pieces[0].time, pieces[0].n_individuals // draws, own, apart


def _rows_per_chunk(run: Draws, draws: int, execution: Execution) -> int:
    """Kernel rows per chunk: whole individuals, each with all its draws."""
    rows = execution.rows(run)
    return max(1, rows // draws) * draws


def growth_or_scenario(model: str, reference: object, baseline: str | None,
                       scenarios: Mapping[str, Any] | None) -> tuple[str | None, str | None]:
    """`reference` and `baseline` of `uncertainty` as (the growth reference, the scenario
    to compare with), either None where not given.

    A growth reference's name ("cdc", "uk-who", in any case) always means the growth
    reference. Any other value of `reference` is the scenario to compare with, as it was
    before `baseline` took that role: it still works, with a DeprecationWarning.
    """
    if reference is None or (isinstance(reference, str) and reference.lower() in REFERENCES):
        if reference is not None and model != "child":
            raise ValueError(f"reference names a growth reference, which only the child "
                             f"model takes, got {check.show(reference)} for the {model} model; "
                             "name the scenario to compare with by baseline=")
        return reference, baseline
    if baseline is not None:
        raise ValueError(f"reference must be a growth reference ({', '.join(REFERENCES)}) "
                         f"when baseline is given, got {check.show(reference)}")
    if scenarios is None or not isinstance(reference, str) or reference not in scenarios:
        raise ValueError(f"reference must be a growth reference ({', '.join(REFERENCES)}), "
                         f"got {check.show(reference)}; the scenario to compare with is "
                         "named by baseline=")
    warnings.warn("reference= naming the scenario to compare with is deprecated: it now "
                  "names the growth reference, as in qel.child; give "
                  f"baseline={reference!r} instead", DeprecationWarning, stacklevel=3)
    return None, reference


def bands(model: str, draws: int, vary: Mapping[str, float] | None, seed: int,
          quantiles: Sequence[float], scenarios: Mapping[str, Mapping[str, Any]] | None,
          baseline: str | None, kept: tuple[Any, Any], execution: Execution,
          arguments: Mapping[str, Any]) -> dict[str, Band]:
    """The band of each scenario (or of the plain run, keyed ""), and of the differences;
    `kept` is the series and the time points kept, as `population` takes them."""
    if not isinstance(model, str) or model not in VARY:
        raise ValueError(f"model must be 'adult' or 'child', got {check.show(model)}")
    draws, seed = _draws(draws), _seed(seed)
    spreads = check_vary(model, vary)
    qs = check_quantiles(quantiles)
    overrides = {"": {}} if scenarios is None else check_scenarios(model, scenarios, (), ARGUMENTS[model])
    if baseline is not None and baseline not in overrides:
        raise ValueError(f"baseline must name a scenario ({', '.join(overrides)}), got "
                         f"{check.show(baseline)}" if scenarios is not None else
                         f"baseline names the scenario to compare with, which needs "
                         f"scenarios, got baseline={check.show(baseline)} without them")
    ref = reference_of(overrides, baseline) if scenarios is not None else ""
    runs = {name: Draws(_prepared(model, {**arguments, **over}), draws, spreads, seed)
            for name, over in overrides.items()}
    same_time(runs)
    stack = Stack(tuple(runs.values()))
    first = next(iter(runs.values()))
    if model == "child":
        assert isinstance(first.base, ChildRun)
        age_warnings(first.base.age)
        age_twenty_warning(first.base)
    selection = Selection(model, *kept)
    selection.columns(np.arange(first.steps + 1, dtype=np.float64) * first.dt)
    size = _rows_per_chunk(first, draws, execution)
    parts: dict[str, dict[str, list[Float]]] = {name: {} for name in overrides}
    differences: dict[str, dict[str, list[Float]]] = {
        name: {} for name in overrides if name != ref}
    time: Float | None = None
    n = first.n // draws
    reduce = functools.partial(_reduce_chunk, names=tuple(overrides), ref=ref, draws=draws,
                               quantiles=qs)
    with Progress(execution.progress, n, math.ceil(first.n / size), model) as bar:
        for time, people, own, apart in reduced(stack, selection, size, execution, reduce):
            for chunk, into in ((own, parts), (apart, differences)):
                for name, by_key in chunk.items():
                    for key, q in by_key.items():
                        into[name].setdefault(key, []).append(q)
            bar.update(people)
    assert time is not None
    out = {name: Band(model, time, qs, {k: np.concatenate(v, axis=1) for k, v in got.items()},
                      draws, title=f"Scenario {name}" if name else "")
           for name, got in parts.items()}
    for name, got in differences.items():
        out[f"{name} - {ref}"] = Band(
            model, time, qs, {k: np.concatenate(v, axis=1) for k, v in got.items()}, draws,
            title=f"Scenario {name} minus {ref}")
    return out


def uncertainty(model: str = "adult", draws: int = 200, vary: Mapping[str, float] | None = None,
                seed: int = 0, quantiles: Sequence[float] = QUANTILES, *,
                scenarios: Mapping[str, Mapping[str, Any]] | None = None,
                baseline: str | None = None, reference: str | None = None,
                series: Any = None, keep_days: Any = "all",
                chunk_size: int | None = None, workers: int | None = None, client: Any = None,
                scheduler: str | None = None, progress: bool | None = False,
                **arguments: Any) -> Band | dict[str, Band]:
    """Run each individual `draws` times with inputs drawn around their given values.

    Parameters
    ----------
    model : str
        "adult" or "child".
    draws : int
        Runs per individual, at least 1.
    vary : dict of str to float, optional
        Inputs to draw and their spreads, each at least 0:

        - ``pal``: normal around the value, the spread is the standard deviation;
        - ``baseline_fat``, ``baseline_intake`` (adults), ``fat_mass``, ``fat_free_mass``
          (children): normal around the value, the spread is the relative standard
          deviation (0.1 is 10 %); where the adult model works out the baseline fat mass
          or intake itself, its estimate is varied;
        - ``intake_change``, ``activity_change`` (adults), ``intake`` (children: numbers,
          the reference or the maintenance intake, before any change; ``intake_change``
          is the children's too): adherence, the
          whole change or intake multiplied by one factor per draw, normal around 1 with
          the spread as standard deviation.

        With a child's maintenance intake, each draw keeps the BMI z-score that its own
        drawn body starts with.

        Draws are truncated to the model's domain: pal to [1, 5], masses and intakes
        above 0, baseline fat mass below body weight, adherence factors at least 0 (and
        a scaled activity change at least -1). A
        draw outside is drawn again from the same stream (up to 100 times, then moved to
        the nearest bound).
    seed : int
        Seed of the draws, from 0 to 2**64 - 1. Each input of each individual has its own
        Philox stream keyed by (seed, individual, input), so the draws are the same
        whatever the chunking, the workers, the machine or the other inputs varied.
    quantiles : sequence of float
        Increasing quantiles from 0 to 1, taken over the draws.
    scenarios : dict of str to dict, optional
        Scenarios, each a dict of arguments that override those given (see
        `population`). Every draw of a person uses the same drawn inputs in each
        scenario (common random numbers).
    baseline : str, optional
        The scenario the others are compared with: "baseline" if there is one, else the
        first.
    reference : str, optional
        The growth reference of children, "cdc" (the default) or "uk-who", as in
        `child`. Until it was given this meaning it named the scenario to compare with;
        a value that is not a growth reference's name still does, with a
        DeprecationWarning (give it as `baseline`).
    series, keep_days
        Series and time points to keep, as in `population`.
    chunk_size : int, optional
        Kernel rows (individual draws) per chunk, rounded down to whole individuals.
    workers, client, scheduler, progress
        Where the chunks run, as in `population`.
    **arguments
        Arguments of `adult` or `child`.

    Returns
    -------
    Band or dict of str to Band
        Without scenarios, the band of the individuals. With them, a band per scenario
        and, keyed "<name> - <baseline>", a band of each scenario's difference from the
        baseline scenario, taken draw by draw.

    Warns
    -----
    UnderTwoWarning, YoungChildWarning
        Once per call, for children who start below 2 years (with an intake other than
        their own baseline, which starts at 2) or from 2 to under 5 years, as in `child`.
    DeprecationWarning
        When `reference` names a scenario rather than a growth reference.

    Notes
    -----
    With every spread 0 each quantile equals the plain run to the last bit.

    Examples
    --------
    >>> band = qel.uncertainty(weight=80, height=1.8, age=40, sex="male", days=730,
    ...                        intake_change=-250, draws=200, seed=0,
    ...                        vary={"pal": 0.1, "baseline_fat": 0.1, "intake_change": 0.25})
    >>> print(band.summary())
    Adult model: Body weight (kg), 200 draws per individual
    Individual  Median, day 730    5 %   95 %  90 % range
    ----------  ---------------  -----  -----  ----------
             0            70.57  66.90  74.35        7.45

    A girl of 10 on her own baseline (the children's default), on the 90.8th BMI centile
    of UK-WHO, whose intake is known to within 5 %: her centile after a year, at the
    quantiles 5, 25, 50, 75 and 95 %:

    >>> band = qel.uncertainty("child", age=10, sex="female", weight=40, height=1.40,
    ...                        reference="uk-who", draws=100, seed=0, vary={"intake": 0.05})
    >>> band["BMI_Centile"][:, 0, -1].round(1)
    array([76.9, 86.1, 90.7, 93.6, 96.7])
    """
    growth_reference, baseline = growth_or_scenario(model, reference, baseline, scenarios)
    if growth_reference is not None:
        arguments = {**arguments, "reference": growth_reference}
    execution = Execution(workers=workers, client=client, scheduler=scheduler,
                          chunk_size=chunk_size, progress=progress)
    out = bands(model, draws, vary, seed, quantiles, scenarios, baseline, (series, keep_days),
                execution, arguments)
    return out[""] if scenarios is None else out

