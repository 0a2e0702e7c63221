"""The adult and child models, the child reference curves and energy trajectories.

Every public function checks its arguments, turns them into the kernel's positional
arrays and returns a `Result`. The prepared runs (`AdultRun`, `ChildRun`) are plain values
that the population runner slices into chunks of individuals, so one call and a chunked
run go through the same code.
"""

import dataclasses
import math
from collections.abc import Mapping, Sequence
from pathlib import Path
from typing import Any, ClassVar, NamedTuple, Self

import numpy as np
import numpy.typing as npt

from .. import checks as check
from .. import engine, growth, notices, parameters
from ..typing import ArrayTest, FloatArray, Numbers, OverTime, Sex
from ..result import Result, Selection
from ..series import GROWTH_SERIES, SERIES, series_of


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
    out: FloatArray = engine.extension().energy_builder(np.atleast_2d(v), times, method)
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
    daily: FloatArray = engine.extension().energy_builder(
        np.stack(list(rows.values()), axis=1), times, interpolation)
    if daily.shape[1] >= n_days:
        return daily[:, :n_days]
    return np.concatenate([daily, np.repeat(daily[:, -1:], n_days - daily.shape[1], 1)], 1)


def _daily(arg: parameters.Argument, value: object, n: int, days: float,
           interpolation: str) -> Daily:
    """A constant, one value per day, a matrix of individuals by days, or {day: value}."""
    name = arg.name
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
    check.check_values(name, daily, arg.expected, arg.ok)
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

    def inputs(self, *leave_out: str) -> dict[str, Any]:
        """The checked inputs but `leave_out`, as values (arrays with one entry or row per
        individual, `Daily` rows, numbers and words): what a result keeps to build a run
        of its individuals again, as ``type(run)(**inputs, ...)``."""
        return {f.name: getattr(self, f.name) for f in dataclasses.fields(self)
                if f.name not in leave_out}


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


# Where each child's intake comes from, by code: the `intake` given, the reference intake
# for age and sex, or the intake that keeps the child's BMI z-score.
INTAKE_SOURCES = ("given", "reference", "maintenance")
_GIVEN, _REFERENCE, _MAINTENANCE = range(3)
# Intake targets of the maintenance path are worked out every this many days and joined
# by straight lines: growth curves bend too little in a week for that to matter (a tenth
# of a gram), and a look-up per day would cost more than the run.
_TARGET_EVERY = 7.0
# Where a growth reference passes from one table to the next its centile curves may step;
# the maintenance path moves the child across over this many days centred on the join.
BRIDGE_DAYS = 30.0


class UnderTwoWarning(UserWarning):
    """Children start below 2 years, where the child model's reference body composition
    steps."""


class YoungChildWarning(UserWarning):
    """Children start from 2 to under 5 years, younger than the children the child model
    was calibrated and validated on (5 to 18 years; Hall et al. 2013)."""


class AgeTwentyWarning(UserWarning):
    """Children reach 20 years in the run, where the growth references end and weight
    status takes the adult cut-offs."""


_SEVERE_BEFORE_20 = {"cdc": "obesity class 2 and above (120 % of the 95th centile or a BMI "
                            "of 35)",
                     "uk-who": "the 99.6th centile"}


def age_twenty_warning(run: "ChildRun") -> None:
    """Warn once, at the caller's line, if any child of `run` reaches 20 years in it."""
    last = run.age + run.steps * run.dt / 365.0
    # The model adds dt / 365 to the age step by step, so a run that ends on the 20th
    # birthday may end a hair short of it: there the ages are added up as it does.
    near = np.flatnonzero(np.abs(last - growth.ADULT_AGE) < 1e-6)
    if near.size:
        exact, step = run.age[near], run.dt / 365.0
        for _ in range(run.steps):
            exact = exact + step
        last[near] = exact
    n = int(((run.age < growth.ADULT_AGE) & (last >= growth.ADULT_AGE)).sum())
    if n:
        notices.warn(
            f"{n} of {len(run.age)} children reach 20 years in this run, where the growth "
            "references end: from there height stays at the height reached at 20, "
            "Weight_Status takes the adult BMI cut-offs (WHO 2000), and \"Severe obesity\" "
            f"changes meaning from {_SEVERE_BEFORE_20[run.reference]} to a BMI of 40 "
            "(class 3), so shares of weight status step at the 20th birthday; "
            "Obesity_Class keeps one meaning across it", AgeTwentyWarning,
            skip_file_prefixes=(str(Path(__file__).parent.parent),))


