"""The adult and child models, the child reference curves and energy trajectories.

Every public function checks its arguments, turns them into the kernel's positional
arrays and returns a `Result`. The prepared runs (`AdultRun`, `ChildRun`) are plain values
that the population runner slices into chunks of individuals, so one call and a chunked
run go through the same code.
"""

import dataclasses
import math
from collections.abc import Mapping, Sequence
from typing import Any, ClassVar, NamedTuple, Self

import numpy as np
import numpy.typing as npt

import _qel_cpp

from . import checks as check
from . import engine, growth
from .typing import ArrayTest, FloatArray, Numbers, OverTime, Sex
from .result import Result, Selection
from .series import GROWTH_SERIES, SERIES, series_of


class Logistic(NamedTuple):
    """Coefficients of a generalised logistic curve of energy intake over age.

    At age t (years) the intake is ``a + (k - a) / (c + q * exp(-b * t)) ** (1 / nu)``
    kcal/day: `a` is the lower level, `k` the upper one, `b` the rate and `nu` the shape.

    Examples
    --------
    >>> curve = qel.Logistic(k=2700, q=1, a=1400, b=0.3, nu=1, c=1)
    >>> r = qel.child(age=10, sex="female", fat_free_mass=27, fat_mass=7, intake=curve, days=365)
    >>> r.body_weight[0, [0, -1]].round(2)
    array([34.  , 52.51])
    """

    k: float
    q: float
    a: float
    b: float
    nu: float
    c: float


@dataclasses.dataclass(frozen=True)
class Daily:
    """An input that may change over time: one row per individual or one for everybody,
    and one column per day from day 0 or one column for the whole run."""

    values: FloatArray

    def take(self, index: Any) -> "Daily":
        return self if len(self.values) == 1 else Daily(self.values[index])

    def rows(self, steps: int, dt: float, n: int) -> FloatArray:
        """The kernel's layout: one row per step 0 ... `steps`, one column per individual."""
        v = self.values
        if v.shape[1] == 1:
            return np.broadcast_to(v[:, 0], (steps + 1, n))
        # Step k covers [k dt, (k + 1) dt) and takes the value of the day it starts on; the
        # guard keeps a product k * dt that rounds just below a whole day on that day.
        day = np.floor(np.arange(steps + 1) * dt + 1e-9)
        day = np.minimum(day, v.shape[1] - 1).astype(np.intp)
        return np.broadcast_to(v[:, day].T, (steps + 1, n))


def trajectory_times(name: str, days: object, first_day_zero: bool = False) -> FloatArray:
    d = check.numeric_array(name, days, "a sequence of days")
    if d.ndim != 1 or len(d) == 0:
        raise ValueError(f"{name} must be a non-empty 1-D sequence of days, got {check.show(days)}")
    check.check_values(name, d, "a day of at least 0", lambda x: (x >= 0) & (x < 2**31 - 1),
                       "at point")
    gaps = np.diff(d)
    if (gaps < 1).any():
        i = int(np.flatnonzero(gaps < 1)[0])
        raise ValueError(f"{name} must increase by at least one day from point to point, "
                         f"got {check.show(d[i].item())} then {check.show(d[i + 1].item())}")
    if first_day_zero and d[0] != 0:
        raise ValueError(f"{name} must start at day 0, got {check.show(d[0].item())} as the "
                         "first day")
    if len(d) == 1 and d[0] >= 1:
        raise ValueError(f"{name} with a single point must place it on day 0, got "
                         f"{check.show(d[0].item())}")
    return d


