"""Plans for children: how much more or less than their own baseline each child eats to
reach a BMI centile on a goal day, and what then keeps them on it.

A child's own baseline is the intake that keeps the BMI z-score it starts with
(`qel.child` with ``intake="maintenance"``). A plan adds one constant change to it up to
the goal day. Body weight on that day grows with the change, so each change is one
monotone equation per child, solved for everybody at once by the bracketing root finder
the adult plans use; every iteration runs the child model to the goal day for the
children not yet solved.
"""

from __future__ import annotations

import dataclasses
import math
import textwrap
from typing import TYPE_CHECKING, Any

import numpy as np
from numpy.typing import NDArray

from . import checks as check
from . import engine, growth
from .balance import root
from .display import table
from .models import INTAKE_SOURCES, ChildRun, Daily, prepare_child, under_two_warning
from .per_individual import PerIndividual, kcal, named, who, whole
from .plans import reasons
from .progress import Progress
from .result import Result, Selection
from .typing import Numbers, Sex

if TYPE_CHECKING:
    from matplotlib.figure import Figure

Array = NDArray[np.float64]

# The fastest weight loss the Expert Committee's recommendations on child and adolescent
# obesity aim for (Barlow & the Expert Committee 2007, Pediatrics 120 Suppl 4:S164-S192),
# kg per week: at most 1 lb a month from 2 to 11 years, and 2 lb a week on average from 12
# years, or from 6 years at or above the 99th centile.
POUND = 0.45359237
SLOW_LOSS = POUND / (365.25 / 12 / 7)
FAST_LOSS = 2 * POUND
# Below this a diet is a very-low-energy diet, which children follow only under close
# medical supervision (Hampl et al. 2023, Pediatrics 151:e2022060640), kcal/day.
MIN_INTAKE = 800.0

# Reasons a plan is not feasible, as `ChildPlan.reason` spells them.
BELOW_MINIMUM = "intake below min_intake"
TOO_FAST = "weight loss faster than max_loss"
UNREACHABLE = "goal not reachable"
UNDERWEIGHT = "goal centile is underweight"

# Bytes per child and time point of a chunk solved together: its baseline's targets and
# path, the intake run and the trial intakes.
_BYTES_PER_POINT = 64
# Days of the new baseline worked out to give its first day's intake: each day's intake
# is spread over the rows its stages read, and a month settles that spread.
_AHEAD = 30.0


def guidance_loss(age: Numbers, centile: Numbers) -> Array:
    """The fastest weight loss (kg per week) the Expert Committee recommends aiming for,
    by age (years) and BMI centile: 1 lb (0.45 kg) a month, or 2 lb (0.91 kg) a week from
    12 years and from 6 years at or above the 99th centile (Barlow & the Expert Committee
    2007, Pediatrics 120 Suppl 4:S164-S192).

    Examples
    --------
    >>> qel.child_plans.guidance_loss([4, 9, 9, 14], [97, 97, 99.5, 90]).round(3)
    array([0.104, 0.104, 0.907, 0.907])
    """
    a, c = np.broadcast_arrays(np.asarray(age, dtype=np.float64),
                               np.asarray(centile, dtype=np.float64))
    fast = (a >= 12) | ((a >= 6) & (c >= 99))
    out: Array = np.where(fast, FAST_LOSS, SLOW_LOSS)
    return out