# The child model's published calibration and validation start at 5 years: it was
# calibrated on Ellis et al.'s reference body composition of children of 5 to 18 years
# (Ann N Y Acad Sci 904:374-382, 2000), and its predictions were checked against
# children from 5 years on (Hall et al. 2013, Lancet Diabetes Endocrinol 1:97-105).
CALIBRATED_FROM = 5.0


def age_warnings(age: FloatArray) -> None:
    """Warn once each, at the caller's line, if any child starts below 2 years
    (`UnderTwoWarning`) or from 2 to under 5 years (`YoungChildWarning`)."""
    age = np.asarray(age)
    here = (str(Path(__file__).parent.parent),)
    if (age < 2).any():
        notices.warn(
            "the child model's reference body composition starts at 2 years: below 2 its "
            "tables repeat the step from 2 to 3 years, so at the second birthday the "
            "reference fat-free mass falls (from 12.10 to 10.13 kg for a boy, 11.49 to "
            "9.48 kg for a girl) and the reference intake by 83 to 84 kcal/day; results of "
            "children who start below 2 years show that step", UnderTwoWarning,
            skip_file_prefixes=here)
    young = (age >= 2) & (age < CALIBRATED_FROM)
    if young.any():
        count = int(young.sum())
        who = (f"the child who starts at {age[young][0]:g} years" if count == 1 else
               f"the {count} children who start from 2 to under {CALIBRATED_FROM:g} years")
        notices.warn(
            f"the child model was calibrated and validated on children of {CALIBRATED_FROM:g} "
            "to 18 years (Hall et al. 2013, Lancet Diabetes Endocrinol 1:97-105); for "
            f"{who} its results reach beyond that evidence, so read them as estimates",
            YoungChildWarning, skip_file_prefixes=here)


