"""The child model's run: its checked arguments (`prepare_child`), the prepared run
(`ChildRun`), one call (`child`), the warnings on the ages it is given, and the model's
reference masses and intake."""

import dataclasses
import math
from pathlib import Path
from typing import Any, ClassVar, Self

import numpy as np
import numpy.typing as npt

from .. import checks as check
from .. import _runtime as engine
from .. import growth, notices, parameters
from ..typing import ArrayTest, FloatArray, Numbers, OverTime, Sex
from .._result import Result, Selection
from ..series import GROWTH_SERIES, SERIES, series_of
from ._baseline import check_maintenance, check_placeable, steady_targets
from ._inputs import (GIVEN, MAINTENANCE, REFERENCE, Daily, Logistic, RunSlicing, child_intake,
                      daily_input)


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
class ChildRun(RunSlicing):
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
            return np.full(self.n, REFERENCE, dtype=np.int8)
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
        elif (sources == MAINTENANCE).any():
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
        if (sources == REFERENCE).all():
            base = engine.extension().intake_reference(*body, self.span, dt).T
        elif (sources == GIVEN).all():
            assert self.intake is not None
            base = self.intake.rows(steps, dt, n)
        else:
            base = np.empty((steps + 1, n))
            for code in np.unique(sources):
                at = np.flatnonzero(sources == code)
                if code == GIVEN:
                    assert self.intake is not None
                    base[:, at] = self.intake.take(at).rows(steps, dt, len(at))
                elif code == REFERENCE:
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
        target = steady_targets(age, sex, ffm + fm, height_z, steps, self.dt, self.reference)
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
                    else self._sources() == MAINTENANCE)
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


def _split_weight(weight: FloatArray, height: FloatArray, age: FloatArray,
                  sex: FloatArray) -> tuple[FloatArray, FloatArray]:
    """Fat-free and fat mass of children of `weight` and `height`, by `growth.body_fat`."""
    fat = weight * (growth.body_fat(weight / (height * height), age, sex) / 100.0)
    return weight - fat, fat


_CHILD = {a.name: a for a in parameters.CHILD}
# The ages a child run may start at.
CHILD_AGE: tuple[str, ArrayTest] = (_CHILD["age"].expected, _CHILD["age"].ok)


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
    given, source = child_intake(intake, n, days, interpolation)
    check_maintenance(body, source, reference)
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
    check_placeable(body["age"], body["sex"], body["fat_free_mass"] + body["fat_mass"],
                    height_z, source, reference)
    change = daily_input(_CHILD["intake_change"], intake_change, n, days, interpolation)
    if isinstance(given, Logistic) and change.values.any():
        raise ValueError("intake_change cannot be added to a logistic intake curve, got "
                         f"{check.show(intake_change)}; change the curve's coefficients "
                         "instead")
    return ChildRun(**body, intake=given, days=days, dt=dt, height_z=height_z,
                    reference=reference, cutoffs=cutoffs, source=source,
                    intake_change=change if change.values.any() else None, per_step=False)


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