@dataclasses.dataclass(frozen=True, eq=False, repr=False)
class ChildPlan(PerIndividual):
    """How much more or less than their own baseline each child eats to reach a BMI
    centile on a goal day, and what then keeps them on it.

    Every attribute except `min_intake` and `reference` is a 1-D array with one value per
    child; intakes are in kcal/day, weights in kg, days from the start.

    Attributes
    ----------
    age, weight, height : ndarray
        Age (years), weight and height now.
    bmi_z, goal_bmi_z, goal_centile : ndarray
        The BMI z-score now, and the goal's z-score and centile.
    goal_day, goal_weight : ndarray
        The day to reach the goal on, and the weight at the goal's centile that day (the
        child keeps its height centile).
    baseline_intake : ndarray
        What the child eats on day 0 of its own baseline, the intake that keeps today's
        centile.
    intake_change, intake : ndarray
        The constant change from the baseline, every day up to the goal day, that puts
        the child on the goal's centile that day, and the intake it gives on day 0. NaN
        where no intake of at least 0 does.
    maintenance_intake : ndarray
        What the child eats on the goal day to stay on the new centile: the first day of
        its new baseline.
    weekly_loss, max_loss : ndarray
        The plan's average weight loss to the goal day, kg per week (negative for a
        gain), and the most it may be.
    feasible : ndarray of bool
        False where the plan needs weight loss faster than `max_loss`, an intake below
        `min_intake` on any day, cannot reach the goal, or aims at an underweight centile.
    reason : ndarray of str
        Why a plan is not feasible ("" where it is): any of "weight loss faster than
        max_loss", "intake below min_intake", "goal not reachable", "goal centile is
        underweight", separated by "; ".
    min_intake : float
        As given to `child_plan`.
    reference : str
        The growth reference of the centiles.
    ids : ndarray or None
        Labels of the children, used in place of their positions.

    Examples
    --------
    >>> p = qel.child_plan(age=10, sex="female", weight=45, height=1.40, goal_centile=90,
    ...                    goal_day=365)
    >>> p.goal_centile.round(1), p.intake_change.round(0), p.feasible
    (array([90.]), array([-207.]), array([ True]))
    """

    age: Array
    weight: Array
    height: Array
    bmi_z: Array
    goal_bmi_z: Array
    goal_centile: Array
    goal_day: Array
    goal_weight: Array
    baseline_intake: Array
    intake_change: Array
    intake: Array
    maintenance_intake: Array
    weekly_loss: Array
    max_loss: Array
    feasible: NDArray[np.bool_]
    reason: NDArray[np.str_]
    min_intake: float
    reference: str
    _run: ChildRun
    ids: NDArray[Any] | None = None

    def simulate(self, days: float | None = None) -> Result:
        """Run the plan: the baseline plus `intake_change` up to `goal_day`, then the new
        baseline that keeps the centile reached.

        Parameters
        ----------
        days : float, optional
            Length of the run; by default one year after the latest goal day. Where the
            goal is not reachable, the child stays on its baseline.

        Returns
        -------
        Result
            The child model's series for everybody, as `qel.child` returns them;
            "Energy_Intake" is what each child eats.
        """
        last = int(self.goal_day.max())
        end = last + 365.0 if days is None else check.run_length(days, 1.0)[0]
        total = math.floor(end)
        change = np.where(np.isfinite(self.intake_change), self.intake_change, 0.0)
        goal = self.goal_day.astype(np.intp)
        base = dataclasses.replace(self._run, days=float(max(last, total)))
        plan = base.intake_rows() + change
        given = _given_everyone(self.n_individuals)
        # The state on each goal day, from which the new baseline starts.
        path = dataclasses.replace(base, source=given, intake=Daily(plan.T),
                                   days=float(last)).run(
            Selection("child", ["Age", "Fat_Free_Mass", "Fat_Mass"]))
        eaten = plan.copy()
        for day in np.unique(goal):
            at = np.flatnonzero(goal == day)
            if day >= total:
                continue
            then = _holding(self._run.take(at), path, at, int(day), float(total - day))
            # The new baseline from the goal day on: its first row is read by the last
            # stage of the plan's last step as well, a few grams' worth.
            eaten[day:total + 1, at] = then
        result = dataclasses.replace(base, source=given, intake=Daily(eaten[:total + 1].T),
                                     days=float(total)).run()
        result.ids = self.ids
        return result

    def plot(self, individuals: Any = None) -> Figure:
        """The BMI of `simulate()` over age on the reference's centile curves, with each
        goal marked; `individuals` picks children by position (all by default)."""
        shown = self if individuals is None else named(self, individuals)
        result = shown.simulate()
        sex = shown._run.sex
        fig = growth.bmi_chart(result, sex, shown.reference)
        sexes = [c for c in (0.0, 1.0) if (sex == c).any()]
        for i in range(shown.n_individuals):
            ax = fig.axes[sexes.index(float(sex[i]))]
            day = int(shown.goal_day[i])
            ax.plot([result.age[i, day]], [result.body_mass_index[i, day]], marker="o",
                    color="black", markersize=4)
        fig.suptitle("Child plan: BMI, with each goal marked")
        return fig

    def columns(self) -> dict[str, NDArray[Any]]:
        """One entry per child: "id" (or "Individual"), then the plan's arrays."""
        first: dict[str, NDArray[Any]] = (
            {"Individual": np.arange(self.n_individuals)} if self.ids is None
            else {"id": self.ids})
        return {**first, "age": self.age, "weight": self.weight, "height": self.height,
                "bmi_z": self.bmi_z, "goal_bmi_z": self.goal_bmi_z,
                "goal_centile": self.goal_centile, "goal_day": self.goal_day,
                "goal_weight": self.goal_weight, "baseline_intake": self.baseline_intake,
                "intake_change": self.intake_change, "intake": self.intake,
                "maintenance_intake": self.maintenance_intake,
                "weekly_loss": self.weekly_loss, "max_loss": self.max_loss,
                "feasible": self.feasible, "reason": self.reason}

    def _sentence(self, i: int) -> str:
        change = self.intake_change[i]
        now = growth.centile(self.bmi_z[i : i + 1])[0]
        goal, day = self.goal_centile[i], self.goal_day[i]
        if not math.isfinite(change):
            text = (f"the {goal:.0f}th centile (now the {now:.0f}th) cannot be reached by day "
                    f"{day:g}, even eating nothing.")
        else:
            more = "more" if change > 0 else "less"
            what = ("what keeps them where they are" if abs(change) < 0.5 else
                    f"{kcal(abs(change))} kcal/day {more} than what keeps them where they are")
            text = (f"to be on the {goal:.1f}th BMI centile (now the {now:.1f}th) on day "
                    f"{day:g}, weighing {self.goal_weight[i]:.1f} kg (now "
                    f"{self.weight[i]:.1f} kg), eat {what}: {kcal(self.intake[i])} kcal/day "
                    f"on day 0 instead of {kcal(self.baseline_intake[i])}. Then eat "
                    f"{kcal(self.maintenance_intake[i])} kcal/day, and more as they grow, to "
                    "stay on that centile.")
        if not self.feasible[i]:
            text += f" Not feasible: {self.reason[i]}."
        return textwrap.fill(f"{who(self.ids, i)}: {text}", 88)

    def summary(self, max_rows: int = 10) -> str:
        """Each child's goal, what they eat against their own baseline, and whether the
        plan is feasible, as a table and (for up to three children) in words."""
        n = self.n_individuals
        rows = []
        for i in range(min(n, max_rows)):
            rows.append([who(self.ids, i).split(" ", 1)[1], f"{self.age[i]:g}",
                         self.weight[i], growth.centile(self.bmi_z[i : i + 1])[0],
                         self.goal_centile[i], f"{self.goal_day[i]:g}", self.goal_weight[i],
                         *(whole(x) for x in (self.baseline_intake[i], self.intake_change[i],
                                              self.maintenance_intake[i])),
                         self.weekly_loss[i],
                         "yes" if self.feasible[i] else f"no: {self.reason[i]}"])
        lines = [f"Child plan: {n} child{'ren' if n != 1 else ''}, {int(self.feasible.sum())} "
                 f"feasible (intake at least {kcal(self.min_intake)} kcal/day every day, "
                 "weight loss at most max_loss)",
                 f"BMI centiles of {growth.REFERENCE_LABELS[self.reference]}",
                 "Weights in kg, loss in kg/week; intakes in kcal/day: the baseline on day "
                 "0, the change from it up to the goal day, and then", "",
                 str(table(["Individual", "Age", "Weight", "Centile", "Goal", "Goal day",
                            "Goal weight", "Baseline", "Change", "Then", "Loss", "Feasible"],
                           rows))]
        if n > max_rows:
            lines.append(f"... {n - max_rows} more")
        if n <= 3:
            lines += ["", *(self._sentence(i) for i in range(n))]
        return "\n".join(lines)

    __str__ = summary

    def __repr__(self) -> str:
        n = self.n_individuals
        return (f"<ChildPlan for {n} child{'ren' if n != 1 else ''}: "
                f"{int(self.feasible.sum())} feasible>")


