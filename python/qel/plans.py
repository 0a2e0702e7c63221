"""Plans on the adult model, for whole populations at once.

`plan` finds the constant intake that brings each person to a goal weight on a goal day
(or the day a given intake gets there) and the intake that holds the goal afterwards:
one monotone equation per person, solved through `balance`.
"""

from __future__ import annotations

import dataclasses
import math
import textwrap
from typing import TYPE_CHECKING, Any

import numpy as np
from numpy.typing import NDArray

from . import checks as check
from . import parameters
from ._balance import (CONSTANTS, Baseline, activity, chunks, constants, prepare, root,
                      same_diet, steady_change, time_steps, together, weights_on_day)
from ._models import AdultRun, Daily
from ._per_individual import PerIndividual, kcal, named, who, whole
from ._progress import Progress
from .display import check_units, mass_unit, scale, table
from ._result import Result, Selection

if TYPE_CHECKING:
    from matplotlib.figure import Figure

Array = NDArray[np.float64]

UNDERWEIGHT_BMI = 18.5
# The least intake a plan asks for by default, kcal/day.
MIN_INTAKE = 1000.0
# Reasons a plan is not feasible, as `Plan.reason` spells them.
BELOW_MINIMUM = "intake below min_intake"
UNREACHABLE = "goal not reachable"
UNHELD = "no intake holds the goal"
LOW_BMI = "goal BMI below 18.5"
def _first_guess(base: Baseline, weight: Array, goal: Array, steady: Array, held: Array,
                 days: Array) -> Array:
    """A change that reaches `goal` in `days`, from a first-order model of the weight.

    Weight approaches its steady state exponentially, with the time constant of the energy
    stored per kilogram over the expenditure a kilogram adds; the root finder refines it.
    """
    with np.errstate(divide="ignore", invalid="ignore"):
        slope = (goal - weight) / (steady - held)                          # kg per kcal/day
    slope = np.where(np.isfinite(slope) & (slope > 0), slope, 1.0 / 30.0)
    c = constants()
    p = base.fat / 10.4                        # kg of fat per kg of lean gained or lost
    density = ((c.rho_l + c.eta_l) + (c.rho_f + c.eta_f) * p) / (1.0 + p)  # kcal/kg
    tau = density * slope / (1.0 - c.beta_tef - c.beta_at)                  # days
    reach = np.maximum(-np.expm1(-days / tau), 1e-6)
    guess: Array = held + (goal - weight) / (slope * reach)
    return np.where(np.isfinite(guess), guess, 0.0)

def _solve_change(run: AdultRun, goal: Array, steps: NDArray[np.intp], guess: Array,
                  lowest: Array) -> Array:
    """The constant change that makes the weight at `steps` equal `goal`, kcal/day.

    `lowest` is the change of eating nothing; NaN where even that misses the goal.
    """
    def gap(change: Array, i: NDArray[np.intp]) -> Array:
        # Solvers pass the individuals not yet solved, in order: all of them, or fewer.
        who = run if len(i) == run.n else run.take(i)
        return weights_on_day(who, change[:, None], steps[i]) - goal[i]

    return root(gap, guess, 0.05 * np.abs(guess) + 10.0, lowest)[0]

def _weight_paths(run: AdultRun, changes: Array, last: int) -> Array:
    """Body weight of each individual of `run` at time points 0 to `last`."""
    short = dataclasses.replace(run, intake_change=Daily(changes), days=last * run.dt)
    weight: Array = short.run(Selection("adult", "Body_Weight")).series["Body_Weight"]
    return weight[:, :last + 1]


def _first_step(run: AdultRun, change: Array, goal: Array, last: int,
                progress: bool | None) -> Array:
    """The first time point at which the weight reaches `goal`, NaN if none up to `last`.

    Runs to a year first and then further for those not there yet, so that people who get
    there soon do not pay for a decade.
    """
    direction = np.sign(goal - run.weight)
    first = np.where(direction == 0, 0.0, np.nan)
    todo = np.flatnonzero(direction != 0)
    horizon = min(last, math.ceil(365 / run.dt))
    with Progress(progress, len(todo), len(chunks(todo, last)), "plan") as bar:
        while todo.size:
            for part in chunks(todo, horizon):
                path = _weight_paths(run.take(part), change[part, None], horizon)
                hit = (path - goal[part, None]) * direction[part, None] >= 0
                reached = hit.any(axis=1)
                first[part[reached]] = hit.argmax(axis=1)[reached]
                bar.update(int(reached.sum()) if horizon < last else len(part))
            todo = todo[np.isnan(first[todo])]
            if horizon == last:
                break
            horizon = min(last, 4 * horizon)
    return first