@dataclasses.dataclass(frozen=True)
class ChildRun(_Run):
    age: FloatArray
    sex: FloatArray
    fat_free_mass: FloatArray
    fat_mass: FloatArray
    # The intake of the children whose source is "given" (rows for the others are not
    # read); a logistic curve is everybody's.
    intake: Daily | Logistic | None
    days: float
    dt: float
    height_z: FloatArray
    reference: str = "cdc"
    cutoffs: str = "population"  # the weight-status cut-offs (`growth.CUTOFFS`)
    # Codes in INTAKE_SOURCES, one per child; None: everybody eats the reference intake.
    source: "npt.NDArray[np.int8] | None" = None
    # Added to whatever the intake is, kcal/day; None: no change.
    intake_change: Daily | None = None
    # Multiplies each child's intake before the change is added (uncertainty's adherence).
    intake_factor: FloatArray | None = None
    # Everybody eats each step's row of `intake_rows` at every stage of the step, as a
    # child on their own baseline does, instead of the rows the kernel's stages read: for
    # a path built from such a baseline (a child's plan).
    per_step: bool = False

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

    def _sources(self) -> "npt.NDArray[np.int8]":
        if self.source is None:
            return np.full(self.n, _REFERENCE, dtype=np.int8)
        return self.source

    def chunk(self, index: Any) -> tuple[Self, bool]:
        # With an intake matrix the kernel picks the row for everybody from the first
        # child's age, and the rounding of that age decides a row at some stage ends. A
        # chunk led by a child of another start age could pick other rows than one call
        # on everybody, so such a chunk is led by the population's first child, whose row
        # is dropped afterwards.
        index = np.asarray(index)
        if self.rows_free() or self.age[index[0]] == self.age[0]:
            return self.take(index), False
        return self.take(np.concatenate([[0], index])), True

    def rows_free(self) -> bool:
        """Whether the intake is a curve of age, read without the matrix's rows."""
        return isinstance(self.intake, Logistic) and self.intake_change is None

    def bytes_per_individual(self, selection: Selection) -> int:
        """Memory one individual of a chunk takes, for sizing chunks."""
        sources = self._sources()
        if self.per_step:
            # The intake given, laid out per step, and up to three rows a step eaten.
            matrices = 5
        elif (sources == _MAINTENANCE).any():
            # The targets and their interpolation, the path found, the rows read and those
            # eaten per step, and up to three rows a step that the engine eats.
            matrices = 8
        elif self.rows_free():
            matrices = 0
        else:
            # The intake run, and a change or given intake laid out per step.
            matrices = 1 + (self.intake_change is not None
                            and self.intake_change.values.shape[1] > 1)
        return engine.bytes_per_individual("child", self.steps, self.dt, selection,
                                           int(matrices))

    def intake_rows(self) -> FloatArray:
        """What the children eat: one row per time point, one column per child.

        Row k is the intake of the step that starts at time point k: for a child on their
        own baseline (or everybody, with `per_step`), eaten at every stage of that step; for
        the others, the row that the kernel's stages read from there, as for any given
        intake.
        """
        n, steps, dt = self.n, self.steps, self.dt
        body = (self.age, self.sex, self.fat_free_mass, self.fat_mass)
        sources = self._sources()
        base: FloatArray
        if isinstance(self.intake, Logistic):
            raise ValueError("intake_change cannot be added to a logistic intake curve; "
                             "change the curve's coefficients instead")
        if (sources == _REFERENCE).all():
            base = engine.extension().intake_reference(*body, self.span, dt).T
        elif (sources == _GIVEN).all():
            assert self.intake is not None
            base = self.intake.rows(steps, dt, n)
        else:
            base = np.empty((steps + 1, n))
            for code in np.unique(sources):
                at = np.flatnonzero(sources == code)
                if code == _GIVEN:
                    assert self.intake is not None
                    base[:, at] = self.intake.take(at).rows(steps, dt, len(at))
                elif code == _REFERENCE:
                    base[:, at] = engine.extension().intake_reference(
                        self.age[at], self.sex[at], self.fat_free_mass[at], self.fat_mass[at],
                        self.span, dt).T
                else:
                    base[:, at] = self._maintenance(at)
        if self.intake_factor is not None:
            base = base * self.intake_factor
        if self.intake_change is not None:
            base = base + self.intake_change.rows(steps, dt, n)
        return base

    def _maintenance(self, at: "npt.NDArray[np.intp]") -> FloatArray:
        """The intake path, one row per time point, of the children at `at` that keeps
        each one's starting BMI z-score (see `child`)."""
        age, sex = self.age[at], self.sex[at]
        ffm, fm, height_z = self.fat_free_mass[at], self.fat_mass[at], self.height_z[at]
        # Even a run of no step has an intake on its one day: that of a first step. The
        # engine counts its steps from `days` as the kernel does, and so does this.
        days = self.days + 1.0 + self.dt
        steps = math.floor((days - 1.0) / self.dt)
        target = _steady_targets(age, sex, ffm + fm, height_z, steps, self.dt, self.reference)
        each_step: FloatArray = engine.extension().child_maintenance(
            age, sex, ffm, fm, target, days, self.dt, engine.threads())
        return each_step[:self.steps + 1]

    def run(self, selection: Selection | None = None, codes: bool = False) -> Result:
        """The model's result, whole or the part a `Selection` keeps, from the engine
        (`codes` is for the adult model's BMI categories; children have none).

        Children on their own baseline (everybody, with `per_step`) eat each step's row of
        `intake_rows` at every stage of the step, as it was found; the others' rows are
        read as the kernel reads a given intake, so their results equal the kernel's to
        the bit.
        """
        body = (self.age, self.sex, self.fat_free_mass, self.fat_mass)
        args: tuple[Any, ...]
        extra: tuple[Any, ...] = ()
        ei: FloatArray | None = None
        if self.rows_free():
            assert isinstance(self.intake, Logistic)
            entry, args = "child_richardson", (*body, *self.intake, self.days + 1.0, self.dt,
                                               False)
        else:
            ei = self.intake_rows()
            held = (np.ones(self.n, dtype=bool) if self.per_step
                    else self._sources() == _MAINTENANCE)
            read = ei
            if held.any():
                read = (np.broadcast_to(0.0, ei.shape) if held.all()
                        else np.where(held, 0.0, ei))
                extra = (ei if held.all() else np.where(held, ei, 0.0),)
            entry, args = "child_classic", (*body, read, self.days + 1.0, self.dt, False)
        wanted = series_of("child") if selection is None or selection.series is None \
            else selection.series
        # Height and what follows from it are computed from age and weight after the run,
        # and the intake is what the kernel was given.
        derived = [s for s in wanted if s in GROWTH_SERIES or s == "Energy_Intake"]
        kernel = [s for s in wanted if s not in derived]
        needs = [s for s in SERIES["child"]
                 if s in kernel or (derived and s in ("Age", "Body_Weight"))]
        keep_days = "all" if selection is None else selection.keep_days
        out = engine.integrate("child", entry, args, self.steps, self.dt,
                               Selection("child", needs, keep_days), extra)
        cols = None if selection is None else selection.columns(
            engine.times(self.steps, self.dt))
        more: dict[str, npt.NDArray[Any]] = {}
        if "Energy_Intake" in derived:
            more["Energy_Intake"] = self._intake_series(ei, out.series["Age"], cols)
        if any(s in GROWTH_SERIES for s in derived):
            more.update(growth.child_series(out.series["Age"], out.series["Body_Weight"],
                                            self.sex, self.height_z, self.reference,
                                            self.cutoffs))
        series = {**out.series, **more}
        return Result("child", out.time, {s: series[s] for s in wanted})

    def _intake_series(self, ei: FloatArray | None, age: FloatArray,
                       cols: "npt.NDArray[np.intp] | None") -> FloatArray:
        """The intake at each kept time point: the row of the step that starts there, or
        the curve at that age."""
        if ei is None:
            k, q, a, b, nu, c = self.intake  # type: ignore[misc]
            curve: FloatArray = a + (k - a) / (c + q * np.exp(-b * age)) ** (1 / nu)
            return curve
        rows = ei if cols is None else ei[cols]
        return np.ascontiguousarray(rows.T, dtype=np.float64)


