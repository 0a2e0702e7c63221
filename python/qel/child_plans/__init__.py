"""Plans for children: how much more or less than their own baseline each child eats to
reach a BMI centile on a goal day, and what then keeps them on it.

A child's own baseline is the intake that keeps the BMI z-score it starts with
(`qel.child` with ``intake="maintenance"``). A plan adds one constant change to it up to
the goal day. Body weight on that day grows with the change, so each change is one
monotone equation per child, solved for everybody at once by the bracketing root finder
the adult plans use; every iteration runs the child model to the goal day for the
children not yet solved. A plan is then judged by the Expert Committee's staged weight
goals for the child's age and centile, over every 4 weeks of it (see `guidance_loss`).
"""

from __future__ import annotations

import dataclasses
import math
import textwrap
from typing import TYPE_CHECKING, Any

import numpy as np
from numpy.typing import NDArray

from .. import checks as check
from .. import engine, growth
from ..balance import root
from ..display import table
from ..models import (BRIDGE_DAYS, CHILD_AGE, INTAKE_SOURCES, ChildRun, Daily, age_warnings,
                     prepare_child, refuse_infants)
from ..per_individual import PerIndividual, kcal, named, who
from ..plans import reasons
from ..progress import Progress
from ..result import Result, Selection
from ..typing import Numbers, Sex

if TYPE_CHECKING:
    from matplotlib.figure import Figure

Array = NDArray[np.float64]

# The Expert Committee's weight goals are said in pounds (Barlow & the Expert Committee
# 2007, Pediatrics 120 Suppl 4:S164-S192), kg per week: 1 lb a month and 2 lb a week.
POUND = 0.45359237
SLOW_LOSS = POUND / (365.25 / 12 / 7)
FAST_LOSS = 2 * POUND
# The stages of weight goals, by the fastest loss each allows (see `guidance_loss`).
MAINTENANCE = "maintenance"
MONTHLY = "1 lb a month"
WEEKLY = "2 lb a week"
# Below this a diet is a very-low-energy diet, which children follow only under close
# medical supervision (Hampl et al. 2023, Pediatrics 151:e2022060640), kcal/day.
MIN_INTAKE = 800.0
# The length of the windows whose weight loss a stage limits, days: the month of "1 lb a
# month", in whole weeks.
WINDOW = 28
# Loss below this is the model's round-off, not a loss, kg.
ROUND_OFF = 1e-6
# The residual SD of the FAO/WHO/UNU 2004 equations of children's total energy
# expenditure (Torun 2005, Public Health Nutr 8(7A):968-993): 0.518 MJ/day for boys and
# 0.650 MJ/day for girls, kcal/day. What the model says a child eats now is off by as much.
INTAKE_SD = {"male": 124.0, "female": 155.0}
# The standard normal's 95th centile: the 5-95 % range is the intake within 1.645 SD.
Z95 = 1.6448536269514722

# Reasons a plan is not feasible, as `ChildPlan.reason` spells them.
BELOW_MINIMUM = "intake below min_intake"
TOO_FAST = "weight loss faster than max_loss"
UNREACHABLE = "goal not reachable"
UNDERWEIGHT = "goal centile is underweight"
NO_LOSS = "weight loss where the guidance asks for weight maintenance"
GOAL_UP = "goal above the current centile, in overweight or obesity"
FAT_FREE_LOST = "fat-free mass lost (growth reversed)"

# Bytes per child and time point of a chunk solved together: its baseline's targets and
# path, the intake run, the trial intakes and the plan's daily path.
_BYTES_PER_POINT = 96
# Days of the new baseline worked out to give its first day's intake: as many as a
# month, so that its first target is the one a longer run has.
_AHEAD = 30.0
# Days the baseline is worked out beyond the latest goal day, so that up to the goal day
# it is the baseline of any longer run: its targets are joined week by week, and the step
# at a reference's join is spread from half a bridge before it.
_BEYOND = 7.0 + BRIDGE_DAYS