def energy_trajectory(days: Sequence[float] | npt.NDArray[Any],
                      values: Sequence[float] | Sequence[Sequence[float]] | npt.NDArray[Any],
                      method: str = "Linear") -> FloatArray:
    """Values given on a few days, interpolated to one value per whole day.

    Parameters
    ----------
    days : sequence of float
        The days of the given values, increasing by at least one day.
    values : sequence of float, or 2-D array
        One value per day in `days` for one individual, or one row per individual.
    method : str
        "Linear", "Exponential", "Logarithmic", "Stepwise_L" (hold the left value) or
        "Stepwise_R" (take the right value).

    Returns
    -------
    ndarray
        Values for days 0 up to the last whole day in `days`: 1-D for one individual given
        as a 1-D sequence, else one row per individual.

    Examples
    --------
    Intake from 2400 kcal/day down to 2000 on day 30 and up to 2200 on day 90:

    >>> e = qel.energy_trajectory([0, 30, 90], [2400, 2000, 2200], method="Logarithmic")
    >>> e.shape
    (91,)
    >>> e[[0, 15, 30, 60, 90]].round(1)
    array([2400. , 2219.9, 2000. , 2105. , 2200. ])

    Two individuals, one row each:

    >>> qel.energy_trajectory([0, 10], [[2000, 2500], [2600, 2100]])[:, [0, 5, 10]]
    array([[2000., 2250., 2500.],
           [2600., 2350., 2100.]])
    """
    method = check.method(method, "method")
    times = trajectory_times("days", days)
    v = check.numeric_array("values", values)
    if v.ndim not in (1, 2) or v.shape[-1] != len(times):
        raise ValueError(f"values must have one value per day in days ({len(times)}), or one "
                         f"row of them per individual, got an array of shape {v.shape}")
    check.check_values("values", v, "finite", lambda x: True)
    out = _qel_cpp.energy_builder(np.atleast_2d(v), times, method)
    return out[0] if v.ndim == 1 else out


def _points(name: str, points: Mapping[Any, Any], n: int, n_days: int,
            interpolation: str) -> FloatArray:
    """{day: value} points, interpolated per day and held at the last value afterwards."""
    for day in points:
        check.scalar(f"{name} day", day, "a day of at least 0", lambda x: x >= 0)
    items = sorted(points.items(), key=lambda item: float(item[0]))
    times = trajectory_times(f"{name} days", [float(d) for d, _ in items], first_day_zero=True)
    width, rows = check.broadcast({
        f"{name} at day {d:g}": check.per_individual(f"{name} at day {d:g}", v,
                                                     "a finite number", lambda x: True)
        for d, v in items})
    if width not in (1, n):
        raise ValueError(f"{name} points have {width} values per day but there are {n} "
                         "individuals; give one value for everybody or one per individual")
    daily = _qel_cpp.energy_builder(np.stack(list(rows.values()), axis=1), times, interpolation)
    if daily.shape[1] >= n_days:
        return daily[:, :n_days]
    return np.concatenate([daily, np.repeat(daily[:, -1:], n_days - daily.shape[1], 1)], 1)


def _daily(name: str, value: object, n: int, days: float, interpolation: str, expected: str,
           ok: ArrayTest) -> Daily:
    """A constant, one value per day, a matrix of individuals by days, or {day: value}."""
    n_days = math.floor(days) + 1
    if isinstance(value, dict):
        if not value:
            raise ValueError(f"{name} points must hold at least one {{day: value}} entry")
        daily = _points(name, value, n, n_days, interpolation)
    else:
        daily = check.numeric_array(
            name, value, "a number, one value per day, or {day: value} points")
        if daily.ndim == 1 and len(daily) != n_days:
            raise ValueError(
                f"{name} given as one value per day needs {n_days} values (days 0 to "
                f"{n_days - 1}), got {len(daily)}; for one constant per individual give a "
                "column, for example [[-250], [-500]]")
        if daily.ndim > 2:
            raise ValueError(f"{name} must have one row per individual and one column per "
                             f"day, got an array of shape {daily.shape}")
        daily = daily.reshape(1, -1) if daily.ndim < 2 else daily
        if daily.shape[0] not in (1, n):
            raise ValueError(f"{name} has {daily.shape[0]} rows but there are {n} "
                             "individuals; give one row for everybody or one per individual")
        if daily.shape[1] not in (1, n_days):
            raise ValueError(f"{name} has {daily.shape[1]} columns; give one per day "
                             f"({n_days}, days 0 to {n_days - 1}) or one for the whole run")
    check.check_values(name, daily, expected, ok)
    return Daily(daily)