def reasons(flags: list[tuple[NDArray[np.bool_], str]], n: int) -> NDArray[np.str_]:
    out = np.full(n, "", dtype=f"<U{sum(len(text) + 2 for _, text in flags)}")
    for flag, text in flags:
        joined = np.where(out == "", text, np.char.add(out, "; " + text))
        out = np.where(flag, joined, out)
    return out


def _mark_goal(fig: Figure, result: Result, rows: list[int], day: Array, goal: Array) -> None:
    """A dashed line at each goal weight (as the figure shows weights) up to its day, and a
    point on the day."""
    ax = fig.axes[0]
    scale = 365.0 if len(result.time) and result.time[-1] > 3 * 365 else 1.0
    lines = ax.get_lines()
    for k, i in enumerate(rows):
        color = lines[k].get_color() if k < len(lines) else "black"
        if math.isfinite(day[i]):
            ax.plot([0.0, day[i] / scale], [goal[i], goal[i]], linestyle="--", linewidth=0.8,
                    color=color)
            ax.plot([day[i] / scale], [goal[i]], marker="o", color=color)
        else:
            ax.axhline(goal[i], linestyle=":", linewidth=0.8, color=color)


@dataclasses.dataclass(frozen=True, eq=False, repr=False)
class Plan(PerIndividual):
    """How much each person eats to reach a goal weight, and to stay there.

    Every attribute except `min_intake`, `max_days` and `given` is a 1-D array with one
    value per individual; intakes are in kcal/day, weights in kg, days from the start.

    Attributes
    ----------
    weight, height, goal_weight : ndarray
        Weight and height now, and the goal.
    goal_day : ndarray
        The day the goal is reached: as given, or, with `intake` given, the first day the
        model gets there (NaN where it does not within `max_days`).
    baseline_intake : ndarray
        The intake the adult model starts from; with the default baseline it holds
        today's weight.
    intake_change, intake : ndarray
        The constant change of intake from day 0 that puts the weight on `goal_weight` on
        `goal_day`, and the intake it gives. NaN where no intake of at least 0 does.
    maintenance_intake : ndarray
        The constant intake whose steady state is the goal weight: eaten after
        `goal_day`, it keeps the weight near the goal.
    feasible : ndarray of bool
        False where the plan needs an intake below `min_intake`, cannot reach or hold the
        goal, or the goal's body mass index is below 18.5.
    reason : ndarray of str
        Why a plan is not feasible ("" where it is): any of "intake below min_intake",
        "goal not reachable", "no intake holds the goal", "goal BMI below 18.5",
        separated by "; ".
    min_intake, max_days : float
        As given to `plan`.
    given : str
        "goal_day" or "intake": which of the two the plan was made from.
    ids : ndarray or None
        Labels of the individuals (from a table's id column), used in place of their
        positions.

    Examples
    --------
    >>> p = qel.plan(weight=[95, 95, 60], height=[1.75, 1.75, 1.85], age=45, sex="female",
    ...              goal_weight=[85, 70, 60], goal_day=[180, 30, 90])
    >>> p.intake.round(1), p.maintenance_intake.round(1)
    (array([1860.9,    nan, 2059.9]), array([2314.5, 2029.6, 2059.9]))
    >>> p.feasible.tolist(), p.reason.tolist()
    ([True, False, False], ['', 'goal not reachable', 'goal BMI below 18.5'])
    """

    weight: Array
    height: Array
    goal_weight: Array
    goal_day: Array
    baseline_intake: Array
    intake_change: Array
    intake: Array
    maintenance_intake: Array
    feasible: NDArray[np.bool_]
    reason: NDArray[np.str_]
    min_intake: float
    max_days: float
    given: str
    # The checked inputs but the intake change and the length, to run the plan.
    _inputs: dict[str, Any]
    ids: NDArray[Any] | None = None

    def simulate(self, days: float | None = None) -> Result:
        """Run the plan: `intake` up to `goal_day`, then `maintenance_intake`.

        Parameters
        ----------
        days : float, optional
            Length of the run; by default one year after the latest goal day. Where the
            goal is never reached, the intake is held throughout.

        Returns
        -------
        Result
            The adult model's series for everybody, as `qel.adult` returns them.
        """
        reached = self.goal_day[np.isfinite(self.goal_day)]
        if days is None:
            end = (float(reached.max()) if reached.size else 0.0) + 365.0
        else:
            end = check.run_length(days, self._inputs["dt"])[0]
        day = np.arange(math.floor(end) + 1, dtype=np.float64)
        switch = np.where(np.isfinite(self.goal_day), self.goal_day, np.inf)
        # The goal day itself keeps the plan's intake: the last stage of the step that ends
        # there reads it, and the plan was solved with it.
        changes = np.where(day[None, :] <= switch[:, None], self.intake_change[:, None],
                           (self.maintenance_intake - self.baseline_intake)[:, None])
        result: Result = AdultRun(**self._inputs, intake_change=Daily(changes),
                                  days=end).run()
        result.ids = self.ids
        return result

    def columns(self) -> dict[str, NDArray[Any]]:
        """One entry per individual: "id" (or "Individual"), then the plan's arrays."""
        first: dict[str, NDArray[Any]] = (
            {"Individual": np.arange(self.n_individuals)} if self.ids is None
            else {"id": self.ids})
        return {**first, "weight": self.weight, "goal_weight": self.goal_weight,
                "goal_day": self.goal_day, "baseline_intake": self.baseline_intake,
                "intake_change": self.intake_change, "intake": self.intake,
                "maintenance_intake": self.maintenance_intake, "feasible": self.feasible,
                "reason": self.reason}

    def plot(self, individuals: Any = None, units: str = "metric") -> Figure:
        """The weight path of `simulate()` with each goal marked.

        `individuals` picks rows by position (all by default); only they are simulated.
        With `units` "imperial" weights are in lb.
        """
        shown = self if individuals is None else named(self, individuals)
        result = shown.simulate()
        fig: Figure = result.plot("Body_Weight", units=units)
        _mark_goal(fig, result, list(range(shown.n_individuals)), shown.goal_day,
                   shown.goal_weight * scale("Body_Weight", units))
        fig.suptitle(f"Plan for {shown.n_individuals} individual"
                     f"{'s' if shown.n_individuals != 1 else ''}: weight and goal")
        return fig

    def _sentence(self, i: int, units: str) -> str:
        f, kg = scale("Body_Weight", units), mass_unit(units)
        now, goal = self.weight[i] * f, self.goal_weight[i] * f
        change, intake = self.intake_change[i], self.intake[i]
        more = "more" if change > 0 else "less"
        diff = (f"{kcal(abs(change))} kcal/day {more} than the "
                f"{kcal(self.baseline_intake[i])} kcal/day eaten now")
        if abs(change) < 0.5:
            diff = "the same as now"
        day = self.goal_day[i]
        if self.given == "goal_day":
            if not math.isfinite(change):
                text = (f"{goal:.1f} {kg} (now {now:.1f} {kg}) cannot be reached by day "
                        f"{day:g}, even eating nothing.")
            else:
                text = (f"to weigh {goal:.1f} {kg} (now {now:.1f} {kg}) on day {day:g}, eat "
                        f"{kcal(intake)} kcal/day, {diff}.")
        elif math.isfinite(day):
            text = (f"eating {kcal(intake)} kcal/day, {diff}, the weight goes from "
                    f"{now:.1f} {kg} to {goal:.1f} {kg} by day {day:g}.")
        else:
            text = (f"eating {kcal(intake)} kcal/day, {diff}, the weight does not reach "
                    f"{goal:.1f} {kg} (now {now:.1f} {kg}) within {self.max_days:g} days.")
        if math.isfinite(self.maintenance_intake[i]):
            text += (f" Then eat {kcal(self.maintenance_intake[i])} kcal/day to stay at "
                     f"{goal:.1f} {kg}.")
        a = float(activity(self._inputs)[i])
        if a != 0:
            text += (f" Both while spending {abs(a):.0%} {'more' if a > 0 else 'less'} "
                     "energy on physical activity than now.")
        if not self.feasible[i]:
            text += f" Not feasible: {self.reason[i]}."
        return textwrap.fill(f"{who(self.ids, i)}: {text}", 88)

    def summary(self, max_rows: int = 10, units: str = "metric") -> str:
        """What each person eats, against now, and what afterwards, as a table and words;
        weights in kg, or in lb with `units` "imperial"."""
        f = scale("Body_Weight", check_units(units))
        n = self.n_individuals
        rows = []
        for i in range(min(n, max_rows)):
            rows.append([who(self.ids, i).split(" ", 1)[1], self.weight[i] * f,
                         self.goal_weight[i] * f, f"{self.goal_day[i]:g}",
                         *(whole(x) for x in (
                             self.baseline_intake[i], self.intake[i], self.intake_change[i],
                             self.maintenance_intake[i])),
                         "yes" if self.feasible[i] else f"no: {self.reason[i]}"])
        lines = [f"Plan: {n} individual{'s' if n != 1 else ''}, "
                 f"{int(self.feasible.sum())} feasible (intake at least "
                 f"{kcal(self.min_intake)} kcal/day, goal BMI at least 18.5)",
                 f"Weights in {mass_unit(units)}; intakes in kcal/day: now, to eat up to the "
                 "goal day, its "
                 "change, and then", "",
                 table(["Individual", "Weight", "Goal", "Goal day", "Now", "Eat", "Change",
                        "Then", "Feasible"], rows)]
        if n > max_rows:
            lines.append(f"... {n - max_rows} more")
        if n <= 3:
            lines += ["", *(self._sentence(i, units) for i in range(n))]
        return "\n".join(lines)

    __str__ = summary

    def __repr__(self) -> str:
        n = self.n_individuals
        return (f"<Plan for {n} individual{'s' if n != 1 else ''}: "
                f"{int(self.feasible.sum())} feasible>")