def _stages(age: Array, bmi_z: Array) -> tuple[Array, NDArray[np.str_]]:
    """The fastest weight loss (kg/week) and the name of the stage of each child, by age
    and BMI z-score; the centiles are compared as z-scores, so that a child exactly on a
    cut-off is where the table puts them."""
    obese = bmi_z >= growth.z_for_centile(95.0)
    severe = bmi_z >= growth.z_for_centile(99.0)
    young, school, teen = age < 6.0, (age >= 6.0) & (age < 12.0), age >= 12.0
    monthly = obese & (young | (school & ~severe))
    weekly = obese & ((school & severe) | teen)
    limit: Array = np.select([monthly, weekly], [SLOW_LOSS, FAST_LOSS], 0.0)
    name = np.select([monthly, weekly], [MONTHLY, WEEKLY], MAINTENANCE).astype(np.str_)
    return limit, name


def guidance_loss(age: Numbers, centile: Numbers) -> Array:
    """The fastest weight loss (kg per week) the Expert Committee's staged weight goals
    allow, by age (years) and BMI centile; 0 where they ask for weight maintenance.

    The weight goals by age and BMI centile (Barlow & the Expert Committee 2007,
    Pediatrics 120 Suppl 4:S164-S192; Spear et al. 2007, Pediatrics 120 Suppl
    4:S254-S288; the staged approach kept by Hampl et al. 2023, Pediatrics
    151:e2022060640):

    ============  ==================  =================================================
    Age           BMI centile         Weight goal
    ============  ==================  =================================================
    any           below the 85th      weight maintenance (0)
    2 to 5        85th to 94th        weight maintenance (0)
    2 to 5        95th and above      weight maintenance; a loss, if any, of at most
                                      1 lb (0.4536 kg) a month
    6 to 11       85th to 94th        weight maintenance (0)
    6 to 11       95th to 98th        at most 1 lb a month
    6 to 11       99th and above      at most 2 lb (0.907 kg) a week
    12 and older  85th to 94th        weight maintenance (0)
    12 and older  95th and above      at most 2 lb a week
    ============  ==================  =================================================

    Ages 6 and 12 belong to the older band. Centiles on a cut-off belong to the higher
    one; they are compared as z-scores, not as rounded centiles. Under weight maintenance
    a plan may not end below the weight it starts from; on the way, a dip is held to the
    slowest loss the Committee tolerates during maintenance, 1 lb a month (a cut from day
    0 makes a growing child lose a little before the slower growth shows).

    Examples
    --------
    >>> qel.child_plans.guidance_loss([4, 9, 9, 14, 14], [97, 97, 99.5, 90, 95]).round(3)
    array([0.104, 0.104, 0.907, 0.   , 0.907])
    """
    a, c = np.broadcast_arrays(np.asarray(age, dtype=np.float64),
                               np.asarray(centile, dtype=np.float64))
    return _stages(a, growth.z_for_centile(c))[0]


def _windows(weight: Array, steps: NDArray[np.intp]) -> Array:
    """The fastest weight loss (kg/week) of each child over any `WINDOW` days from day 0
    to its goal day `steps`, with one row of daily `weight` per child; a plan shorter
    than a window is one window."""
    out = np.empty(len(steps))
    for k, s in enumerate(steps):
        if s >= WINDOW:
            out[k] = (weight[k, :s - WINDOW + 1] - weight[k, WINDOW:s + 1]).max() / (WINDOW / 7)
        else:
            out[k] = (weight[k, 0] - weight[k, s]) / (s / 7)
    return out


