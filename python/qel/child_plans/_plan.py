"""`child_plan`: the arguments checked, the children solved in chunks, each plan judged."""

from __future__ import annotations

import numpy as np

from .. import checks as check
from .. import growth
from .._models import CHILD_AGE, age_warnings, prepare_child, refuse_infants
from ..typing import FloatArray, Numbers, Sex
from ._guidance import MIN_INTAKE, judge
from ._result import ChildPlan
from ._solve import solve


def _goals(goal_centile: Numbers | None, goal_bmi_z: Numbers | None, goal_day: Numbers,
           max_loss: Numbers | None) -> dict[str, FloatArray]:
    """The goal's arguments of `child_plan`, checked: "goal_day", "goal_centile" or
    "goal_bmi_z", and "max_loss" where it is given."""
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
    return arrays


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
    arrays = _goals(goal_centile, goal_bmi_z, goal_day, max_loss)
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
    solved, spread = solve(run, goal, steps, guess, progress)
    change, baseline = solved["change"], solved["baseline"]
    # Where the goal is today's centile, the baseline is the plan.
    same = np.abs(goal_z - bmi_z) <= 1e-9
    change[same] = 0.0
    # A child whose plan changes nothing stays on their own baseline (see `simulate`).
    then = solved["then"] = np.where(np.isfinite(change) & (change != 0), solved["then"],
                                     solved["kept"])
    loss = (weight - goal) / (day / 7.0)
    limit, stage, reason = judge(run.age, bmi_z, goal_z, day, loss, arrays.get("max_loss"),
                                 solved, min_intake, reference)
    intake = np.where(np.isfinite(change), baseline + change, np.nan)
    return ChildPlan(age=np.asarray(run.age, dtype=np.float64), weight=weight, height=height,
                     bmi_z=bmi_z, goal_bmi_z=goal_z, goal_centile=growth.centile(goal_z),
                     goal_day=day, goal_weight=goal, baseline_intake=baseline,
                     intake_change=change, intake=intake, maintenance_intake=then,
                     weekly_loss=loss, max_loss=np.broadcast_to(limit, (n,)).astype(np.float64),
                     max_window_loss=solved["window"], stage=stage,
                     fat_free_mass_change=solved["fat_free_mass_change"],
                     centile_range=spread, feasible=reason == "", reason=reason,
                     min_intake=min_intake, reference=reference, _inputs=run.inputs())
