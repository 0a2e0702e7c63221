"""Intake estimates on the adult model, for whole populations at once.

`estimate_intake` goes from weights measured on a few days to the intake, interval by
interval, that the model needs to pass through all of them: one monotone equation per
person and interval, solved through `balance`.
"""

from __future__ import annotations

import dataclasses
from typing import TYPE_CHECKING, Any

import numpy as np
from numpy.typing import NDArray

from . import checks as check
from . import parameters
from ._balance import Baseline, chunks, prepare, root, time_steps, together, weights_on_day
from .display import check_units, figure, scale, table
from ._models import AdultRun, Daily, trajectory_times
from ._per_individual import PerIndividual, named, who, whole
from ._progress import Progress
from ._result import Result

if TYPE_CHECKING:
    from matplotlib.figure import Figure

Array = NDArray[np.float64]


_MAX_SWEEPS = 12
_SWEEP_TOL = 1e-3  # kcal/day


def _estimate(run: AdultRun, days: NDArray[np.intp], steps: NDArray[np.intp],
              weight: Array) -> Array:
    """Per-day intake changes, constant between measured weights, that reproduce them.

    `days` are the measurement days (whole days), `steps` their time points and `weight`
    one row per individual and one column per day, NaN where not measured. Returns one
    row per individual and one column per day from 0 to the last day.
    """
    n, m = weight.shape
    measured = np.isfinite(weight)
    later = np.flip(np.cumsum(np.flip(measured, axis=1), axis=1), axis=1)  # measured from k on
    rows = np.zeros((n, int(days[-1]) + 1))
    solved = np.zeros(n, dtype=bool)
    slope = np.full((n, m), np.nan)  # kg per kcal/day, of the weight at each day
    for sweep in range(_MAX_SWEEPS):
        before = rows.copy()
        start = np.zeros(n, dtype=np.intp)
        for k in range(1, m):
            who = np.flatnonzero(measured[:, k])
            if not who.size:
                continue
            s, e = start[who], int(days[k])
            # The last stage of the step ending on day e reads day e, the first day of the
            # next interval: after the first sweep, that interval's estimate.
            has_next = later[who, k + 1] > 0 if k < m - 1 else np.zeros(len(who), bool)
            fixed_end = has_next & (sweep > 0)
            j = np.arange(e + 1)
            free = ((j >= s[:, None]) & (j < e)) | ((j == e) & ~fixed_end[:, None])
            prefix = rows[who, :e + 1]
            sub, target = run.take(who), weight[who, k]

            def gap(c: Array, i: NDArray[np.intp], free: NDArray[np.bool_] = free,
                    prefix: Array = prefix, sub: AdultRun = sub, target: Array = target,
                    k: int = k) -> Array:
                changes = np.where(free[i], c[:, None], prefix[i])
                at = np.full(len(i), steps[k])
                return weights_on_day(sub.take(i), changes, at) - target[i]

            if sweep == 0:
                guess = rows[who, np.maximum(s - 1, 0)]
                c, slope[who, k] = root(gap, guess, np.full(len(who), 100.0))
            else:
                # Each sweep moves the estimates by a few percent of the last, so one Newton
                # step each suffices. The first sweep's slope moved the end day too; from
                # now on it holds the next interval's change, so take its part out once.
                now, local = rows[who, s], np.arange(len(who))
                miss = gap(now, local)
                if sweep == 1:
                    bumped = prefix.copy()
                    bumped[:, e] += 1.0
                    slope[who, k] -= gap(now, local, prefix=bumped) - miss
                c = now - miss / slope[who, k]
            for a in np.unique(s):
                at = s == a
                rows[who[at], a:e] = c[at, None]
            # The end day, and the days after the last measured weight, hold the change.
            tail = ~fixed_end
            rows[who[tail], e:] = c[tail, None]
            start[who] = e
            solved[who] = True
        moved = np.abs(rows - before)
        if m == 2 or moved[np.isfinite(moved)].max(initial=0.0) <= _SWEEP_TOL:
            break
    rows[~solved] = np.nan
    return rows