def _intake_sd(sex: Array) -> Array:
    """The SD (kcal/day) of what a child of `sex` (0 male, 1 female) eats against what
    the model says."""
    sd: Array = INTAKE_SD["male"] + (INTAKE_SD["female"] - INTAKE_SD["male"]) * sex
    return sd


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
        gain), and the most it may be in any 4 weeks: the stage's (see `guidance_loss`)
        unless given.
    max_window_loss : ndarray
        The plan's fastest weight loss over any 28 days from day 0 to the goal day, kg
        per week (negative where the child gains in every 28 days); over the whole plan
        where it is shorter. NaN where the goal is not reachable.
    stage : ndarray of str
        The Expert Committee's weight goal for the child's age and centile now:
        "maintenance", "1 lb a month" or "2 lb a week" (see `guidance_loss`).
    fat_free_mass_change : ndarray
        Fat-free mass on the goal day minus fat-free mass now, kg; NaN where the goal is
        not reachable.
    centile_range : ndarray, shape (n, 2)
        The 5th and 95th centiles of the BMI centile reached on the goal day when what
        the child eats now is uncertain: the plan run with its intake 1.645 SD lower and
        higher (`simulate` with `intake_shift`), the SD being the residual SD of the
        FAO/WHO/UNU 2004 equations of children's energy expenditure, 124 kcal/day for
        boys and 155 for girls (Torun 2005, Public Health Nutr 8(7A):968-993). NaN where
        the goal is not reachable.
    feasible : ndarray of bool
        False where the plan needs weight loss faster than its stage allows (or than
        `max_loss`) in any 28 days or on average, an intake below `min_intake` on any day,
        cannot reach the goal, aims at an underweight centile, aims above the child's
        centile at or above the 85th, or (under 12 years) ends with less fat-free mass
        than the child has now.
    reason : ndarray of str
        Why a plan is not feasible ("" where it is): any of "weight loss faster than
        max_loss", "weight loss where the guidance asks for weight maintenance", "intake
        below min_intake", "goal not reachable", "goal centile is underweight", "goal
        above the current centile, in overweight or obesity", "fat-free mass lost (growth
        reversed)", separated by "; ".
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
    max_window_loss: Array
    stage: NDArray[np.str_]
    fat_free_mass_change: Array
    centile_range: Array
    feasible: NDArray[np.bool_]
    reason: NDArray[np.str_]
    min_intake: float
    reference: str
    # The checked inputs of the children's own baseline, to run the plan.
    _inputs: dict[str, Any]
    ids: NDArray[Any] | None = None

    def simulate(self, days: float | None = None, intake_shift: Numbers = 0.0) -> Result:
        """Run the plan: the baseline plus `intake_change` up to `goal_day`, then the new
        baseline that keeps the centile reached.

        Every day's intake is eaten at every stage of its step, as on the child's own
        baseline (`qel.child` with ``intake="maintenance"``); a child whose plan changes
        nothing (no change, or a goal not reachable, and no `intake_shift`) stays on that
        baseline to the end, to the bit.

        Parameters
        ----------
        days : float, optional
            Length of the run; by default one year after the latest goal day. Where the
            goal is not reachable, the child stays on its baseline.
        intake_shift : float or sequence
            Kcal/day added to what each child eats up to its goal day (never below 0): a
            child who needs more than the model says eats, in effect, less. The plan's
            `centile_range` is the goal day's centile at -1.645 and +1.645 SD.

        Returns
        -------
        Result
            The child model's series for everybody, as `qel.child` returns them;
            "Energy_Intake" is what each child eats.
        """
        last = int(self.goal_day.max())
        end = last + 365.0 if days is None else check.run_length(days, 1.0)[0]
        shift = check.per_individual("intake_shift", intake_shift,
                                     "a finite change of intake in kcal/day", np.isfinite)
        if len(shift) not in (1, self.n_individuals):
            raise ValueError(f"intake_shift must be one number or one per child "
                             f"({self.n_individuals}), got {len(shift)} values")
        total = math.floor(end)
        change = np.where(np.isfinite(self.intake_change), self.intake_change, 0.0)
        goal = self.goal_day.astype(np.intp)
        run = ChildRun(**self._inputs)
        rows = dataclasses.replace(run, days=max(last + _BEYOND, total)).intake_rows()
        plan = rows + change
        if (shift != 0).any():
            plan = np.maximum(rows + (change + shift), 0.0)
        # The state on each goal day, from which the new baseline starts.
        path = _eating(run, plan, last).run(
            Selection("child", ["Age", "Fat_Free_Mass", "Fat_Mass"]))
        eaten = plan.copy()
        own = (change == 0) & (shift == 0)
        for day in np.unique(goal):
            at = np.flatnonzero((goal == day) & ~own)
            if day >= total or len(at) == 0:
                continue
            eaten[day:total + 1, at] = _holding(run.take(at), path, at, int(day),
                                                float(total - day))
        result = _eating(run, eaten[:total + 1], total).run()
        result.ids = self.ids
        return result

    def plot(self, individuals: Any = None) -> Figure:
        """The BMI of `simulate()` over age on the reference's centile curves, with each
        goal marked; `individuals` picks children by position (all by default)."""
        shown = self if individuals is None else named(self, individuals)
        result = shown.simulate()
        sex = shown._inputs["sex"]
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
                "max_window_loss": self.max_window_loss, "stage": self.stage,
                "fat_free_mass_change": self.fat_free_mass_change,
                "centile_low": self.centile_range[:, 0], "centile_high": self.centile_range[:, 1],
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
            what = ("what keeps them where they are" if abs(round(change, -1)) < 5 else
                    f"about {_tens(abs(change))} kcal/day {more} than what keeps them where "
                    "they are")
            then = self.maintenance_intake[i] - self.baseline_intake[i]
            later = ("about what they eat now" if abs(round(then, -1)) < 5 else
                     f"about {_tens(abs(then))} kcal/day {'more' if then > 0 else 'less'} "
                     "than now")
            low, high = self.centile_range[i]
            lean = self.fat_free_mass_change[i]
            fastest = self.max_window_loss[i]
            text = (f"to be on the {goal:.1f}th BMI centile (now the {now:.1f}th) on day "
                    f"{day:g}, weighing {self.goal_weight[i]:.1f} kg (now "
                    f"{self.weight[i]:.1f} kg), eat {what}: about "
                    f"{_tens(self.intake[i])} kcal/day on day 0 instead of about "
                    f"{_tens(self.baseline_intake[i])}, the model's estimate of what they eat "
                    f"now. As that estimate is uncertain (SD "
                    f"{_intake_sd(self._inputs['sex'][i : i + 1])[0]:.0f} kcal/day), they reach "
                    f"the {low:.1f}th to the {high:.1f}th centile (5-95 %). Fat-free mass "
                    f"{'gained' if lean >= 0 else 'lost'}: {abs(lean):.2f} kg; fastest 4 "
                    f"weeks: {'a loss' if fastest > 0 else 'a gain'} of {abs(fastest):.2f} "
                    f"kg/week (stage: {self.stage[i]}). Then eat {later}, and more as they "
                    "grow, to stay on that centile.")
        if not self.feasible[i]:
            text += f" Not feasible: {self.reason[i]}."
        return textwrap.fill(f"{who(self.ids, i)}: {text}", 88)

    def summary(self, max_rows: int = 10) -> str:
        """Each child's goal, what they eat against what they eat now, the range of
        centiles reached, and whether the plan is feasible and why not, as a table and
        (for up to three children) in words. Intakes are rounded to 10 kcal/day."""
        n = self.n_individuals
        rows = []
        for i in range(min(n, max_rows)):
            low, high = self.centile_range[i]
            rows.append([who(self.ids, i).split(" ", 1)[1], f"{self.age[i]:g}",
                         self.weight[i], growth.centile(self.bmi_z[i : i + 1])[0],
                         self.goal_centile[i], f"{self.goal_day[i]:g}", self.goal_weight[i],
                         _signed_tens(self.intake_change[i]),
                         _signed_tens(self.maintenance_intake[i] - self.baseline_intake[i]),
                         f"{low:.1f}-{high:.1f}" if math.isfinite(low) else "nan",
                         self.weekly_loss[i], self.max_window_loss[i],
                         self.fat_free_mass_change[i], self.stage[i],
                         "yes" if self.feasible[i] else f"no: {self.reason[i]}"])
        lines = [f"Child plan: {n} child{'ren' if n != 1 else ''}, {int(self.feasible.sum())} "
                 f"feasible (weight loss within the stage or max_loss in every 4 weeks, "
                 f"intake at least {kcal(self.min_intake)} kcal/day every day)",
                 f"BMI centiles of {growth.REFERENCE_LABELS[self.reference]}",
                 "Intakes in kcal/day, to the nearest 10, as changes from what the child eats "
                 "now (the model's estimate): up to the goal day, and then",
                 "Range: the goal day's centile, 5-95 %, as what the child eats now is "
                 "uncertain; weights in kg, losses in kg/week (average, fastest 4 weeks), "
                 "fat-free mass change in kg", "",
                 str(table(["Individual", "Age", "Weight", "Centile", "Goal", "Goal day",
                            "Goal weight", "Change", "Then", "Range", "Loss", "Fastest",
                            "Fat-free", "Stage", "Feasible"], rows))]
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