def _given_everyone(n: int) -> NDArray[np.int8]:
    return np.full(n, INTAKE_SOURCES.index("given"), dtype=np.int8)


def _holding(run: ChildRun, path: Result, at: NDArray[np.intp], day: int,
             span: float) -> Array:
    """The baseline, from `day` on, of the children at `at` that keeps the centile they
    are on that day: one row per day."""
    state = dataclasses.replace(
        run, age=path.series["Age"][at, day], fat_free_mass=path.series["Fat_Free_Mass"][at, day],
        fat_mass=path.series["Fat_Mass"][at, day], days=span, intake_change=None,
        source=np.full(len(at), INTAKE_SOURCES.index("maintenance"), dtype=np.int8))
    rows: Array = state.intake_rows()
    return rows


def _solve(run: ChildRun, part: NDArray[np.intp], goal: Array, steps: NDArray[np.intp],
           guess: Array) -> tuple[Array, Array, Array, Array]:
    """For the children at `part`, led by the first child of `run` (as the population's
    chunks are, so that the stages read the rows one run of everybody reads): the change
    that reaches `goal` (kg) at `steps`, their baseline on day 0, their lowest intake
    under the plan, and the intake that keeps their centile from the goal day on."""
    members = np.concatenate([[0], part])
    last = int(steps.max())
    led = dataclasses.replace(run.take(members), days=float(last))
    base = led.intake_rows()
    body = (led.age, led.sex, led.fat_free_mass, led.fat_mass)

    def run_with(change: Array, i: NDArray[np.intp], names: list[str]) -> Result:
        cols = np.concatenate([[0], i + 1])
        upto = int(steps[i].max())
        ei = base[:upto + 1, cols] + np.r_[0.0, change]
        args = (*(v[cols] for v in body), ei, upto + 1.0, 1.0, False)
        days = np.unique(steps[i]).astype(np.float64).tolist()
        return engine.integrate("child", "child_classic", args, upto, 1.0,
                                Selection("child", names, keep_days=days))

    def on_goal_day(out: Result, i: NDArray[np.intp], name: str) -> Array:
        """Series `name` of the children `i`, run in that order, on their goal days."""
        kept = out.series[name][1:]
        return kept[np.arange(len(i)), np.searchsorted(out.time, steps[i])]

    def gap(change: Array, i: NDArray[np.intp]) -> Array:
        return on_goal_day(run_with(change, i, ["Body_Weight"]), i, "Body_Weight") - goal[i]

    # Eating nothing is the least a plan can ask for.
    lowest = -np.array([base[:s + 1, k + 1].min() for k, s in enumerate(steps)])
    change = root(gap, guess, 0.5 * np.abs(guess) + 50.0, lowest)[0]
    everyone = np.arange(len(part))
    # Only the children with a plan are run on: eating nothing more or less.
    planned = np.where(np.isfinite(change), change, 0.0)
    out = run_with(planned, everyone, ["Age", "Fat_Free_Mass", "Fat_Mass"])
    reached = {name: on_goal_day(out, everyone, name)
               for name in ("Age", "Fat_Free_Mass", "Fat_Mass")}
    then = np.empty(len(part))
    for day in np.unique(steps):
        at = np.flatnonzero(steps == day)
        state = dataclasses.replace(
            run.take(part[at]), age=reached["Age"][at], fat_free_mass=reached["Fat_Free_Mass"][at],
            fat_mass=reached["Fat_Mass"][at], days=_AHEAD, intake_change=None)
        then[at] = state.intake_rows()[0]
    return change, base[0, 1:], -lowest + planned, then