@dataclasses.dataclass(frozen=True)
class _Run:
    """The slicing of a prepared run that chunked runs use."""

    def take(self, index: Any) -> Self:
        """The same run for the individuals at `index` only."""
        changes: dict[str, Any] = {}
        for f in dataclasses.fields(self):
            v = getattr(self, f.name)
            if isinstance(v, Daily):
                changes[f.name] = v.take(index)
            elif isinstance(v, np.ndarray):
                changes[f.name] = v[index]
        return dataclasses.replace(self, **changes)

    def chunk(self, index: Any) -> tuple[Self, bool]:
        """The run for one chunk, and whether its first row is a stand-in to drop."""
        return self.take(index), False


@dataclasses.dataclass(frozen=True)
class AdultRun(_Run):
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
        """The kernel's result, or with a `Selection`, the kept part of it from the engine
        (with `codes`, BMI categories as their positions in CATEGORIES, as uint8)."""
        n, steps, dt = self.n, self.steps, self.dt
        args = (self.weight, self.height, self.age, self.sex,
                self.intake_change.rows(steps, dt, n), self.sodium_change.rows(steps, dt, n),
                self.pal, self.baseline_carb_fraction, self.carb_fraction, dt)
        tail: tuple[Any, ...]
        if self.baseline_intake is None and self.baseline_fat is None:
            entry, tail = "adult_baseline", (self.days, False)
        elif self.baseline_fat is None:
            entry, tail = "adult_ei", (self.baseline_intake, self.days, False, True)
        elif self.baseline_intake is None:
            entry, tail = "adult_ei", (self.baseline_fat, self.days, False, False)
        else:
            entry, tail = "adult_ei_fat", (self.baseline_intake, self.baseline_fat, self.days,
                                           False)
        if self.activity_change is not None:
            # Only the engine reads an activity change; it keeps everything when asked to.
            act = self.activity_change.rows(steps, dt, n)
            return engine.integrate("adult", entry, (*args, *tail), steps, dt,
                                selection or Selection("adult"), (act,), codes=codes)
        if selection is not None:
            return engine.integrate("adult", entry, (*args, *tail), steps, dt, selection, codes=codes)
        return Result.from_kernel(getattr(_qel_cpp, entry)(*args, *tail), "adult")


@dataclasses.dataclass(frozen=True)
class ChildRun(_Run):
    age: FloatArray
    sex: FloatArray
    fat_free_mass: FloatArray
    fat_mass: FloatArray
    intake: Daily | Logistic | None
    days: float
    dt: float
    height_z: FloatArray
    reference: str = "cdc"

    model: ClassVar[str] = "child"

    @property
    def n(self) -> int:
        return len(self.age)

    @property
    def steps(self) -> int:
        return math.floor(self.span / self.dt)

    @property
    def span(self) -> float:
        # The kernel takes the number of stored days and integrates over that less one;
        # this is the span it then sees, rounded as it rounds it.
        return (self.days + 1.0) - 1.0

    def chunk(self, index: Any) -> tuple[Self, bool]:
        # With an intake matrix the kernel picks the row for everybody from the first
        # child's age, and the rounding of that age decides a row at some stage ends. A
        # chunk led by a child of another start age could pick other rows than one call
        # on everybody, so such a chunk is led by the population's first child, whose row
        # is dropped afterwards.
        index = np.asarray(index)
        if isinstance(self.intake, Logistic) or self.age[index[0]] == self.age[0]:
            return self.take(index), False
        return self.take(np.concatenate([[0], index])), True

    def bytes_per_individual(self, selection: Selection) -> int:
        """Memory one individual of a chunk takes, for sizing chunks."""
        matrices = (self.intake is None or (isinstance(self.intake, Daily)
                                            and self.intake.values.shape[0] > 1
                                            and self.intake.values.shape[1] > 1))
        return engine.bytes_per_individual("child", self.steps, self.dt, selection,
                                             int(matrices))

    def run(self, selection: Selection | None = None, codes: bool = False) -> Result:
        """The kernel's result, or with a `Selection`, the kept part of it from the engine
        (`codes` is for the adult model's BMI categories; children have none)."""
        body = (self.age, self.sex, self.fat_free_mass, self.fat_mass)
        args: tuple[Any, ...]
        if isinstance(self.intake, Logistic):
            entry, args = "child_richardson", (*body, *self.intake, self.days + 1.0, self.dt,
                                               False)
        else:
            if self.intake is None:
                ei = _qel_cpp.intake_reference(*body, self.span, self.dt).T
            else:
                ei = self.intake.rows(self.steps, self.dt, self.n)
            entry, args = "child_classic", (*body, ei, self.days + 1.0, self.dt, False)
        if selection is None:
            return self._grown(Result.from_kernel(getattr(_qel_cpp, entry)(*args), "child"))
        wanted = selection.series or series_of("child")
        grown = [s for s in wanted if s in GROWTH_SERIES]
        # Height and what follows from it are computed from age and weight after the run.
        kernel = [s for s in wanted if s not in GROWTH_SERIES]
        needs = [s for s in SERIES["child"]
                 if s in kernel or (grown and s in ("Age", "Body_Weight"))]
        out = engine.integrate("child", entry, args, self.steps, self.dt,
                           Selection("child", needs, selection.keep_days))
        if grown:
            out = self._grown(out)
        return Result("child", out.time, {s: out.series[s] for s in wanted})

    def _grown(self, result: Result) -> Result:
        """`result` with the growth series, for children who keep their height z-score."""
        more = growth.child_series(result.series["Age"], result.series["Body_Weight"],
                                   self.sex, self.height_z, self.reference)
        return Result("child", result.time, {**result.series, **more}, result.individuals,
                      result.ids)