@dataclasses.dataclass(frozen=True, eq=False, repr=False)
class Estimate(PerIndividual):
    """The intake, interval by interval, that explains measured weights.

    Attributes
    ----------
    days : ndarray
        The measurement days, from day 0.
    weight : ndarray
        The measured weights, one row per individual and one column per day (NaN where
        missing).
    baseline_intake : ndarray
        The intake the adult model starts from, kcal/day, one per individual.
    intake_change, intake : ndarray
        One row per individual and one column per interval between consecutive days: the
        constant change of intake against the baseline in that interval, and the intake.
        Intervals merged by a missing weight share one value; after the last measured
        weight the last estimate is held. NaN for individuals with no weight after day 0.

    Examples
    --------
    >>> e = qel.estimate_intake(days=[0, 28, 91], weight=[[95, 93.1, 91.4], [80, np.nan, 78.2]],
    ...                         height=[1.75, 1.8], age=[45, 50], sex=["female", "male"])
    >>> e.intake.round(1)
    array([[1961.5, 2137.7],
           [2345.9, 2345.9]])
    >>> e.baseline_intake.round(1)
    array([2490.6, 2524.8])
    """

    days: Array
    weight: Array
    baseline_intake: Array
    intake_change: Array
    intake: Array
    # The checked inputs but the intake change and the length, to run the estimate.
    _inputs: dict[str, Any]
    _rows: Array
    ids: NDArray[Any] | None = None

    def simulate(self) -> Result:
        """The adult model from day 0 to the last measurement day with the estimated intake.

        Day d takes the change of the interval holding it; the last day the last one's.
        """
        run = AdultRun(**self._inputs, intake_change=Daily(self._rows),
                       days=float(self.days[-1]))
        result: Result = run.run()
        result.ids = self.ids
        return result

    def _labels(self) -> list[str]:
        return [f"{a:g}_{b:g}" for a, b in zip(self.days[:-1], self.days[1:])]

    def columns(self) -> dict[str, NDArray[Any]]:
        """One entry per individual: "id" (or "Individual"), the baseline intake, then the
        change and the intake of each interval, named by its days ("intake_0_28")."""
        out: dict[str, NDArray[Any]] = (
            {"Individual": np.arange(self.n_individuals)} if self.ids is None
            else {"id": self.ids})
        out["baseline_intake"] = self.baseline_intake
        for j, name in enumerate(self._labels()):
            out[f"intake_change_{name}"] = self.intake_change[:, j]
        for j, name in enumerate(self._labels()):
            out[f"intake_{name}"] = self.intake[:, j]
        return out

    def plot(self, individuals: Any = None, units: str = "metric") -> Figure:
        """Measured weights as points over the fitted path, and the intake as steps below.

        `individuals` picks rows by position (all by default); only they are simulated.
        With `units` "imperial" weights are in lb.
        """
        shown = self if individuals is None else named(self, individuals)
        result = shown.simulate()
        f = scale("Body_Weight", check_units(units))
        fig: Figure
        fig, (top, bottom), x = figure(["Body_Weight", "Energy_Intake"], result.time, units)
        years = 365.0 if x is not result.time else 1.0
        names = shown.ids if shown.ids is not None else np.arange(shown.n_individuals)
        for i in range(shown.n_individuals):
            line, = top.plot(x, result.body_weight[i] * f, linewidth=1.2,
                             label=f"individual {names[i]}")
            top.plot(shown.days / years, shown.weight[i] * f, "o", color=line.get_color())
            bottom.stairs(shown.intake[i], shown.days / years, color=line.get_color(),
                          baseline=None)
        if 1 < shown.n_individuals <= 10:
            top.legend(fontsize="small")
        fig.suptitle("Estimated intake: measured weights (points) and the fitted path")
        return fig

    def summary(self, max_rows: int = 10) -> str:
        """The intake of each interval, and its change against the baseline, per person."""
        n = self.n_individuals
        heads = [f"Days {a:g}-{b:g}" for a, b in zip(self.days[:-1], self.days[1:])]
        rows = []
        for i in range(min(n, max_rows)):
            rows.append([who(self.ids, i).split(" ", 1)[1], whole(self.baseline_intake[i]),
                         *(f"{whole(v)} ({whole(c) if c < 0 else '+' + whole(c)})"
                           for v, c in zip(self.intake[i], self.intake_change[i]))])
        lines = [f"Estimated intake, kcal/day (change against the baseline): {n} "
                 f"individual{'s' if n != 1 else ''}, weights on days "
                 f"{', '.join(f'{d:g}' for d in self.days)}",
                 table(["Individual", "Baseline", *heads], rows)]
        if n > max_rows:
            lines.append(f"... {n - max_rows} more")
        return "\n".join(lines)

    __str__ = summary

    def __repr__(self) -> str:
        n = self.n_individuals
        return (f"<Estimate for {n} individual{'s' if n != 1 else ''}, "
                f"{len(self.days) - 1} intervals>")