def _tens(x: float) -> str:
    """Kcal/day as they can be said: to the nearest 10."""
    return kcal(round(x, -1)) if math.isfinite(x) else "nan"


def _signed_tens(x: float) -> str:
    """A change of kcal/day to the nearest 10, with its sign."""
    if not math.isfinite(x):
        return "nan"
    r = round(x, -1)
    return "0" if r == 0 else f"{r:+,.0f}"


def _given_everyone(n: int) -> NDArray[np.int8]:
    return np.full(n, INTAKE_SOURCES.index("given"), dtype=np.int8)


def _eating(run: ChildRun, eaten: Array, days: float) -> ChildRun:
    """`run` to `days` with everybody eating `eaten` (one row per day, one column per
    child) at every stage of each day's step, as on their own baseline."""
    return dataclasses.replace(run, source=_given_everyone(run.n), intake=Daily(eaten.T),
                               intake_change=None, per_step=True, days=float(days))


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


@dataclasses.dataclass
class _Solved:
    """What `_solve` finds for a chunk of children, one value each."""

    change: Array
    baseline: Array
    least: Array
    then: Array
    kept: Array
    window: Array
    fat_free_mass_change: Array
    centile_range: Array


def _solve(run: ChildRun, part: NDArray[np.intp], goal: Array, steps: NDArray[np.intp],
           guess: Array) -> _Solved:
    """For the children at `part`: the change that reaches `goal` (kg) at `steps`, their
    baseline on day 0 and on the goal day, their lowest intake under the plan, the intake
    that keeps their centile from the goal day on, the plan's fastest loss in a window,
    the change of fat-free mass, and the goal day's centile with the intake 1.645 SD
    lower and higher. The plan is run as `ChildPlan.simulate` runs it."""
    children = run.take(part)
    base = dataclasses.replace(children, days=int(steps.max()) + _BEYOND).intake_rows()

    def run_with(change: Array, i: NDArray[np.intp], names: list[str],
                 shift: Array | None = None, daily: bool = False) -> Result:
        upto = int(steps[i].max())
        eaten = base[:upto + 1, i] + change
        if shift is not None:
            # As `ChildPlan.simulate` shifts it: nobody eats less than nothing.
            eaten = np.maximum(base[:upto + 1, i] + (change + shift), 0.0)
        days = "all" if daily else np.unique(steps[i]).astype(np.float64).tolist()
        return _eating(children.take(i), eaten, upto).run(
            Selection("child", names, keep_days=days))

    def on_goal_day(out: Result, i: NDArray[np.intp], name: str) -> Array:
        """Series `name` of the children `i`, run in that order, on their goal days."""
        return out.series[name][np.arange(len(i)), np.searchsorted(out.time, steps[i])]

    def gap(change: Array, i: NDArray[np.intp]) -> Array:
        return on_goal_day(run_with(change, i, ["Body_Weight"]), i, "Body_Weight") - goal[i]

    # Eating nothing is the least a plan can ask for, on any day before the goal day.
    lowest = -np.array([base[:s, k].min() for k, s in enumerate(steps)])
    change = root(gap, guess, 0.5 * np.abs(guess) + 50.0, lowest)[0]
    everyone = np.arange(len(part))
    planned_ones = np.isfinite(change)
    # Only the children with a plan are run on: eating nothing more or less.
    planned = np.where(planned_ones, change, 0.0)
    out = run_with(planned, everyone, ["Age", "Fat_Free_Mass", "Fat_Mass", "Body_Weight"],
                   daily=True)
    reached = {name: on_goal_day(out, everyone, name)
               for name in ("Age", "Fat_Free_Mass", "Fat_Mass")}
    window = _windows(out.series["Body_Weight"], steps)
    lean = reached["Fat_Free_Mass"] - run.fat_free_mass[part]
    then = np.empty(len(part))
    for day in np.unique(steps):
        at = np.flatnonzero(steps == day)
        state = dataclasses.replace(
            run.take(part[at]), age=reached["Age"][at], fat_free_mass=reached["Fat_Free_Mass"][at],
            fat_mass=reached["Fat_Mass"][at], days=_AHEAD, intake_change=None)
        then[at] = state.intake_rows()[0]
    # The goal day's centile when the child needs more or less than the model says.
    sd = Z95 * _intake_sd(run.sex[part])
    ends = []
    for shift in (-sd, sd):
        shifted = run_with(planned, everyone, ["Age", "Body_Weight"], shift=shift)
        age, weight = (on_goal_day(shifted, everyone, name)[:, None]
                       for name in ("Age", "Body_Weight"))
        ends.append(growth.child_series(age, weight, run.sex[part], run.height_z[part],
                                        run.reference)["BMI_Centile"][:, 0])
    spread = np.column_stack(ends).astype(np.float64)
    missing = ~planned_ones
    window[missing], lean[missing], spread[missing] = np.nan, np.nan, np.nan
    kept = base[steps, np.arange(len(part))]
    return _Solved(change, base[0], -lowest + planned, then, kept, window, lean, spread)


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
        As in `child`: years (2 to 18, with either reference), "male" or
        "female" (or 0 and 1), kg and m (the reference median for age and sex if not
        given). The weight is split into fat and fat-free mass as `child` splits it.
    goal_centile, goal_bmi_z : float or sequence
        The goal: a BMI centile (0 to 100) or z-score, against `reference`. Give one.
    goal_day : float or sequence
        The day to reach it on, a whole number of days of at least 1.
    reference : str
        Growth reference: "cdc" (the default) or "uk-who".
    max_loss : float or sequence, optional
        The fastest weight loss a plan may ask for in any 28 days and on average, kg per
        week; by default that of the Expert Committee's stage for the child's age and
        centile today (see `guidance_loss`: none for weight maintenance, 1 lb a month,
        or 2 lb a week; Barlow & the Expert Committee 2007, Pediatrics 120 Suppl
        4:S164-S192).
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
        `goal_centile` and `goal_bmi_z`, or a child below 2 years, for whom the model
        was not built (with either reference); the message names the argument and what
        it got.

    Warns
    -----
    YoungChildWarning
        Once, for children from 2 to under 5 years: the model was calibrated and
        validated on children of 5 to 18 (Hall et al. 2013).

    Notes
    -----
    The change is constant in kcal/day, on top of a baseline that rises as the child
    grows. Body weight on the goal day grows with the change, so each change is a
    bracketed root, found for everybody at once; each iteration runs the model to the goal
    day for the children not yet solved. The steps run on a day each. Three more runs
    give the daily path the 28-day windows are read from, and the two ends of
    `centile_range`.

    Examples
    --------
    A boy of 9 on the 94th centile, to the 92nd in a year:

    >>> p = qel.child_plan(age=9, sex="male", weight=38, height=1.36, goal_centile=92,
    ...                    goal_day=365)
    >>> print(p.summary())
    Child plan: 1 child, 1 feasible (weight loss within the stage or max_loss in every 4 weeks, intake at least 800 kcal/day every day)
    BMI centiles of CDC 2000 (BMI above the 95th centile by CDC's 2022 extended method)
    Intakes in kcal/day, to the nearest 10, as changes from what the child eats now (the model's estimate): up to the goal day, and then
    Range: the goal day's centile, 5-95 %, as what the child eats now is uncertain; weights in kg, losses in kg/week (average, fastest 4 weeks), fat-free mass change in kg
    <BLANKLINE>
    Individual  Age  Weight  Centile   Goal  Goal day  Goal weight  Change  Then  Range       Loss  Fastest  Fat-free  Stage        Feasible
    ----------  ---  ------  -------  -----  --------  -----------  ------  ----  ---------  -----  -------  --------  -----------  --------
             0    9   38.00    93.86  92.00       365        41.63     -70   +80  80.1-95.7  -0.07    -0.03      2.04  maintenance  yes
    <BLANKLINE>
    Individual 0: to be on the 92.0th BMI centile (now the 93.9th) on day 365, weighing 41.6
    kg (now 38.0 kg), eat about 70 kcal/day less than what keeps them where they are: about
    2,310 kcal/day on day 0 instead of about 2,380, the model's estimate of what they eat
    now. As that estimate is uncertain (SD 124 kcal/day), they reach the 80.1th to the
    95.7th centile (5-95 %). Fat-free mass gained: 2.04 kg; fastest 4 weeks: a gain of 0.03
    kg/week (stage: maintenance). Then eat about 80 kcal/day more than now, and more as they
    grow, to stay on that centile.

    He keeps gaining weight, more slowly than on his baseline, and his centile falls:

    >>> r = p.simulate()
    >>> r.bmi_centile[0, [0, 180, 365, 730]].round(1)
    array([93.9, 92.4, 92. , 92. ])

    To the 90th in a year, the cut of about 120 kcal/day makes him lose 85 g in the first
    four weeks, within the 1 lb a month weight maintenance tolerates, before he grows; to
    the 50th he would end the year lighter, which maintenance does not allow:

    >>> p = qel.child_plan(age=9, sex="male", weight=38, height=1.36,
    ...                    goal_centile=[90, 50], goal_day=365)
    >>> p.feasible, (4 * p.max_window_loss).round(3)
    (array([ True, False]), array([0.085, 1.472]))
    >>> print(p.reason[1])
    weight loss where the guidance asks for weight maintenance; fat-free mass lost (growth reversed)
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
    refuse_infants(check.per_individual("age", age, *CHILD_AGE),
                   growth.check_reference(reference), "child_plan",
                   "plan from 2 years, or see how an infant grows on the model's average "
                   'intake (qel.child with intake="reference")')
    run = prepare_child(age=age, sex=sex, weight=weight, height=height, days=0,
                        intake="maintenance", reference=reference)
    age_warnings(run.age)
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
    solved = {name: np.empty(n) for name in ("change", "baseline", "least", "then", "kept",
                                             "window", "fat_free_mass_change")}
    spread = np.empty((n, 2))
    order = np.argsort(steps, kind="stable")
    size = engine.chunk_rows(_BYTES_PER_POINT * (int(steps.max()) + 1 + int(_BEYOND)))
    parts = [order[k:k + size] for k in range(0, n, size)]
    with Progress(progress, n, len(parts), "child plan") as bar:
        for part in parts:
            got = _solve(run, part, goal[part], steps[part], guess[part])
            for name, values in solved.items():
                values[part] = getattr(got, name)
            spread[part] = got.centile_range
            bar.update(len(part))
    change, baseline, least, then = (solved[k] for k in ("change", "baseline", "least", "then"))
    # Where the goal is today's centile, the baseline is the plan.
    same = np.abs(goal_z - bmi_z) <= 1e-9
    change[same] = 0.0
    # A child whose plan changes nothing stays on their own baseline (see `simulate`).
    then = np.where(np.isfinite(change) & (change != 0), then, solved["kept"])
    loss = (weight - goal) / (day / 7.0)
    window = solved["window"]
    stage_limit, stage = _stages(run.age, bmi_z)
    limit = arrays["max_loss"] if max_loss is not None else stage_limit
    held = (limit == 0) if max_loss is None else np.zeros(n, dtype=bool)
    # Weight maintenance asks for no net loss by the goal day; a dip on the way is held to
    # the slowest loss the Committee tolerates when it occurs during maintenance (1 lb a
    # month, its row for 2-5 years at or above the 95th centile). A cut from day 0 makes
    # a growing child lose a little before the slower growth takes over.
    window_limit = np.where(held, SLOW_LOSS, limit)
    # A loss beyond the limit, in kg over the whole plan or a window, beyond round-off.
    too_fast = (((loss - limit) * (day / 7.0) > ROUND_OFF)
                | ((window - window_limit) * (np.minimum(day, WINDOW) / 7.0) > ROUND_OFF))
    # Underweight by the reference's own definition (see `growth.weight_status`), in z so
    # that a goal exactly on the cut-off is where the definition puts it.
    under = (goal_z < growth.z_for_centile(5.0) if reference == "cdc"
             else goal_z <= growth.z_for_centile(2.0))
    upward = (goal_z - bmi_z > 1e-9) & (goal_z >= growth.z_for_centile(85.0))
    lean = solved["fat_free_mass_change"]
    reason = reasons([
        (too_fast & ~held, TOO_FAST),
        (too_fast & held, NO_LOSS),
        (np.isfinite(change) & ((least < min_intake) | (then < min_intake)), BELOW_MINIMUM),
        (~np.isfinite(change), UNREACHABLE),
        (under, UNDERWEIGHT),
        (upward, GOAL_UP),
        ((run.age < 12.0) & (lean < 0.0), FAT_FREE_LOST)], n)
    intake = np.where(np.isfinite(change), baseline + change, np.nan)
    return ChildPlan(age=np.asarray(run.age, dtype=np.float64), weight=weight, height=height,
                     bmi_z=bmi_z, goal_bmi_z=goal_z, goal_centile=growth.centile(goal_z),
                     goal_day=day, goal_weight=goal, baseline_intake=baseline,
                     intake_change=change, intake=intake, maintenance_intake=then,
                     weekly_loss=loss, max_loss=np.broadcast_to(limit, (n,)).astype(np.float64),
                     max_window_loss=window, stage=stage, fat_free_mass_change=lean,
                     centile_range=spread, feasible=reason == "", reason=reason,
                     min_intake=min_intake, reference=reference, _inputs=run.inputs())


__all__ = ["ChildPlan", "child_plan", "guidance_loss"]