def _positive(unit: str) -> tuple[str, ArrayTest]:
    return f"more than 0 {unit}", lambda x: x > 0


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
    share: tuple[str, ArrayTest] = ("a share from 0 to 1", lambda x: (x >= 0) & (x <= 1))
    body = {
        "weight": check.per_individual("weight", weight, *_positive("kg")),
        "height": check.per_individual("height", height, "in metres, above 0 and at most 3 "
                                       "(not centimetres)", lambda x: (x > 0) & (x <= 3)),
        "age": check.per_individual("age", age, "an age of at least 0 years", lambda x: x >= 0),
        "sex": check.sex(sex),
        "pal": check.per_individual("pal", pal, "a physical activity level from 1 to 5",
                                    lambda x: (x >= 1) & (x <= 5)),
        "carb_fraction": check.per_individual("carb_fraction", carb_fraction, *share),
    }
    body["baseline_carb_fraction"] = check.per_individual(
        "baseline_carb_fraction",
        carb_fraction if baseline_carb_fraction is None else baseline_carb_fraction,
        "a share above 0 and at most 1", lambda x: (x > 0) & (x <= 1))
    if baseline_intake is not None:
        body["baseline_intake"] = check.per_individual("baseline_intake", baseline_intake,
                                                       *_positive("kcal/day"))
    if baseline_fat is not None:
        body["baseline_fat"] = check.per_individual("baseline_fat", baseline_fat,
                                                    *_positive("kg"))
    n, body = check.broadcast(body)
    if baseline_fat is not None:
        over = body["baseline_fat"] >= body["weight"]
        if over.any():
            i = int(np.flatnonzero(over)[0])
            raise ValueError(f"baseline_fat must be less than weight ({body['weight'][i]} kg), "
                             f"got {body['baseline_fat'][i]} kg for individual {i}")
    optional: dict[str, FloatArray | None] = {"baseline_intake": None, "baseline_fat": None}
    finite: tuple[str, ArrayTest] = ("a finite number", lambda x: True)
    return AdultRun(
        **{**optional, **body}, days=days, dt=dt,  # type: ignore[arg-type]
        intake_change=_daily("intake_change", intake_change, n, days, interpolation, *finite),
        sodium_change=_daily("sodium_change", sodium_change, n, days, interpolation, *finite),
        activity_change=activity_daily(activity_change, n, days, interpolation))


def activity_daily(value: object, n: int, days: float, interpolation: str) -> Daily | None:
    """A checked activity change, or None where it is 0 for everybody on every day."""
    daily = _daily("activity_change", value, n, days, interpolation,
                   "a relative change of at least -1 (0.2 is 20 % more activity)",
                   lambda x: x >= -1)
    return None if not daily.values.any() else daily