def _steady_targets(age: FloatArray, sex: FloatArray, weight: FloatArray,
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
        intake_change=_daily(parameters.argument("adult", "intake_change"), intake_change, n,
                             days, interpolation),
        sodium_change=_daily(parameters.argument("adult", "sodium_change"), sodium_change, n,
                             days, interpolation),
        activity_change=activity_daily(activity_change, n, days, interpolation))


def activity_daily(value: object, n: int, days: float, interpolation: str) -> Daily | None:
    """A checked activity change, or None where it is 0 for everybody on every day."""
    daily = _daily(parameters.argument("adult", "activity_change"), value, n, days, interpolation)
    return None if not daily.values.any() else daily


_SOURCE_WORDS = '"reference", "maintenance"'


def _source_code(name: str, word: str, where: str = "") -> int:
    code = word.strip().lower()
    if code not in INTAKE_SOURCES[1:]:
        raise ValueError(f'{name} must be {_SOURCE_WORDS}, kcal/day or a Logistic curve, got '
                         f"{check.show(word)}{where}")
    return INTAKE_SOURCES.index(code)


def _child_intake(intake: object, n: int, days: float,
                  interpolation: str) -> tuple[Daily | Logistic | None, "npt.NDArray[np.int8]"]:
    """The given intake, and where each child's intake comes from (INTAKE_SOURCES)."""
    if intake is None or isinstance(intake, str):
        return None, np.full(n, _source_code("intake", intake or "maintenance"), dtype=np.int8)
    if isinstance(intake, Logistic):
        for field, value in intake._asdict().items():
            check.scalar(f"intake.{field}", value, "a finite number", lambda x: True)
        if intake.nu == 0:
            raise ValueError("intake.nu must not be 0, got 0")
        return Logistic(*map(float, intake)), np.zeros(n, dtype=np.int8)
    cells = None if isinstance(intake, dict) else np.asarray(intake, dtype=object)
    if cells is None or not any(isinstance(c, str) for c in cells.reshape(-1)):
        given = _daily(_CHILD["intake"], intake, n, days, interpolation)
        return given, np.zeros(n, dtype=np.int8)
    # Words among the values, as a table's intake column may hold: one per individual.
    if cells.ndim > 2 or (cells.ndim == 2 and cells.shape[1] != 1):
        raise ValueError(f"intake with {_SOURCE_WORDS} among its values must give one value "
                         f"per individual, got an array of shape {cells.shape}")
    cells = cells.reshape(-1)
    if len(cells) not in (1, n):
        raise ValueError(f"intake has {len(cells)} values but there are {n} individuals; "
                         "give one value for everybody or one per individual")
    codes = np.zeros(len(cells), dtype=np.int8)
    values = np.zeros(len(cells))
    for i, cell in enumerate(cells.tolist()):
        where = f" for individual {i}" if len(cells) > 1 else ""
        try:
            values[i] = float(cell)
        except (TypeError, ValueError):
            if not isinstance(cell, str):
                raise ValueError(f"intake must be {_SOURCE_WORDS} or kcal/day, got "
                                 f"{check.show(cell)}{where}") from None
            codes[i] = _source_code("intake", cell, where)
    check.check_values("intake", values, _CHILD["intake"].expected, _CHILD["intake"].ok)
    return Daily(values.reshape(-1, 1)), np.broadcast_to(codes, (n,)).copy()


