"""Solving a child's plan: the constant change from the own baseline that reaches the
goal on the goal day, found for chunks of children at once, and the runs it reads."""

from __future__ import annotations

import dataclasses

import numpy as np
from numpy.typing import NDArray

from .. import _runtime as engine
from .. import growth
from .._balance import root
from .._models import BRIDGE_DAYS, INTAKE_SOURCES, ChildRun, Daily
from .._progress import Progress
from .._result import Result, Selection
from ._guidance import windows

Array = NDArray[np.float64]

# The residual SD of the FAO/WHO/UNU 2004 equations of children's total energy
# expenditure (Torun 2005, Public Health Nutr 8(7A):968-993): 0.518 MJ/day for boys and
# 0.650 MJ/day for girls, kcal/day. What the model says a child eats now is off by as much.
INTAKE_SD = {"male": 124.0, "female": 155.0}
# The standard normal's 95th centile: the 5-95 % range is the intake within 1.645 SD.
Z95 = 1.6448536269514722

# Bytes per child and time point of a chunk solved together: its baseline's targets and
# path, the intake run, the trial intakes and the plan's daily path.
_BYTES_PER_POINT = 96
# Days of the new baseline worked out to give its first day's intake: as many as a
# month, so that its first target is the one a longer run has.
_AHEAD = 30.0
# Days the baseline is worked out beyond the latest goal day, so that up to the goal day
# it is the baseline of any longer run: its targets are joined week by week, and the step
# at a reference's join is spread from half a bridge before it.
BEYOND = 7.0 + BRIDGE_DAYS


def intake_sd(sex: Array) -> Array:
    """The SD (kcal/day) of what a child of `sex` (0 male, 1 female) eats against what
    the model says."""
    sd: Array = INTAKE_SD["male"] + (INTAKE_SD["female"] - INTAKE_SD["male"]) * sex
    return sd


def _given_everyone(n: int) -> NDArray[np.int8]:
    return np.full(n, INTAKE_SOURCES.index("given"), dtype=np.int8)


def eating(run: ChildRun, eaten: Array, days: float) -> ChildRun:
    """`run` to `days` with everybody eating `eaten` (one row per day, one column per
    child) at every stage of each day's step, as on their own baseline."""
    return dataclasses.replace(run, source=_given_everyone(run.n), intake=Daily(eaten.T),
                               intake_change=None, per_step=True, days=float(days))


def holding(run: ChildRun, path: Result, at: NDArray[np.intp], day: int,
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
    """What `_solve_chunk` finds for a chunk of children, one value each."""

    change: Array
    baseline: Array
    least: Array
    then: Array
    kept: Array
    window: Array
    fat_free_mass_change: Array
    centile_range: Array


def _solve_chunk(run: ChildRun, part: NDArray[np.intp], goal: Array, steps: NDArray[np.intp],
           guess: Array) -> _Solved:
    """For the children at `part`: the change that reaches `goal` (kg) at `steps`, their
    baseline on day 0 and on the goal day, their lowest intake under the plan, the intake
    that keeps their centile from the goal day on, the plan's fastest loss in a window,
    the change of fat-free mass, and the goal day's centile with the intake 1.645 SD
    lower and higher. The plan is run as `ChildPlan.simulate` runs it."""
    children = run.take(part)
    base = dataclasses.replace(children, days=int(steps.max()) + BEYOND).intake_rows()

    def run_with(change: Array, i: NDArray[np.intp], names: list[str],
                 shift: Array | None = None, daily: bool = False) -> Result:
        upto = int(steps[i].max())
        eaten = base[:upto + 1, i] + change
        if shift is not None:
            # As `ChildPlan.simulate` shifts it: nobody eats less than nothing.
            eaten = np.maximum(base[:upto + 1, i] + (change + shift), 0.0)
        days = "all" if daily else np.unique(steps[i]).astype(np.float64).tolist()
        return eating(children.take(i), eaten, upto).run(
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
    window = windows(out.series["Body_Weight"], steps)
    lean = reached["Fat_Free_Mass"] - run.fat_free_mass[part]
    then = np.empty(len(part))
    for day in np.unique(steps):
        at = np.flatnonzero(steps == day)
        state = dataclasses.replace(
            run.take(part[at]), age=reached["Age"][at], fat_free_mass=reached["Fat_Free_Mass"][at],
            fat_mass=reached["Fat_Mass"][at], days=_AHEAD, intake_change=None)
        then[at] = state.intake_rows()[0]
    # The goal day's centile when the child needs more or less than the model says.
    sd = Z95 * intake_sd(run.sex[part])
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


def solve(run: ChildRun, goal: Array, steps: NDArray[np.intp], guess: Array,
          progress: bool | None) -> tuple[dict[str, Array], Array]:
    """What `_solve_chunk` finds for every child of `run`, by name, and the goal day's
    centile range: the children solved in chunks that fit in memory, in the order of their
    goal days."""
    n = run.n
    solved = {name: np.empty(n) for name in ("change", "baseline", "least", "then", "kept",
                                             "window", "fat_free_mass_change")}
    spread = np.empty((n, 2))
    order = np.argsort(steps, kind="stable")
    size = engine.chunk_rows(_BYTES_PER_POINT * (int(steps.max()) + 1 + int(BEYOND)))
    parts = [order[k:k + size] for k in range(0, n, size)]
    with Progress(progress, n, len(parts), "child plan") as bar:
        for part in parts:
            got = _solve_chunk(run, part, goal[part], steps[part], guess[part])
            for name, values in solved.items():
                values[part] = getattr(got, name)
            spread[part] = got.centile_range
            bar.update(len(part))
    return solved, spread
