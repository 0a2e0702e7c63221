"""The inputs of the models: values over time (`Daily`), their points and trajectories,
logistic intake curves, and where each child's intake comes from."""

import dataclasses
import math
from collections.abc import Mapping, Sequence
from typing import Any, NamedTuple, Self

import numpy as np
import numpy.typing as npt

from .. import checks as check
from .. import _runtime as engine
from .. import parameters
from ..typing import FloatArray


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


def daily_input(arg: parameters.Argument, value: object, n: int, days: float,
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
class RunSlicing:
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


# Where each child's intake comes from, by code (declared with the arguments).
INTAKE_SOURCES = parameters.INTAKE_SOURCES
GIVEN, REFERENCE, MAINTENANCE = range(3)
# Intake targets of the maintenance path are worked out every this many days and joined


_SOURCE_WORDS = '"reference", "maintenance"'


def _source_code(name: str, word: str, where: str = "") -> int:
    code = word.strip().lower()
    if code not in INTAKE_SOURCES[1:]:
        raise ValueError(f'{name} must be {_SOURCE_WORDS}, kcal/day or a Logistic curve, got '
                         f"{check.show(word)}{where}")
    return INTAKE_SOURCES.index(code)


def child_intake(intake: object, n: int, days: float,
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
        given = daily_input(_CHILD["intake"], intake, n, days, interpolation)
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


_CHILD = {a.name: a for a in parameters.CHILD}