def _split_weight(weight: FloatArray, height: FloatArray, age: FloatArray,
                  sex: FloatArray) -> tuple[FloatArray, FloatArray]:
    """Fat-free and fat mass of children of `weight` and `height`, by `growth.body_fat`."""
    fat = weight * (growth.body_fat(weight / (height * height), age, sex) / 100.0)
    return weight - fat, fat


def _check_maintenance(body: Mapping[str, FloatArray], source: "npt.NDArray[np.int8]",
                       reference: str) -> None:
    """Refuse children whose BMI z-score at the start has no reference to keep."""
    held = source == _MAINTENANCE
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


_CHILD = {a.name: a for a in parameters.CHILD}
# The ages a child run may start at.
CHILD_AGE: tuple[str, ArrayTest] = (_CHILD["age"].expected, _CHILD["age"].ok)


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


def prepare_child(*, age: Numbers, sex: Sex, fat_free_mass: Numbers | None = None,
                  fat_mass: Numbers | None = None, weight: Numbers | None = None,
                  height: Numbers | None = None, days: float = 365, dt: float = 1.0,
                  intake: OverTime | Logistic | str = "maintenance",
                  intake_change: OverTime = 0.0, interpolation: str = "Linear",
                  reference: str = "cdc", cutoffs: str = "population") -> ChildRun:
    """Check the arguments of `child` and return the prepared run."""
    days, dt = check.run_length(days, dt)
    interpolation = check.method(interpolation)
    masses = [name for name, v in (("fat_free_mass", fat_free_mass), ("fat_mass", fat_mass))
              if v is not None]
    if weight is not None and masses:
        raise ValueError(f"weight and {masses[0]} are both given; give weight (and height) or "
                         "fat_free_mass and fat_mass, not both")
    if weight is None and len(masses) < 2:
        raise ValueError(
            ("fat_mass" if masses == ["fat_free_mass"] else "fat_free_mass")
            + (f" must be given with {masses[0]}" if masses else
               " and fat_mass, or weight (and height), must be given")
            + "; a child's body is its weight, or its fat-free mass and fat mass")
    values = dict(age=age, sex=sex, fat_free_mass=fat_free_mass, fat_mass=fat_mass,
                  weight=weight, height=height)
    given_body = {a.name: a.checked(values[a.name]) for a in parameters.CHILD
                  if a.kind == "individual" and values[a.name] is not None}
    reference = growth.check_reference(reference)
    cutoffs = growth.check_cutoffs(cutoffs)
    n, body = check.broadcast(given_body)
    given, source = _child_intake(intake, n, days, interpolation)
    _check_maintenance(body, source, reference)
    # Without a height, a child is at the reference's median height for age and sex.
    if height is None:
        height_z = np.zeros(n)
        if weight is not None:
            odd = (body["sex"] != 0.0) & (body["sex"] != 1.0)
            if odd.any():
                i = int(np.flatnonzero(odd)[0])
                raise ValueError(
                    "height must be given with weight for a sex code other than 0 or 1 (the "
                    "growth reference has no median height for it), got sex "
                    f"{check.show(body['sex'][i].item())} for individual {i}")
            start_height = growth.value_for_z("height", height_z, body["age"], body["sex"],
                                              reference)
    else:
        start_height = body.pop("height")
        height_z = growth.z_score("height", start_height, body["age"], body["sex"], reference)
    if weight is not None:
        body["fat_free_mass"], body["fat_mass"] = _split_weight(
            body.pop("weight"), start_height, body["age"], body["sex"])
    change = _daily(_CHILD["intake_change"], intake_change, n, days, interpolation)
    if isinstance(given, Logistic) and change.values.any():
        raise ValueError("intake_change cannot be added to a logistic intake curve, got "
                         f"{check.show(intake_change)}; change the curve's coefficients "
                         "instead")
    return ChildRun(**body, intake=given, days=days, dt=dt, height_z=height_z,
                    reference=reference, cutoffs=cutoffs, source=source,
                    intake_change=change if change.values.any() else None, per_step=False)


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