def prepare_child(*, age: Numbers, sex: Sex, fat_free_mass: Numbers, fat_mass: Numbers,
                  days: float = 365, dt: float = 1.0,
                  intake: OverTime | Logistic | str | None = None,
                  interpolation: str = "Linear", height: Numbers | None = None,
                  reference: str = "cdc") -> ChildRun:
    """Check the arguments of `child` and return the prepared run."""
    days, dt = check.run_length(days, dt)
    interpolation = check.method(interpolation)
    given_body = {
        "age": check.per_individual("age", age, "an age from 0 to 18 years",
                                    lambda x: (x >= 0) & (x <= 18)),
        "sex": check.sex(sex),
        "fat_free_mass": check.per_individual("fat_free_mass", fat_free_mass,
                                              *_positive("kg")),
        "fat_mass": check.per_individual("fat_mass", fat_mass, *_positive("kg")),
    }
    if height is not None:
        given_body["height"] = check.per_individual(
            "height", height, "in metres, above 0 and at most 3 (not centimetres)",
            lambda x: (x > 0) & (x <= 3))
    reference = growth.check_reference(reference)
    n, body = check.broadcast(given_body)
    # Without a height, a child is at the reference's median height for age and sex.
    height_z = (np.zeros(n) if height is None else
                growth.z_score("height", body.pop("height"), body["age"], body["sex"],
                               reference))
    if isinstance(intake, str) and intake.lower() == "reference":
        intake = None
    given: Daily | Logistic | None = None
    if isinstance(intake, Logistic):
        for field, value in intake._asdict().items():
            check.scalar(f"intake.{field}", value, "a finite number", lambda x: True)
        if intake.nu == 0:
            raise ValueError("intake.nu must not be 0, got 0")
        given = Logistic(*map(float, intake))
    elif intake is not None:
        given = _daily("intake", intake, n, days, interpolation,
                       "an intake of at least 0 kcal/day", lambda x: x >= 0)
    return ChildRun(**body, intake=given, days=days, dt=dt, height_z=height_z,
                    reference=reference)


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