def _change_for_day(run: AdultRun, base: Baseline, arrays: dict[str, Array],
                    maintenance: Array, still: NDArray[np.bool_],
                    progress: bool | None) -> Array:
    """The constant change of intake that brings each individual to "goal_weight" on
    "goal_day" (of `arrays`, with the constants held), from `base`; 0 where they are
    `still`, and NaN where no change does. `maintenance` is the change that holds the goal."""
    goal, w, day = arrays["goal_weight"], run.weight, arrays["goal_day"]
    sodium, activity = (arrays[name] for name in CONSTANTS)
    zero = (day == 0) & (goal != w)
    if zero.any():
        i = int(np.flatnonzero(zero)[0])
        raise ValueError(f"goal_day must be more than 0 where goal_weight differs from "
                         f"weight ({w[i]:g} kg), got 0 with a goal of {goal[i]:g} kg"
                         + (f" for individual {i}" if run.n > 1 else ""))
    steps = time_steps("goal_day", day, run.dt)
    change = np.zeros(run.n)
    todo = np.flatnonzero((steps > 0) & ~still)
    if todo.size:
        held = steady_change(run, base, sodium, activity, w)
        guess = _first_guess(base, w, goal, maintenance, held, day)
        # People with close goal days share chunks, so no chunk runs much further
        # than its people need.
        order = todo[np.argsort(steps[todo], kind="stable")]
        parts = chunks(order, int(steps[order[-1]]))
        with Progress(progress, len(order), len(parts), "plan") as bar:
            for part in parts:
                change[part] = _solve_change(run.take(part), goal[part], steps[part],
                                             guess[part], -base.intake[part])
                bar.update(len(part))
    return change


