"""A child's own baseline: the weights that keep each child's starting BMI z-score (the
targets the engine's maintenance path follows), and the children it refuses."""

import math
from collections.abc import Mapping

import numpy as np
import numpy.typing as npt

from .. import checks as check
from .. import growth
from ..typing import FloatArray
from ._inputs import MAINTENANCE


# by straight lines: growth curves bend too little in a week for that to matter (a tenth
# of a gram), and a look-up per day would cost more than the run.
_TARGET_EVERY = 7.0
# Where a growth reference passes from one table to the next its centile curves may step;
# the maintenance path moves the child across over this many days centred on the join.
BRIDGE_DAYS = 30.0


def steady_targets(age: FloatArray, sex: FloatArray, weight: FloatArray,
                    height_z: FloatArray, steps: int, dt: float, reference: str) -> FloatArray:
    """The weight (kg) of each child at each of `steps` + 1 time points that keeps the BMI
    z-score it starts with: one row per time point, one column per child.

    Worked out every `_TARGET_EVERY` days and joined by straight lines. Where the
    reference passes from one table to the next (`growth.joins`), the step in weight is
    spread over `BRIDGE_DAYS` days centred on the join (from the start, if that is
    later), so that no single day has to make it.
    """
    # Ages to well within a day of the integrator's sums, which is all a target needs.
    years = np.arange(steps + 1) * (dt / 365.0)
    start_height = growth.value_for_z("height", height_z, age, sex, reference)
    bmi_z = growth.z_score("bmi", weight / (start_height * start_height), age, sex, reference)
    every = max(1, math.floor(_TARGET_EVERY / dt))
    # Knots on whole multiples of `every`, the last at or past the end, and every join
    # whose bridge starts by the end: a longer run of the same child then has the same
    # targets over the days they share.
    knots = np.arange(0, -(-steps // every) * every + 1, every)
    at_knots = age[:, None] + knots * (dt / 365.0)
    w = growth.steady_weight(bmi_z[:, None], height_z[:, None], at_knots, sex[:, None],
                             reference)
    bridges = []
    half = BRIDGE_DAYS / 2 / 365.0
    for join in growth.joins(reference):
        c = np.flatnonzero((age < join) & (age + years[-1] + half >= join))
        if len(c) == 0:
            continue
        after = growth.steady_weight(bmi_z[c], height_z[c], join, sex[c], reference)
        before = growth.steady_weight(bmi_z[c], height_z[c], np.nextafter(join, 0.0), sex[c],
                                      reference)
        # Without the step, the weight is continuous and joins well by straight lines.
        w[c] -= (after - before)[:, None] * (at_knots[c] >= join)
        bridges.append((join, c, after - before, np.maximum(join - half, age[c])))
    # Straight lines between the knots, in time-point index.
    point = np.arange(steps + 1)
    right = np.minimum(np.searchsorted(knots, point, side="right"), len(knots) - 1)
    left = np.maximum(right - 1, 0)
    span = knots[right] - knots[left]
    share = np.divide(point - knots[left], span, out=np.zeros(steps + 1), where=span > 0)
    by_knot = np.ascontiguousarray(w.T)
    target: FloatArray = by_knot[left]
    target += (by_knot[right] - target) * share[:, None]
    for join, c, rise, begin in bridges:
        ages = age[c] + years[:, None]
        ramp = np.clip((ages - begin) / ((join + half) - begin), 0.0, 1.0)
        target[:, c] += rise * ramp
    return target


def check_maintenance(body: Mapping[str, FloatArray], source: "npt.NDArray[np.int8]",
                       reference: str) -> None:
    """Refuse children whose BMI z-score at the start has no reference to keep."""
    held = source == MAINTENANCE
    if not held.any():
        return
    odd = held & (body["sex"] != 0.0) & (body["sex"] != 1.0)
    if odd.any():
        i = int(np.flatnonzero(odd)[0])
        raise ValueError(f'intake="maintenance" (the default) keeps a BMI centile, which '
                         f'needs sex male or female (0 or 1), got '
                         f'{check.show(body["sex"][i].item())} for individual {i}; give '
                         f'intake="reference" for a code between')
    refuse_infants(np.where(held, body["age"], np.inf), reference,
                   'intake="maintenance" (each child\'s own baseline, the default)',
                   'give intake="reference" (the intake of the model\'s average child) or '
                   "start the growth at 2 years")


def check_placeable(age: FloatArray, sex: FloatArray, weight: FloatArray,
                    height_z: FloatArray, source: "npt.NDArray[np.int8]",
                    reference: str) -> None:
    """Refuse children on their own baseline whose BMI at the start lies beyond every
    centile of the reference (a z-score that is not finite), as no weight can keep it."""
    held = np.flatnonzero(source == MAINTENANCE)
    if not len(held):
        return
    a, s = age[held], sex[held]
    height = growth.value_for_z("height", height_z[held], a, s, reference)
    bmi = weight[held] / (height * height)
    with np.errstate(all="ignore"):
        z = growth.z_score("bmi", bmi, a, s, reference)
    beyond = ~np.isfinite(z)
    if not beyond.any():
        return
    k = int(np.flatnonzero(beyond)[0])
    where = f" for individual {int(held[k])}" if age.size > 1 else ""
    raise ValueError(
        f'weight must give a BMI that the {reference.upper()} BMI-for-age reference places '
        f'on a centile, which intake="maintenance" (each child\'s own baseline, the '
        f"default) keeps; got a BMI of {float(bmi[k]):.1f} kg/m² at "
        f"{check.show(float(a[k]))} years{where}, beyond its last centile. Check the weight "
        'and height, or give intake="reference" or an intake in kcal/day')


def refuse_infants(age: FloatArray, reference: str, what: str, instead: str) -> None:
    """Refuse `what` for a child below 2 years, saying why and what to do `instead`.

    The child model was not built for infants: its reference body composition starts
    at 2 years (below, its tables repeat the step from 2 to 3 years), and so does CDC
    2000's BMI-for-age, whose centile a child's own baseline holds.
    """
    young = np.asarray(age) < 2
    if not young.any():
        return
    i = int(np.flatnonzero(young)[0])
    where = f" for individual {i}" if young.size > 1 else ""
    bmi = (", as does the CDC 2000 BMI-for-age reference, whose centile a child's own "
           "baseline holds" if reference == "cdc" else "")
    raise ValueError(
        f"{what} needs an age of at least 2 years, got {check.show(float(age[i]))}{where}: "
        f"the child model was not built for infants, its reference body "
        f"composition starts at 2 years{bmi}; {instead}")