def child(*, age: Numbers, sex: Sex, fat_free_mass: Numbers, fat_mass: Numbers,
          days: float = 365, dt: float = 1.0, intake: OverTime | Logistic | str | None = None,
          interpolation: str = "Linear", height: Numbers | None = None,
          reference: str = "cdc") -> Result:
    """Simulate the growth of children.

    Numbers are in the units stated below (kg, m, years, days, kcal/day): the Python API
    converts no units; only the command line takes 60lb or 4ft7in.

    Besides the model's series (age, masses, body weight), the result holds "Height" (m),
    "Body_Mass_Index" (kg/m²), "BMI_Z" and "BMI_Centile" against the growth reference,
    and "Weight_Status". Each child keeps the height-for-age z-score they start with
    (the usual assumption of growth projections), so their height follows the reference
    at that z-score. Weight status uses the population-monitoring cut-offs (see
    `qel.growth.weight_status`): "Underweight" below the 5th centile, "Healthy weight"
    to below the 85th, "Overweight" to below the 95th, "Obesity" at or above the 95th,
    "Severe obesity" at or above 120 % of the 95th-centile BMI (CDC) or the 99.6th
    centile (UK-WHO), and "Unknown" where the reference has no value. Ages the
    reference does not cover (below 2 years for the CDC body mass index, above 20
    years) give NaN, with a `qel.growth.ReferenceAgeWarning`.

    Parameters
    ----------
    age : float or sequence
        Age at the start, years (0 to 18).
    sex : str, float or sequence
        "male" or "female", or the code 0 (male) or 1 (female).
    fat_free_mass, fat_mass : float or sequence
        Masses at the start, kg.
    days : float
        Length of the run in days; the result runs from day 0 to the last whole step
        within `days`.
    dt : float
        Integration step, days.
    intake : None, "reference", float, sequence, 2-D array, dict or Logistic
        Energy intake, kcal/day: the reference intake for each child's age and sex (the
        default); a constant, per-day values or ``{day: value}`` points in the forms that
        `adult` takes for `intake_change`; or the coefficients of a logistic curve of age.
    interpolation : str
        How intake points are joined, as for `adult`.
    height : float or sequence, optional
        Height at the start, m; the reference median height for age and sex if not given.
    reference : str
        Growth reference: "cdc" (CDC 2000, the default; its tables come with qel) or
        "uk-who" (UK90 and WHO 2006, as the UK uses them; from the `rcpchgrowth` package,
        installed with ``pip install "qel[uk-who]"``).

    Notes
    -----
    With intake given per day, the model reads the intake of every child at the step
    that the first child's age gives, so a child's result can depend, at the level of
    rounding, on which child comes first. `population` keeps the first child of the whole
    population at the head of every chunk, so chunked runs match one call.

    Examples
    --------
    A girl of 10 eating the reference intake for her age for a year:

    >>> r = qel.child(age=10, sex="female", fat_free_mass=27, fat_mass=7, days=365)
    >>> r.body_weight[0, [0, -1]].round(2), r.body_mass_index[0, [0, -1]].round(2)
    (array([34.  , 36.85]), array([17.86, 17.78]))
    >>> str(r.weight_status[0, -1])
    'Healthy weight'
    >>> r.keys()
    ['Time', 'Age', 'Fat_Free_Mass', 'Fat_Mass', 'Body_Weight', 'Height', 'Body_Mass_Index',
     'BMI_Z', 'BMI_Centile', 'Weight_Status']

    A girl of 8, 1.28 m tall, eating 1,900 kcal/day for two years:

    >>> r = qel.child(age=8, sex="female", fat_free_mass=20, fat_mass=6, height=1.28,
    ...               days=730, intake=1900)
    >>> r.bmi_centile[0, [0, -1]].round(1), r.weight_status[0, [0, -1]]
    (array([51.3, 72.4]), array(['Healthy weight', 'Healthy weight'], dtype='<U14'))
    """
    return prepare_child(age=age, sex=sex, fat_free_mass=fat_free_mass, fat_mass=fat_mass,
                         days=days, dt=dt, intake=intake, interpolation=interpolation,
                         height=height, reference=reference).run()


def mass_reference(*, age: Numbers, sex: Sex) -> dict[str, FloatArray]:
    """Reference fat-free mass and fat mass (kg) of children by age (years) and sex.

    Returns a dict with the keys "Fat_Free_Mass" and "Fat_Mass", each an array with one
    value per child.

    Examples
    --------
    >>> ref = qel.mass_reference(age=[6, 12], sex="male")
    >>> ref["Fat_Free_Mass"], ref["Fat_Mass"]
    (array([17.9, 33.2]), array([2.8, 6.7]))
    """
    n, body = check.broadcast({
        "age": check.per_individual("age", age, "an age of at least 0 years", lambda x: x >= 0),
        "sex": check.sex(sex)})
    out = _qel_cpp.mass_reference(body["age"], body["sex"])
    return {"Fat_Free_Mass": out["FFM"], "Fat_Mass": out["FM"]}


def intake_reference(*, age: Numbers, sex: Sex, days: float = 365,
                     dt: float = 1.0) -> FloatArray:
    """Reference energy intake (kcal/day) of children as they age over a run.

    Returns an array with one row per child and one column per step from day 0 to the
    last whole step within `days`.

    Examples
    --------
    >>> intake = qel.intake_reference(age=6, sex="female", days=365)
    >>> intake.shape
    (1, 366)
    >>> intake[:, [0, 365]].round(1)
    array([[1426.4, 1514.4]])
    """
    days, dt = check.run_length(days, dt)
    n, body = check.broadcast({
        "age": check.per_individual("age", age, "an age of at least 0 years", lambda x: x >= 0),
        "sex": check.sex(sex)})
    # The reference intake depends on age and sex alone; the masses are placeholders.
    zeros = np.zeros(n)
    return _qel_cpp.intake_reference(body["age"], body["sex"], zeros, zeros, days, dt)


__all__ = ["Logistic", "adult", "child", "mass_reference", "intake_reference",
           "energy_trajectory"]