def estimate_intake(*, days: Any, weight: Any, height: Any, age: Any, sex: Any,
                    progress: bool | None = None, **arguments: Any) -> Estimate:
    """The intake, interval by interval, that makes the adult model pass measured weights.

    Parameters
    ----------
    days : sequence of int
        Measurement days, increasing whole days from 0; day 0 is the start, and its
        weight is the model's starting weight.
    weight : sequence or 2-D array
        Measured weights, kg: one per day in `days` for one individual, or one row of
        them per individual. NaN marks a missing weight (not on day 0); its interval is
        merged with the next.
    height, age, sex
        As in `adult`.
    progress : bool, optional
        Show a progress bar; by default when the people are solved in several chunks.
    **arguments
        The other per-individual arguments of `adult`:
        {held}.
        Changes of sodium and activity hold over the whole time.

    Returns
    -------
    Estimate
        One constant change of intake per individual and interval.

    Raises
    ------
    ValueError
        For days that do not start at 0 or do not increase, a weight row of the wrong
        length, an argument outside what the model can run on, or an unknown argument;
        the message names the argument and what it got.

    Notes
    -----
    Intervals are solved in order, each from the state the previous ones leave, for all
    individuals at once, by a bracketed root of the weight at the interval's end. The last
    Runge-Kutta stage of the step that ends on a measurement day reads the next interval's
    first day, so a few sweeps re-solve every interval with the next one's estimate until
    they all hold together; simulating the estimate reproduces every measured weight.

    Scale readings are rounded. Rounding the weights to 0.1 kg moves the estimate of a
    one-week interval by up to about 32 kcal/day, and of a four-week interval by up to
    about 14 kcal/day (largest change over 200 random intake changes from -800 to +500
    kcal/day, for a woman of 95 kg); the shorter the interval, the more a reading error
    counts, and water and glycogen move quickly when the diet changes.

    Examples
    --------
    >>> e = qel.estimate_intake(days=[0, 28, 91], weight=[95, 93.1, 91.4], height=1.75,
    ...                         age=45, sex="female")
    >>> e.intake.round(1)          # kcal/day in each interval
    array([[1961.5, 2137.7]])
    >>> print(e.summary())
    Estimated intake, kcal/day (change against the baseline): 1 individual, weights on days 0, 28, 91
    Individual  Baseline  Days 0-28    Days 28-91
    ----------  --------  -----------  -----------
             0      2491  1962 (-529)  2138 (-353)
    """
    d = trajectory_times("days", days, first_day_zero=True)
    if len(d) < 2 or (d != np.floor(d)).any():
        raise ValueError(f"days must be whole days from 0 with at least one day after it, "
                         f"got {check.show(days)}")
    w = check.numeric_array("weight", weight, "measured weights")
    if w.ndim not in (1, 2) or w.shape[-1] != len(d):
        raise ValueError(f"weight must have one value per day in days ({len(d)}), or one row "
                         f"of them per individual, got {check.show(w)}")
    w = np.atleast_2d(w)
    check.check_values("weight", np.where(np.isnan(w), 1.0, w),
                       "more than 0 kg, or NaN where not measured", lambda x: x > 0)
    if np.isnan(w[:, 0]).any():
        i = int(np.flatnonzero(np.isnan(w[:, 0]))[0])
        raise ValueError("weight on day 0 (the start) must be measured, got nan"
                         + (f" for individual {i}" if len(w) > 1 else ""))
    run, constants = prepare("estimate_intake", ("days", "weight", "progress"), w[:, 0],
                              height, age, sex, arguments)
    run, arrays = together(run, constants)
    w = np.ascontiguousarray(np.broadcast_to(w, (run.n, len(d))))
    steps = time_steps("days", d, run.dt)
    rows = np.empty((run.n, int(d[-1]) + 1))
    parts = chunks(np.arange(run.n), int(steps[-1]))
    with Progress(progress, run.n, len(parts), "estimate") as bar:
        for part in parts:
            rows[part] = _estimate(run.take(part), d.astype(np.intp), steps, w[part])
            bar.update(len(part))
    base = Baseline.of(run)
    change = rows[:, d[:-1].astype(np.intp)]
    return Estimate(days=d, weight=w, baseline_intake=base.intake, intake_change=change,
                    intake=base.intake[:, None] + change, _inputs=run.inputs("intake_change", "days"), _rows=rows)


estimate_intake.__doc__ = parameters.document(estimate_intake.__doc__)