def child_plan(*, age: Numbers, sex: Sex, weight: Numbers, height: Numbers | None = None,
               goal_centile: Numbers | None = None, goal_bmi_z: Numbers | None = None,
               goal_day: Numbers, reference: str = "cdc", max_loss: Numbers | None = None,
               min_intake: float = MIN_INTAKE, progress: bool | None = None) -> ChildPlan:
    """The change from each child's own baseline that brings them to a BMI centile on a
    goal day, and what keeps them there afterwards.

    Every per-individual argument is a number for everybody or a sequence with one value
    per child, as in `child`.

    Parameters
    ----------
    age, sex, weight, height
        As in `child`: years (2 to 18 with CDC, from 2 weeks with UK-WHO), "male" or
        "female" (or 0 and 1), kg and m (the reference median for age and sex if not
        given). The weight is split into fat and fat-free mass as `child` splits it.
    goal_centile, goal_bmi_z : float or sequence
        The goal: a BMI centile (0 to 100) or z-score, against `reference`. Give one.
    goal_day : float or sequence
        The day to reach it on, a whole number of days of at least 1.
    reference : str
        Growth reference: "cdc" (the default) or "uk-who".
    max_loss : float or sequence, optional
        The fastest average weight loss a plan may ask for, kg per week; by default the
        Expert Committee's recommendation for the child's age and centile today (see
        `guidance_loss`: 1 lb a month, or 2 lb a week from 12 years and from 6 years at
        or above the 99th centile; Barlow & the Expert Committee 2007, Pediatrics 120
        Suppl 4:S164-S192).
    min_intake : float
        The least intake a plan may ask for on any day, kcal/day; 800 by default, below
        which a diet is a very-low-energy diet, for close medical supervision only (Hampl
        et al. 2023, Pediatrics 151:e2022060640).
    progress : bool, optional
        Show a progress bar; by default when the children are solved in several chunks.

    Returns
    -------
    ChildPlan
        The plan of each child, with `feasible` and `reason` where it cannot be followed;
        nothing is raised for a goal that cannot be met.

    Raises
    ------
    ValueError
        For an argument outside what the model can run on, both or neither of
        `goal_centile` and `goal_bmi_z`, or a child whose BMI centile has no reference
        (below 2 years with CDC); the message names the argument and what it got.

    Notes
    -----
    The change is constant in kcal/day, on top of a baseline that rises as the child
    grows. Body weight on the goal day grows with the change, so each change is a
    bracketed root, found for everybody at once; each iteration runs the model to the goal
    day for the children not yet solved. The steps run on a day each.

    Examples
    --------
    A boy of 9 on the 97th centile, to the 90th in a year:

    >>> p = qel.child_plan(age=9, sex="male", weight=38, height=1.36, goal_centile=90,
    ...                    goal_day=365)
    >>> print(p.summary())
    Child plan: 1 child, 1 feasible (intake at least 800 kcal/day every day, weight loss at most max_loss)
    BMI centiles of CDC 2000 (BMI above the 95th centile by CDC's 2022 extended method)
    Weights in kg, loss in kg/week; intakes in kcal/day: the baseline on day 0, the change from it up to the goal day, and then
    <BLANKLINE>
    Individual  Age  Weight  Centile   Goal  Goal day  Goal weight  Baseline  Change  Then   Loss  Feasible
    ----------  ---  ------  -------  -----  --------  -----------  --------  ------  ----  -----  --------
             0    9   38.00    93.86  90.00       365        40.53      2376    -119  2403  -0.05  yes
    <BLANKLINE>
    Individual 0: to be on the 90.0th BMI centile (now the 93.9th) on day 365, weighing 40.5
    kg (now 38.0 kg), eat 119 kcal/day less than what keeps them where they are: 2,258
    kcal/day on day 0 instead of 2,376. Then eat 2,403 kcal/day, and more as they grow, to
    stay on that centile.

    He keeps gaining weight, more slowly than on his baseline, and his centile falls:

    >>> r = p.simulate()
    >>> r.bmi_centile[0, [0, 180, 365, 730]].round(1)
    array([93.9, 90.8, 90. , 90. ])
    """
    if (goal_centile is None) == (goal_bmi_z is None):
        raise ValueError("child_plan needs one of goal_centile and goal_bmi_z, got "
                         + ("neither" if goal_centile is None else "both"))
    arrays = {"goal_day": check.per_individual(
        "goal_day", goal_day, "a whole number of days of at least 1",
        lambda x: (x >= 1) & (x == np.floor(x)))}
    if goal_centile is not None:
        arrays["goal_centile"] = check.per_individual(
            "goal_centile", goal_centile, "a centile above 0 and below 100",
            lambda x: (x > 0) & (x < 100))
    else:
        arrays["goal_bmi_z"] = check.per_individual("goal_bmi_z", goal_bmi_z,
                                                    "a finite z-score", lambda x: True)
    if max_loss is not None:
        arrays["max_loss"] = check.per_individual("max_loss", max_loss,
                                                  "a weight loss of at least 0 kg per week",
                                                  lambda x: x >= 0)
    min_intake = check.scalar("min_intake", min_intake, "an intake of at least 0 kcal/day",
                              lambda x: x >= 0)
    run = prepare_child(age=age, sex=sex, weight=weight, height=height, days=0,
                        intake="maintenance", reference=reference)
    under_two_warning(run.age)
    n, arrays = check.broadcast({"age": run.age, **arrays})
    if run.n != n:
        run = run.take(np.zeros(n, dtype=np.intp))
    reference = run.reference
    weight = run.fat_free_mass + run.fat_mass
    height = growth.value_for_z("height", run.height_z, run.age, run.sex, reference)
    bmi_z = growth.z_score("bmi", weight / (height * height), run.age, run.sex, reference)
    goal_z = (growth.z_for_centile(arrays["goal_centile"]) if goal_centile is not None
              else np.array(arrays["goal_bmi_z"], dtype=np.float64))
    day = np.array(arrays["goal_day"], dtype=np.float64)
    steps = day.astype(np.intp)
    goal = growth.steady_weight(goal_z, run.height_z, run.age + day / 365.0, run.sex,
                                reference)
    stay = growth.steady_weight(bmi_z, run.height_z, run.age + day / 365.0, run.sex, reference)
    # A first guess from a child's response to a surplus: about a kilogram per 8,000 kcal
    # in the short run, less as the extra tissue's expenditure catches up.
    guess = (goal - stay) * 8000.0 / day * (1.0 + day / 300.0)
    change = np.zeros(n)
    baseline, least, then = np.empty(n), np.empty(n), np.empty(n)
    order = np.argsort(steps, kind="stable")
    size = engine.chunk_rows(_BYTES_PER_POINT * (int(steps.max()) + 1))
    parts = [order[k:k + size] for k in range(0, n, size)]
    with Progress(progress, n, len(parts), "child plan") as bar:
        for part in parts:
            change[part], baseline[part], least[part], then[part] = _solve(
                run, part, goal[part], steps[part], guess[part])
            bar.update(len(part))
    # Where the goal is today's centile, the baseline is the plan.
    same = np.abs(goal_z - bmi_z) <= 1e-9
    change[same] = 0.0
    loss = (weight - goal) / (day / 7.0)
    centile_now = growth.centile(bmi_z)
    limit = (arrays["max_loss"] if max_loss is not None
             else guidance_loss(run.age, centile_now))
    # Underweight by the reference's own definition (see `growth.weight_status`).
    goal_centile = growth.centile(goal_z)
    under = goal_centile < 5.0 if reference == "cdc" else goal_centile <= 2.0
    reason = reasons([
        (loss > limit, TOO_FAST),
        (np.isfinite(change) & ((least < min_intake) | (then < min_intake)), BELOW_MINIMUM),
        (~np.isfinite(change), UNREACHABLE),
        (under, UNDERWEIGHT)], n)
    intake = np.where(np.isfinite(change), baseline + change, np.nan)
    return ChildPlan(age=np.asarray(run.age, dtype=np.float64), weight=weight, height=height,
                     bmi_z=bmi_z, goal_bmi_z=goal_z, goal_centile=goal_centile,
                     goal_day=day, goal_weight=goal, baseline_intake=baseline,
                     intake_change=change, intake=intake, maintenance_intake=then,
                     weekly_loss=loss, max_loss=np.broadcast_to(limit, (n,)).astype(np.float64),
                     feasible=reason == "", reason=reason, min_intake=min_intake,
                     reference=reference, _run=run)


__all__ = ["ChildPlan", "child_plan", "guidance_loss"]
