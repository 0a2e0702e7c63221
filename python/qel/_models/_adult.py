"""The adult model's run: its checked arguments (`prepare_adult`), the prepared run
(`AdultRun`) and one call (`adult`)."""

import dataclasses
import math
from typing import ClassVar

import numpy as np

from .. import checks as check
from .. import _runtime as engine
from .. import parameters
from ..typing import FloatArray, Numbers, OverTime, Sex
from .._result import Result, Selection
from ._inputs import Daily, RunSlicing, daily_input


@dataclasses.dataclass(frozen=True)
class AdultRun(RunSlicing):
    weight: FloatArray
    height: FloatArray
    age: FloatArray
    sex: FloatArray
    pal: FloatArray
    carb_fraction: FloatArray
    baseline_carb_fraction: FloatArray
    baseline_intake: FloatArray | None
    baseline_fat: FloatArray | None
    intake_change: Daily
    sodium_change: Daily
    days: float
    dt: float
    # None when nobody's activity changes, which runs as the kernel's own entries do.
    activity_change: Daily | None = None

    model: ClassVar[str] = "adult"

    @property
    def n(self) -> int:
        return len(self.weight)

    @property
    def steps(self) -> int:
        return math.ceil(self.days / self.dt)

    def bytes_per_individual(self, selection: Selection) -> int:
        """Memory one individual of a chunk takes, for sizing chunks."""
        matrices = sum(d.values.shape[0] > 1 and d.values.shape[1] > 1
                       for d in (self.intake_change, self.sodium_change))
        # An activity change goes to the engine as a full matrix, whatever its form.
        matrices += self.activity_change is not None
        return engine.bytes_per_individual("adult", self.steps, self.dt, selection, matrices)

    def run(self, selection: Selection | None = None, codes: bool = False) -> Result:
        """The model's result, whole or the part a `Selection` keeps (with `codes`, BMI
        categories as their positions in CATEGORIES, as uint8), from the engine: equal to
        the kernel's to the bit."""
        n, steps, dt = self.n, self.steps, self.dt
        act = None if self.activity_change is None else self.activity_change.rows(steps, dt, n)
        args = (self.weight, self.height, self.age, self.sex,
                self.intake_change.rows(steps, dt, n), self.sodium_change.rows(steps, dt, n),
                self.pal, self.baseline_carb_fraction, self.carb_fraction, dt,
                self.baseline_intake, self.baseline_fat, self.days)
        return engine.integrate("adult", "adult", args, steps, dt,
                                selection or Selection("adult"), (act,), codes=codes)




def prepare_adult(*, weight: Numbers, height: Numbers, age: Numbers, sex: Sex,
                  days: float = 365, dt: float = 1.0, intake_change: OverTime = 0.0,
                  sodium_change: OverTime = 0.0, interpolation: str = "Linear",
                  pal: Numbers = 1.5, carb_fraction: Numbers = 0.5,
                  baseline_carb_fraction: Numbers | None = None,
                  baseline_intake: Numbers | None = None,
                  baseline_fat: Numbers | None = None,
                  activity_change: OverTime = 0.0) -> AdultRun:
    """Check the arguments of `adult` and return the prepared run."""
    days, dt = check.run_length(days, dt)
    interpolation = check.method(interpolation)
    given = dict(weight=weight, height=height, age=age, sex=sex, pal=pal,
                 carb_fraction=carb_fraction, baseline_carb_fraction=carb_fraction
                 if baseline_carb_fraction is None else baseline_carb_fraction,
                 baseline_intake=baseline_intake, baseline_fat=baseline_fat)
    body = {a.name: a.checked(given[a.name]) for a in parameters.ADULT
            if a.kind == "individual" and given[a.name] is not None}
    n, body = check.broadcast(body)
    if baseline_fat is not None:
        over = body["baseline_fat"] >= body["weight"]
        if over.any():
            i = int(np.flatnonzero(over)[0])
            raise ValueError(f"baseline_fat must be less than weight ({body['weight'][i]} kg), "
                             f"got {body['baseline_fat'][i]} kg for individual {i}")
    optional: dict[str, FloatArray | None] = {"baseline_intake": None, "baseline_fat": None}
    return AdultRun(
        **{**optional, **body}, days=days, dt=dt,  # type: ignore[arg-type]
        intake_change=daily_input(parameters.argument("adult", "intake_change"), intake_change, n,
                             days, interpolation),
        sodium_change=daily_input(parameters.argument("adult", "sodium_change"), sodium_change, n,
                             days, interpolation),
        activity_change=activity_daily(activity_change, n, days, interpolation))


