"""The Expert Committee's staged weight goals for children, and how a plan is judged
against them: the stages and their fastest loss, the 4-week windows, and the reasons a
plan is not feasible."""

from __future__ import annotations

import numpy as np
from numpy.typing import NDArray

from .. import growth
from ..plans import reasons
from ..typing import FloatArray, Numbers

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

# Reasons a plan is not feasible, as `ChildPlan.reason` spells them.
BELOW_MINIMUM = "intake below min_intake"
TOO_FAST = "weight loss faster than max_loss"
UNREACHABLE = "goal not reachable"
UNDERWEIGHT = "goal centile is underweight"
NO_LOSS = "weight loss where the guidance asks for weight maintenance"
GOAL_UP = "goal above the current centile, in overweight or obesity"
FAT_FREE_LOST = "fat-free mass lost (growth reversed)"


def stages(age: Array, bmi_z: Array) -> tuple[Array, NDArray[np.str_]]:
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
    return stages(a, growth.z_for_centile(c))[0]


def windows(weight: Array, steps: NDArray[np.intp]) -> Array:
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


def judge(age: Array, bmi_z: Array, goal_z: Array, day: Array, loss: Array,
          max_loss: FloatArray | None, solved: dict[str, Array], min_intake: float,
          reference: str) -> tuple[Array, NDArray[np.str_], NDArray[np.str_]]:
    """Each plan's fastest loss allowed (kg/week), its stage, and why it is not feasible
    ("" where it is), from the children's `age`, BMI z-scores now and at the goal, goal
    `day`, average weekly `loss`, and what solving found (see `_solve.solve`)."""
    n = len(bmi_z)
    change, least, then = solved["change"], solved["least"], solved["then"]
    window = solved["window"]
    stage_limit, stage = stages(age, bmi_z)
    limit = max_loss if max_loss is not None else stage_limit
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
        ((age < 12.0) & (lean < 0.0), FAT_FREE_LOST)], n)
    return limit, stage, reason