def child(*, age: Numbers, sex: Sex, fat_free_mass: Numbers | None = None,
          fat_mass: Numbers | None = None, weight: Numbers | None = None,
          height: Numbers | None = None, days: float = 365, dt: float = 1.0,
          intake: OverTime | Logistic | str = "maintenance", intake_change: OverTime = 0.0,
          interpolation: str = "Linear", reference: str = "cdc",
          cutoffs: str = "population") -> Result:
    """Simulate the growth of children.

    Numbers are in the units stated below (kg, m, years, days, kcal/day): the Python API
    converts no units; only the command line takes 60lb or 4ft7in.

    Besides the model's series (age, masses, body weight) and "Energy_Intake" (what the
    child eats, kcal/day, in the step that starts at each time point), the result holds
    "Height" (m), "Body_Mass_Index" (kg/m²), "BMI_Z" and "BMI_Centile" against the growth
    reference, "Weight_Status" and "Obesity_Class" (see `qel.growth.weight_status` and
    `qel.growth.obesity_class` for the definitions and their sources). Each child keeps
    the height-for-age z-score they start with (the usual assumption of growth
    projections), so their height follows the reference at that z-score; from 20 years
    the height reached at 20 is kept. Ages the reference does not cover for body mass
    index (below 2 years with CDC, below 2 weeks with UK-WHO, above 20 years) give NaN
    z-scores and centiles, with a `qel.growth.ReferenceAgeWarning`.

    Parameters
    ----------
    age : float or sequence
        Age at the start, years (0 to 18).
    sex : str, float or sequence
        "male" or "female", or the code 0 (male) or 1 (female).
    fat_free_mass, fat_mass : float or sequence, optional
        Masses at the start, kg. Give both, or `weight` instead.
    weight : float or sequence, optional
        Body weight at the start, kg, instead of the masses: it is split into fat and
        fat-free mass by the body fat that `qel.growth.body_fat` gives for the child's
        BMI, age and sex (Deurenberg, Weststrate & Seidell 1991, Br J Nutr 65:105-114).
    height : float or sequence, optional
        Height at the start, m; the reference median height for age and sex if not given.
    days : float
        Length of the run in days; the result runs from day 0 to the last whole step
        within `days`.
    dt : float
        Integration step, days.
    intake : str, float, sequence, 2-D array, dict or Logistic
        Energy intake, kcal/day:

        - "maintenance" (the default): each child's own baseline, the intake that keeps
          the BMI z-score the child starts with (against `reference`) on every day of
          the run, worked out once per child from the model's own energy balance: what
          the child eats now, the status quo; from 2 years;
        - "reference": the model's reference intake for each child's age and sex, that
          of the average child on the model's reference curves, towards which a child
          above or below them converges within about a year;
        - a constant, per-day values or ``{day: value}`` points in the forms that `adult`
          takes for `intake_change`; a value per individual may also be one of the words
          above;
        - or the coefficients of a logistic curve of age.
    intake_change : float, sequence, 2-D array or dict
        Change of intake added to `intake` on every day, kcal/day, in the forms that
        `adult` takes: for example ``intake_change=250`` is 250 kcal/day more than the
        child's own baseline. A logistic curve takes none.
    interpolation : str
        How intake points are joined, as for `adult`.
    reference : str
        Growth reference: "cdc" (CDC 2000, the default; its tables come with qel) or
        "uk-who" (UK90 and WHO 2006, as the UK uses them; from the `rcpchgrowth` package,
        installed with ``pip install "qel[uk-who]"``).
    cutoffs : str
        Weight-status cut-offs: "population" (the default: those for monitoring
        populations) or "clinical" (for judging one child). They differ with UK-WHO only:
        overweight and obesity from the 85th and 95th centiles, or from the 91st and 98th
        (see `qel.growth.weight_status`).

    Raises
    ------
    ValueError
        For an argument outside what the model runs on; for the own baseline (the
        default intake) below 2 years, where the model was not built for infants (give
        ``intake="reference"``, or start at 2 years).

    Warns
    -----
    UnderTwoWarning
        Once, when a child starts below 2 years: the model's reference body composition
        starts at 2 years, so its reference fat-free mass and reference intake step down
        at the second birthday.
    YoungChildWarning
        Once, when a child starts from 2 to under 5 years: the model was calibrated and
        validated on children of 5 to 18 years (Hall et al. 2013, Lancet Diabetes
        Endocrinol 1:97-105).
    AgeTwentyWarning
        Once, when a child reaches 20 years in the run: the growth references end there,
        and weight status takes the adult cut-offs, so "Severe obesity" changes meaning;
        "Obesity_Class" keeps one meaning.

    Notes
    -----
    The maintenance intake holds, on every day, the weight at which the child's BMI has
    its starting z-score for its age and its height (which keeps its own z-score). From
    20 years, where the references end, it holds the BMI reached at 20. With UK-WHO the
    centile curves step where the reference passes from WHO's infant to its child tables
    (2 years, length to height) and from WHO 2006 to UK90 (4 years); the baseline then
    moves the child's weight from one side's centile to the other's over 30 days centred
    on that age, and keeps the z-score within 0.01 everywhere else. A maintenance intake
    needs a child of at least 2 years, with either reference.

    The run itself is the model's ordinary run on the intake path plus `intake_change`,
    so a run with a change differs from the baseline by the change alone.

    With intake given per day, the model reads the intake of every child at the step
    that the first child's age gives, so a child's result can depend, at the level of
    rounding, on which child comes first. `population` keeps the first child of the whole
    population at the head of every chunk, so chunked runs match one call.

    Examples
    --------
    A boy of 8, 30 kg and 1.30 m, eating what keeps him on his centile (the default), and
    250 kcal/day more than that:

    >>> r = qel.child(age=[8, 8], sex="male", weight=30, height=1.30,
    ...               intake_change=[[0], [250]], days=365)
    >>> r.bmi_centile[:, [0, -1]].round(1)
    array([[83.4, 83.4],
           [83.4, 95.1]])
    >>> r.energy_intake[:, 0].round(0)
    array([2029., 2279.])

    A girl of 10 eating the reference intake for her age for a year:

    >>> r = qel.child(age=10, sex="female", fat_free_mass=27, fat_mass=7, days=365,
    ...               intake="reference")
    >>> r.body_weight[0, [0, -1]].round(2), r.body_mass_index[0, [0, -1]].round(2)
    (array([34.  , 36.85]), array([17.86, 17.78]))
    >>> str(r.weight_status[0, -1])
    'Healthy weight'
    >>> r.keys()
    ['Time', 'Age', 'Fat_Free_Mass', 'Fat_Mass', 'Body_Weight', 'Energy_Intake', 'Height',
     'Body_Mass_Index', 'BMI_Z', 'BMI_Centile', 'Weight_Status', 'Obesity_Class']
    """
    run = prepare_child(age=age, sex=sex, fat_free_mass=fat_free_mass, fat_mass=fat_mass,
                        weight=weight, height=height, days=days, dt=dt, intake=intake,
                        intake_change=intake_change, interpolation=interpolation,
                        reference=reference, cutoffs=cutoffs)
    age_warnings(run.age)
    age_twenty_warning(run)
    return run.run()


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
    out = engine.extension().mass_reference(body["age"], body["sex"])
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
    out: FloatArray = engine.extension().intake_reference(body["age"], body["sex"], zeros,
                                                          zeros, days, dt)
    return out


__all__ = ["AgeTwentyWarning", "Logistic", "UnderTwoWarning", "YoungChildWarning", "adult",
           "child", "mass_reference", "intake_reference", "energy_trajectory"]