def activity_daily(value: object, n: int, days: float, interpolation: str) -> Daily | None:
    """A checked activity change, or None where it is 0 for everybody on every day."""
    daily = daily_input(parameters.argument("adult", "activity_change"), value, n, days, interpolation)
    return None if not daily.values.any() else daily


def adult(*, weight: Numbers, height: Numbers, age: Numbers, sex: Sex, days: float = 365,
          dt: float = 1.0, intake_change: OverTime = 0.0, sodium_change: OverTime = 0.0,
          interpolation: str = "Linear", pal: Numbers = 1.5, carb_fraction: Numbers = 0.5,
          baseline_carb_fraction: Numbers | None = None, baseline_intake: Numbers | None = None,
          baseline_fat: Numbers | None = None, activity_change: OverTime = 0.0) -> Result:
    """Simulate the body weight of adults.

    Every per-individual argument is a number for everybody or a sequence with one value
    per individual. Numbers are in the units stated below (kg, m, years, days, kcal/day):
    the Python API converts no units; only the command line takes 210lb or 5ft9in.

    Parameters
    ----------
    weight : float or sequence
        Body weight at the start, kg.
    height : float or sequence
        Height, m.
    age : float or sequence
        Age at the start, years.
    sex : str, float or sequence
        "male" or "female", or the code 0 (male) or 1 (female).
    days : float
        Length of the run in days; the result runs from day 0 to day `days`.
    dt : float
        Integration step, days.
    intake_change : float, sequence, 2-D array or dict
        Change of energy intake against the baseline, kcal/day: a constant; one value per
        day from day 0 to day `days` (the same for everybody); a 2-D array with one row per
        individual and one column per day (a single column holds one constant per
        individual); or ``{day: value}`` points, interpolated by `interpolation` from day 0
        and held at the last value after the last point (a value may be a sequence with
        one entry per individual).
    sodium_change : float, sequence, 2-D array or dict
        Change of sodium intake, mg/day, in the forms of `intake_change`.
    interpolation : str
        How points are joined: "Linear", "Exponential", "Logarithmic", "Stepwise_L" or
        "Stepwise_R".
    pal : float or sequence
        Physical activity level, total over resting expenditure.
    carb_fraction : float or sequence
        Share of carbohydrate in the diet during the run.
    baseline_carb_fraction : float or sequence, optional
        Share of carbohydrate in the diet before the run; `carb_fraction` if not given.
    baseline_intake : float or sequence, optional
        Energy intake before the run, kcal/day; computed from resting expenditure and `pal`
        if not given.
    baseline_fat : float or sequence, optional
        Fat mass at the start, kg; estimated from body mass index, age and sex if not given.
    activity_change : float, sequence, 2-D array or dict
        Relative change of the energy spent on physical activity, in the forms of
        `intake_change`: 0.2 is 20 % more activity, -0.1 10 % less, -1 none at all. It
        scales the activity term of expenditure (the part that grows with body weight),
        not resting expenditure or the thermic effect of food.

    Returns
    -------
    Result
        Series of one row per individual and one column per time point.

    Examples
    --------
    >>> r = qel.adult(weight=80, height=1.8, age=40, sex="male", days=730, intake_change=-250)
    >>> round(float(r.body_weight[0, -1]), 2)  # kg on day 730
    70.8
    """
    return prepare_adult(
        weight=weight, height=height, age=age, sex=sex, days=days, dt=dt,
        intake_change=intake_change, sodium_change=sodium_change, interpolation=interpolation,
        pal=pal, carb_fraction=carb_fraction, baseline_carb_fraction=baseline_carb_fraction,
        baseline_intake=baseline_intake, baseline_fat=baseline_fat,
        activity_change=activity_change).run()
