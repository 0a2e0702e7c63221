"""`ChildPlan`: each child's plan, run, drawn and said in words."""

from __future__ import annotations

import dataclasses
import math
import textwrap
from typing import TYPE_CHECKING, Any

import numpy as np
from numpy.typing import NDArray

from .. import checks as check
from .. import growth
from ..display import table
from .._models import ChildRun
from .._per_individual import PerIndividual, kcal, named, who
from .._result import Result, Selection
from ..typing import Numbers
from ._solve import BEYOND, eating, holding, intake_sd

if TYPE_CHECKING:
    from matplotlib.figure import Figure

Array = NDArray[np.float64]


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
        rows = dataclasses.replace(run, days=max(last + BEYOND, total)).intake_rows()
        plan = rows + change
        if (shift != 0).any():
            plan = np.maximum(rows + (change + shift), 0.0)
        # The state on each goal day, from which the new baseline starts.
        path = eating(run, plan, last).run(
            Selection("child", ["Age", "Fat_Free_Mass", "Fat_Mass"]))
        eaten = plan.copy()
        own = (change == 0) & (shift == 0)
        for day in np.unique(goal):
            at = np.flatnonzero((goal == day) & ~own)
            if day >= total or len(at) == 0:
                continue
            eaten[day:total + 1, at] = holding(run.take(at), path, at, int(day),
                                                float(total - day))
        result = eating(run, eaten[:total + 1], total).run()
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
                    f"{intake_sd(self._inputs['sex'][i : i + 1])[0]:.0f} kcal/day), they reach "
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