def plan(*, weight: Any, height: Any, age: Any, sex: Any, goal_weight: Any,
         goal_day: Any = None, intake: Any = None, min_intake: float = MIN_INTAKE,
         max_days: float = 3650.0, progress: bool | None = None, **arguments: Any) -> Plan:
    """The intake that brings each adult to a goal weight, and the intake that holds it.

    Give `goal_day` to find the constant intake that reaches `goal_weight` on that day,
    or `intake` to find the day that eating so much reaches it. Every per-individual
    argument is a number for everybody or a sequence with one value per individual, as
    in `adult`.

    Parameters
    ----------
    weight, height, age, sex
        As in `adult`: kg, m, years, "male"/"female" or the code 0/1.
    goal_weight : float or sequence
        The weight to reach, kg.
    goal_day : float or sequence, optional
        The day to reach it on, a whole number of days (0 only where the goal is today's
        weight).
    intake : float or sequence, optional
        Instead of `goal_day`: the intake eaten from day 0, kcal/day.
    min_intake : float
        The least intake a plan may ask for, kcal/day; below it a plan is not feasible.
    max_days : float
        With `intake`: how far to look for the goal day, days.
    progress : bool, optional
        Show a progress bar; by default when the people are solved in several chunks.
    **arguments
        The other per-individual arguments of `adult`:
        {held}.
        A change of activity (0.2 for 20 % more activity energy) is kept throughout: the
        plan's intake reaches the goal, and the maintenance intake holds it, while the
        person is that much more active.

    Returns
    -------
    Plan
        The plan of each individual, with `feasible` and `reason` where it cannot be
        followed; nothing is raised for a goal that cannot be met.

    Raises
    ------
    ValueError
        For an argument outside what the model can run on, both or neither of `goal_day`
        and `intake`, a `goal_day` of 0 with a goal other than today's weight, or an
        unknown argument; the message names the argument and what it got.

    Notes
    -----
    Body weight on a fixed day grows with a constant intake, so each change is a bracketed
    root, found for everybody at once (`scipy.optimize.elementwise`); each iteration runs
    the model, up to the goal day, for the people not yet solved. The maintenance intake
    is a fixed point of the model's equations: every rate is zero there, so it is solved
    from the equations, not by running for years.

    Examples
    --------
    >>> p = qel.plan(weight=95, height=1.75, age=45, sex="female", goal_weight=85,
    ...              goal_day=180)
    >>> p.intake.round(1), p.maintenance_intake.round(1)
    (array([1860.9]), array([2314.5]))
    >>> print(p.summary())
    Plan: 1 individual, 1 feasible (intake at least 1,000 kcal/day, goal BMI at least 18.5)
    Weights in kg; intakes in kcal/day: now, to eat up to the goal day, its change, and then
    <BLANKLINE>
    Individual  Weight   Goal  Goal day   Now   Eat  Change  Then  Feasible
    ----------  ------  -----  --------  ----  ----  ------  ----  --------
             0   95.00  85.00       180  2491  1861    -630  2315  yes
    <BLANKLINE>
    Individual 0: to weigh 85.0 kg (now 95.0 kg) on day 180, eat 1,861 kcal/day, 630
    kcal/day less than the 2,491 kcal/day eaten now. Then eat 2,315 kcal/day to stay at 85.0
    kg.
    >>> round(float(p.simulate().body_weight[0, 180]), 3)   # kg on the goal day
    85.0
    """
    if (goal_day is None) == (intake is None):
        raise ValueError("plan needs one of goal_day (the day to reach the goal) and intake "
                         "(kcal/day eaten from day 0), got "
                         + ("neither" if goal_day is None else "both"))
    run, constants = prepare("plan", ("goal_weight", "goal_day", "intake", "min_intake",
                                       "max_days", "progress"), weight, height, age, sex,
                              arguments)
    arrays = {"goal_weight": check.per_individual("goal_weight", goal_weight,
                                                  "more than 0 kg", lambda x: x > 0)}
    if goal_day is not None:
        arrays["goal_day"] = check.per_individual(
            "goal_day", goal_day, "a whole number of days of at least 0",
            lambda x: (x >= 0) & (x == np.floor(x)))
    else:
        arrays["intake"] = check.per_individual("intake", intake, "an intake of at least 0 "
                                                "kcal/day", lambda x: x >= 0)
    arrays.update(constants)
    min_intake = check.scalar("min_intake", min_intake, "an intake of at least 0 kcal/day",
                              lambda x: x >= 0)
    max_days = check.scalar("max_days", max_days, "a whole number of days of at least 1",
                            lambda x: x >= 1 and x == math.floor(x))
    run, arrays = together(run, arrays)
    goal, w = arrays["goal_weight"], run.weight
    base = Baseline.of(run)
    sodium, activity = (arrays[name] for name in CONSTANTS)
    maintenance = steady_change(run, base, sodium, activity, goal)
    # A goal of today's weight, for a model that holds today's weight, needs no change.
    still = ((goal == w) & (base.intake == base.rmr_pal)
             & same_diet(run) & (sodium == 0)
             & (activity == 0))
    maintenance[still] = 0.0
    if goal_day is not None:
        day = arrays["goal_day"]
        change = _change_for_day(run, base, arrays, maintenance, still, progress)
        eat = base.intake + change
    else:
        eat = arrays["intake"]
        change = eat - base.intake
        last = time_steps("max_days", np.array([max_days]), run.dt)[0]
        day = _first_step(run, change, goal, int(last), progress) * run.dt
    eat = np.where(np.isfinite(change), eat, np.nan)
    keep = base.intake + maintenance
    reason = reasons([
        ((eat < min_intake) | (keep < min_intake), BELOW_MINIMUM),
        (~np.isfinite(change) | ~np.isfinite(day), UNREACHABLE),
        (~np.isfinite(maintenance), UNHELD),
        (goal / (run.height * run.height) < UNDERWEIGHT_BMI, LOW_BMI)], run.n)
    return Plan(weight=w, height=run.height, goal_weight=goal, goal_day=day,
                baseline_intake=base.intake, intake_change=change, intake=eat,
                maintenance_intake=keep, feasible=reason == "", reason=reason,
                min_intake=min_intake, max_days=max_days, given="goal_day" if goal_day
                is not None else "intake", _inputs=run.inputs("intake_change", "days"))


plan.__doc__ = parameters.document(plan.__doc__)


# Sweeps over the intervals: each one re-solves every interval with the current estimate
# of the next interval's first day, until no estimate moves by more than this.
