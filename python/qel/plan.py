"""Plans and intake estimates on the adult model, for whole populations at once.

`plan` finds the constant intake that brings each person to a goal weight on a goal day
(or the day a given intake gets there) and the intake that holds the goal afterwards.
`estimate_intake` goes the other way: from weights measured on a few days it finds the
intake, interval by interval, that the model needs to pass through all of them.

Both solve one monotone equation per person and interval with SciPy's vectorised
bracketing root finders: body weight on a fixed day grows with a constant intake. Every
iteration is one run of the adult model for the people not yet solved, kept to the days
it needs (`_weights_on_day`).
"""

from __future__ import annotations

import dataclasses
import math
import textwrap
from typing import TYPE_CHECKING, Any, Callable, Self

import numpy as np
from numpy.typing import NDArray

from . import checks as check
from . import engine
from .progress import Progress
from .display import figure, table
from .models import AdultRun, Daily, _trajectory_times, prepare_adult
from .result import Result, Selection

if TYPE_CHECKING:
    import pandas as pd
    from matplotlib.figure import Figure

Array = NDArray[np.float64]

# Arguments of `adult` that plans and estimates take as they are.
_ADULT_ARGUMENTS = ("pal", "carb_fraction", "baseline_carb_fraction", "baseline_intake",
                    "baseline_fat", "dt", "sodium_change", "activity_change")

# Constants of the adult model, in the units of its equations.
_RHO_F = 9440.727           # energy density of fat, kcal/kg
_RHO_L = 1816.444           # energy density of lean tissue, kcal/kg
_GAMMA_F = 3.107075         # maintenance cost of fat, kcal/kg per day
_GAMMA_L = 21.98853         # maintenance cost of lean tissue, kcal/kg per day
_BETA_TEF = 0.1             # thermic share of a change in intake
_BETA_AT = 0.14             # adaptive-thermogenesis share of a change in intake
_PARTITION_C = 2.0010130152052907
_XI_NA = 3000.0             # sodium balance of extracellular fluid, mg/L per day
_XI_CI = 4000.0             # effect of carbohydrate intake on sodium balance, mg/day
_GLYCOGEN_INIT = 0.5        # kg

UNDERWEIGHT_BMI = 18.5

# Reasons a plan is not feasible, as `Plan.reason` spells them.
BELOW_MINIMUM = "intake below min_intake"
UNREACHABLE = "goal not reachable"
UNHELD = "no intake holds the goal"
LOW_BMI = "goal BMI below 18.5"

# Root-finding tolerances, far finer than a scale or a food diary resolves.
_WEIGHT_TOL = 1e-6        # kg
_INTAKE_TOL = 1e-7        # kcal/day
_LEAN_TOL = 1e-10         # kg


def _weights_on_day(run: AdultRun, changes: Array, steps: NDArray[np.intp]) -> Array:
    """Body weight of each individual of `run` at its time point `steps[i]`.

    `changes` holds the intake change, one row per individual: one column for a
    constant, or one per day from day 0. The run stops at the latest time point asked for.
    """
    last = int(steps.max(initial=0))
    short = dataclasses.replace(run, intake_change=Daily(changes), days=last * run.dt)
    weight = short.run(Selection("adult", "Body_Weight")).series["Body_Weight"]
    out: Array = weight[np.arange(run.n), steps]
    return out


@dataclasses.dataclass(frozen=True)
class _Baseline:
    """The adult model's start values and constants that a steady state depends on."""

    intake: Array          # kcal/day
    rmr_pal: Array         # expenditure at the start, kcal/day
    fat: Array             # kg
    lean: Array            # kg
    ecf: Array             # L
    delta: Array           # kcal/day per kg
    k: Array               # kcal/day
    carb_intake: Array     # kcal/day

    @classmethod
    def of(cls, run: AdultRun) -> _Baseline:
        # The same formulas, in the same order, as the model's construction, so that the
        # baseline intake equals the model's to the bit.
        w, ht, a, s, pal = run.weight, run.height, run.age, run.sex, run.pal
        h = (9.99 * w + 625.0 * ht) - 4.92 * a
        rmr = (h + 5.0) * (1.0 - s) + (h - 161.0) * s
        ecf = (0.025 * a + 9.57 * ht + 0.191 * w - 12.4) * (1.0 - s) + (
            5.98 * ht - 4.0 + 0.167 * w) * s
        if run.baseline_fat is None:
            b = np.log(w / (ht * ht))
            fat = ((37.31 * b + 0.14 * a - 103.94) * w / 100.0) * (1.0 - s) + (
                (39.96 * b + 0.14 * a - 102.01) * w / 100.0) * s
        else:
            fat = np.asarray(run.baseline_fat, dtype=np.float64)
        lean = w - (ecf + fat + 3.7 * _GLYCOGEN_INIT)
        rmr_pal = rmr * pal
        intake = rmr_pal if run.baseline_intake is None else np.asarray(run.baseline_intake)
        delta = ((1.0 - _BETA_TEF) * pal - 1.0) * rmr / w
        k = rmr_pal - _GAMMA_L * lean - _GAMMA_F * fat - delta * w
        return cls(intake=intake, rmr_pal=rmr_pal, fat=fat, lean=lean, ecf=ecf, delta=delta,
                   k=k, carb_intake=run.baseline_carb_fraction * intake)


def _steady_change(run: AdultRun, base: _Baseline, sodium: Array, activity: Array,
                   goal: Array) -> Array:
    """The constant intake change whose steady state weighs `goal`, kcal/day, with the
    activity energy changed by the factor 1 + `activity` throughout.

    At a steady state every rate of the model is zero: adaptive thermogenesis sits at its
    share of the change, glycogen where its use equals the carbohydrate intake,
    extracellular fluid where sodium balances, and lean mass where expenditure equals
    intake. Given lean mass L, the energy balance fixes the change, and that fixes the
    other compartments; their sum grows with L, so one bracketed root in L per person
    gives the state of weight `goal`. NaN where no intake of at least 0 holds it.
    """
    from scipy.optimize import elementwise  # type: ignore[import-untyped, unused-ignore]

    carb = run.carb_fraction
    scale = _RHO_L / (_RHO_F * _PARTITION_C)
    share = 1.0 - _BETA_TEF - _BETA_AT
    # The activity coefficient changes; K, fixed at the start, does not.
    delta = base.delta * (1.0 + activity)

    def change_at(lean: Array, i: NDArray[np.intp]) -> Array:
        fat = base.fat[i] * np.exp((lean - base.lean[i]) * scale)
        out: Array = (goal[i] * delta[i] + base.k[i] + _GAMMA_L * lean + _GAMMA_F * fat
                      - base.intake[i]) / share
        return out

    def excess(lean: Array, i: NDArray[np.intp]) -> Array:
        fat = base.fat[i] * np.exp((lean - base.lean[i]) * scale)
        change = change_at(lean, i)
        ratio = (base.intake[i] + change) * carb[i] / base.carb_intake[i]
        with np.errstate(invalid="ignore"):
            glycogen = _GLYCOGEN_INIT * np.sqrt(ratio)
        ecf = base.ecf[i] + (sodium[i] - _XI_CI * (1.0 - ratio)) / _XI_NA
        out: Array = ((fat + lean) + ecf + 3.7 * glycogen) - goal[i]
        return out

    n = len(goal)
    i = np.arange(n)
    lean0 = base.lean + (goal - run.weight)
    with np.errstate(invalid="ignore", over="ignore"):
        b = elementwise.bracket_root(excess, lean0 - 1.0, lean0 + 1.0, args=(i,))
        r = elementwise.find_root(excess, b.bracket, args=(i,), tolerances=dict(
            xatol=_LEAN_TOL, xrtol=0.0, fatol=_WEIGHT_TOL * 1e-3, frtol=0.0))
    ok = (b.status == 0) & (r.status == 0)
    change: Array = np.where(ok, change_at(np.where(ok, r.x, base.lean), i), np.nan)
    return change



def _first_guess(base: _Baseline, weight: Array, goal: Array, steady: Array, held: Array,
                 days: Array) -> Array:
    """A change that reaches `goal` in `days`, from a first-order model of the weight.

    Weight approaches its steady state exponentially, with the time constant of the energy
    stored per kilogram over the expenditure a kilogram adds; the root finder refines it.
    """
    with np.errstate(divide="ignore", invalid="ignore"):
        slope = (goal - weight) / (steady - held)                          # kg per kcal/day
    slope = np.where(np.isfinite(slope) & (slope > 0), slope, 1.0 / 30.0)
    p = base.fat / 10.4                        # kg of fat per kg of lean gained or lost
    density = ((_RHO_L + 229.4455) + (_RHO_F + 179.2543) * p) / (1.0 + p)  # kcal/kg
    tau = density * slope / (1.0 - _BETA_TEF - _BETA_AT)                  # days
    reach = np.maximum(-np.expm1(-days / tau), 1e-6)
    guess: Array = held + (goal - weight) / (slope * reach)
    return np.where(np.isfinite(guess), guess, 0.0)


class _Known:
    """`f` with the values at some points given in advance.

    `find_root` starts by evaluating both ends of its bracket, which `bracket_root` has
    just done; handing those values back saves two runs of the model.
    """

    def __init__(self, f: Callable[[Array, NDArray[np.intp]], Array],
                 known: list[tuple[Array, NDArray[np.intp], Array]]) -> None:
        self.f = f
        self.known = known

    def __call__(self, x: Array, i: NDArray[np.intp]) -> Array:
        for k, (kx, ki, kf) in enumerate(self.known):
            if x.shape == kx.shape and np.array_equal(x, kx) and np.array_equal(i, ki):
                del self.known[k]
                return kf
        return self.f(x, i)


def _root(f: Callable[[Array, NDArray[np.intp]], Array], guess: Array, width: Array,
          lowest: Array | None = None) -> tuple[Array, Array]:
    """The root of `f(x, i)`, increasing in x, for each i, searched from `guess` ± `width`.

    Returns the roots, NaN where no bracket holds one (above `lowest`, if given) or it was
    not found, and the slope of `f` across the bracket first found around each.
    """
    from scipy.optimize import elementwise  # type: ignore[import-untyped, unused-ignore]

    n = len(guess)
    i = np.arange(n)
    xl, xr = guess - width, guess + width
    if lowest is not None:
        xl = np.maximum(xl, lowest)
        xr = np.maximum(xr, xl + width)
    with np.errstate(invalid="ignore", over="ignore"):
        b = elementwise.bracket_root(f, xl, xr, xmin=lowest, args=(i,))
        found = b.status == 0
        out = np.full(n, np.nan)
        slope = (b.f_bracket[1] - b.f_bracket[0]) / (b.bracket[1] - b.bracket[0])
        if found.any():
            at = i[found]
            ends = (b.bracket[0][found], b.bracket[1][found])
            known = [(ends[0], at, b.f_bracket[0][found]), (ends[1], at, b.f_bracket[1][found])]
            r = elementwise.find_root(_Known(f, known), ends, args=(at,), tolerances=dict(
                xatol=_INTAKE_TOL, xrtol=0.0, fatol=_WEIGHT_TOL, frtol=0.0))
            out[found] = np.where(r.status == 0, r.x, np.nan)
    return out, slope


def _solve_change(run: AdultRun, goal: Array, steps: NDArray[np.intp], guess: Array,
                  lowest: Array) -> Array:
    """The constant change that makes the weight at `steps` equal `goal`, kcal/day.

    `lowest` is the change of eating nothing; NaN where even that misses the goal.
    """
    def gap(change: Array, i: NDArray[np.intp]) -> Array:
        return _weights_on_day(run.take(i), change[:, None], steps[i]) - goal[i]

    return _root(gap, guess, 0.05 * np.abs(guess) + 10.0, lowest)[0]


# Bytes per individual and time point of a chunk solved together: the kernel builds every
# series even when one day of one is kept.
_BYTES_PER_POINT = 400


def _chunks(order: NDArray[np.intp], steps: int) -> list[NDArray[np.intp]]:
    size = engine.chunk_rows(_BYTES_PER_POINT * (steps + 1))
    return [order[k:k + size] for k in range(0, len(order), size)]


def _weight_paths(run: AdultRun, changes: Array, last: int) -> Array:
    """Body weight of each individual of `run` at time points 0 to `last`."""
    short = dataclasses.replace(run, intake_change=Daily(changes), days=last * run.dt)
    weight: Array = short.run(Selection("adult", "Body_Weight")).series["Body_Weight"]
    return weight[:, :last + 1]


def _first_step(run: AdultRun, change: Array, goal: Array, last: int,
                progress: bool | None) -> Array:
    """The first time point at which the weight reaches `goal`, NaN if none up to `last`.

    Runs to a year first and then further for those not there yet, so that people who get
    there soon do not pay for a decade.
    """
    direction = np.sign(goal - run.weight)
    first = np.where(direction == 0, 0.0, np.nan)
    todo = np.flatnonzero(direction != 0)
    horizon = min(last, math.ceil(365 / run.dt))
    with Progress(progress, len(todo), len(_chunks(todo, last)), "plan") as bar:
        while todo.size:
            for part in _chunks(todo, horizon):
                path = _weight_paths(run.take(part), change[part, None], horizon)
                hit = (path - goal[part, None]) * direction[part, None] >= 0
                reached = hit.any(axis=1)
                first[part[reached]] = hit.argmax(axis=1)[reached]
                bar.update(int(reached.sum()) if horizon < last else len(part))
            todo = todo[np.isnan(first[todo])]
            if horizon == last:
                break
            horizon = min(last, 4 * horizon)
    return first


def _prepare(caller: str, own: tuple[str, ...], weight: Any, height: Any, age: Any, sex: Any,
             arguments: dict[str, Any]) -> tuple[AdultRun, dict[str, Array]]:
    """The checked adult run of everybody, and the constant sodium change (mg/day) and
    activity change (relative) by name."""
    for name in arguments:
        if name not in _ADULT_ARGUMENTS:
            names = ("weight", "height", "age", "sex", *own, *_ADULT_ARGUMENTS)
            raise ValueError(f"{caller} has no argument {name!r}; it takes "
                             f"{', '.join(names)}")
    arguments = dict(arguments)
    sodium = check.per_individual("sodium_change", arguments.pop("sodium_change", 0.0),
                                  "a constant in mg/day, one for everybody or one per "
                                  "individual", lambda x: True)
    activity = check.per_individual("activity_change", arguments.pop("activity_change", 0.0),
                                    "a constant relative change of at least -1, one for "
                                    "everybody or one per individual", lambda x: x >= -1)
    run = prepare_adult(weight=weight, height=height, age=age, sex=sex, days=0, **arguments)
    return run, {"sodium_change": sodium, "activity_change": activity}


def _together(run: AdultRun, arrays: dict[str, Array]) -> tuple[AdultRun, dict[str, Array]]:
    """Stretch the run and the per-individual `arrays` to one population."""
    n, first = run.n, "the adult arguments"
    for name, a in arrays.items():
        if len(a) != 1 and len(a) != n:
            if n != 1:
                raise ValueError(f"{name} has {len(a)} values but there are {n} "
                                 f"individuals (from {first}); give one value for "
                                 "everybody or one per individual")
            n, first = len(a), name
    if run.n != n:
        run = run.take(np.zeros(n, dtype=np.intp))
    out = {name: np.ascontiguousarray(np.broadcast_to(a, (n,))) for name, a in arrays.items()}
    activity = out["activity_change"]
    run = dataclasses.replace(run, sodium_change=Daily(out["sodium_change"][:, None]),
                              activity_change=Daily(activity[:, None]) if activity.any()
                              else None)
    return run, out


def _steps(name: str, days: Array, dt: float) -> NDArray[np.intp]:
    """Whole days as time points of a run with step `dt`."""
    steps = np.rint(days / dt)
    off = np.abs(steps * dt - days) > 1e-9 * np.maximum(days, 1.0)
    if off.any():
        i = int(np.flatnonzero(off)[0])
        where = f" for individual {i}" if len(days) > 1 else ""
        raise ValueError(f"{name} must fall on a step of dt ({dt:g} days), got "
                         f"{days[i]:g}{where}")
    if steps.max(initial=0) > check.MAX_STEPS:
        raise ValueError(f"{name} / dt must give at most {check.MAX_STEPS} steps, got "
                         f"{steps.max():.0f}")
    return steps.astype(np.intp)


def _reasons(flags: list[tuple[NDArray[np.bool_], str]], n: int) -> NDArray[np.str_]:
    out = np.full(n, "", dtype=f"<U{sum(len(text) + 2 for _, text in flags)}")
    for flag, text in flags:
        joined = np.where(out == "", text, np.char.add(out, "; " + text))
        out = np.where(flag, joined, out)
    return out


def _take(obj: Any, index: Any) -> Any:
    """A plan or estimate of some individuals: every per-individual field at `index`."""
    n, changes = obj.n_individuals, {}
    for f in dataclasses.fields(obj):
        v = getattr(obj, f.name)
        if isinstance(v, AdultRun):
            changes[f.name] = v.take(index)
        elif isinstance(v, np.ndarray) and len(v) == n and f.name != "days":
            changes[f.name] = v[index]
    return dataclasses.replace(obj, **changes)


def _named(obj: Any, individuals: Any) -> Any:
    """`_take` of `individuals`, which keep their ids, or their positions as ids."""
    index = np.asarray(list(individuals), dtype=np.intp)
    part = _take(obj, index)
    return dataclasses.replace(part, ids=index if obj.ids is None else obj.ids[index])


def _kcal(x: float) -> str:
    return "nan" if not math.isfinite(x) else f"{x:,.0f}"


def _whole(x: float) -> str:
    """Kcal/day for a table: whole numbers, with no "-0"."""
    return str(round(x)) if math.isfinite(x) else "nan"


def _who(ids: NDArray[Any] | None, i: int) -> str:
    return f"Individual {i if ids is None else ids[i]}"


def _mark_goal(fig: Figure, result: Result, rows: list[int], day: Array, goal: Array) -> None:
    """A dashed line at each goal weight up to its day, and a point on the day."""
    ax = fig.axes[0]
    scale = 365.0 if len(result.time) and result.time[-1] > 3 * 365 else 1.0
    lines = ax.get_lines()
    for k, i in enumerate(rows):
        color = lines[k].get_color() if k < len(lines) else "black"
        if math.isfinite(day[i]):
            ax.plot([0.0, day[i] / scale], [goal[i], goal[i]], linestyle="--", linewidth=0.8,
                    color=color)
            ax.plot([day[i] / scale], [goal[i]], marker="o", color=color)
        else:
            ax.axhline(goal[i], linestyle=":", linewidth=0.8, color=color)


class _PerIndividual:
    """What plans and estimates share: one row per individual, taken and tabled alike."""

    weight: Array

    @property
    def n_individuals(self) -> int:
        return len(self.weight)

    def take(self, index: Any) -> Self:
        """The individuals at `index` only."""
        part: Self = _take(self, index)
        return part

    def columns(self) -> dict[str, NDArray[Any]]:
        raise NotImplementedError

    def to_frame(self) -> pd.DataFrame:
        """A pandas DataFrame with one row per individual."""
        import pandas as pd

        return pd.DataFrame(self.columns())


@dataclasses.dataclass(frozen=True, eq=False, repr=False)
class Plan(_PerIndividual):
    """How much each person eats to reach a goal weight, and to stay there.

    Every attribute except `min_intake`, `max_days` and `given` is a 1-D array with one
    value per individual; intakes are in kcal/day, weights in kg, days from the start.

    Attributes
    ----------
    weight, height, goal_weight : ndarray
        Weight and height now, and the goal.
    goal_day : ndarray
        The day the goal is reached: as given, or, with `intake` given, the first day the
        model gets there (NaN where it does not within `max_days`).
    baseline_intake : ndarray
        The intake the adult model starts from; with the default baseline it holds
        today's weight.
    intake_change, intake : ndarray
        The constant change of intake from day 0 that puts the weight on `goal_weight` on
        `goal_day`, and the intake it gives. NaN where no intake of at least 0 does.
    maintenance_intake : ndarray
        The constant intake whose steady state is the goal weight: eaten after
        `goal_day`, it keeps the weight near the goal.
    feasible : ndarray of bool
        False where the plan needs an intake below `min_intake`, cannot reach or hold the
        goal, or the goal's body mass index is below 18.5.
    reason : ndarray of str
        Why a plan is not feasible ("" where it is): any of "intake below min_intake",
        "goal not reachable", "no intake holds the goal", "goal BMI below 18.5",
        separated by "; ".
    min_intake, max_days : float
        As given to `plan`.
    given : str
        "goal_day" or "intake": which of the two the plan was made from.
    ids : ndarray or None
        Labels of the individuals (from a table's id column), used in place of their
        positions.

    Examples
    --------
    >>> p = qel.plan(weight=[95, 95, 60], height=[1.75, 1.75, 1.85], age=45, sex="female",
    ...              goal_weight=[85, 70, 60], goal_day=[180, 30, 90])
    >>> p.intake.round(1), p.maintenance_intake.round(1)
    (array([1860.9,    nan, 2059.9]), array([2314.5, 2029.6, 2059.9]))
    >>> p.feasible.tolist(), p.reason.tolist()
    ([True, False, False], ['', 'goal not reachable', 'goal BMI below 18.5'])
    """

    weight: Array
    height: Array
    goal_weight: Array
    goal_day: Array
    baseline_intake: Array
    intake_change: Array
    intake: Array
    maintenance_intake: Array
    feasible: NDArray[np.bool_]
    reason: NDArray[np.str_]
    min_intake: float
    max_days: float
    given: str
    _run: AdultRun
    ids: NDArray[Any] | None = None

    def simulate(self, days: float | None = None) -> Result:
        """Run the plan: `intake` up to `goal_day`, then `maintenance_intake`.

        Parameters
        ----------
        days : float, optional
            Length of the run; by default one year after the latest goal day. Where the
            goal is never reached, the intake is held throughout.

        Returns
        -------
        Result
            The adult model's series for everybody, as `qel.adult` returns them.
        """
        reached = self.goal_day[np.isfinite(self.goal_day)]
        if days is None:
            end = (float(reached.max()) if reached.size else 0.0) + 365.0
        else:
            end = check.run_length(days, self._run.dt)[0]
        day = np.arange(math.floor(end) + 1, dtype=np.float64)
        switch = np.where(np.isfinite(self.goal_day), self.goal_day, np.inf)
        # The goal day itself keeps the plan's intake: the last stage of the step that ends
        # there reads it, and the plan was solved with it.
        changes = np.where(day[None, :] <= switch[:, None], self.intake_change[:, None],
                           (self.maintenance_intake - self.baseline_intake)[:, None])
        result: Result = dataclasses.replace(self._run, intake_change=Daily(changes),
                                             days=end).run()
        result.ids = self.ids
        return result

    def columns(self) -> dict[str, NDArray[Any]]:
        """One entry per individual: "id" (or "Individual"), then the plan's arrays."""
        first: dict[str, NDArray[Any]] = (
            {"Individual": np.arange(self.n_individuals)} if self.ids is None
            else {"id": self.ids})
        return {**first, "weight": self.weight, "goal_weight": self.goal_weight,
                "goal_day": self.goal_day, "baseline_intake": self.baseline_intake,
                "intake_change": self.intake_change, "intake": self.intake,
                "maintenance_intake": self.maintenance_intake, "feasible": self.feasible,
                "reason": self.reason}

    def plot(self, individuals: Any = None) -> Figure:
        """The weight path of `simulate()` with each goal marked.

        `individuals` picks rows by position (all by default); only they are simulated.
        """
        shown = self if individuals is None else _named(self, individuals)
        result = shown.simulate()
        fig: Figure = result.plot("Body_Weight")
        _mark_goal(fig, result, list(range(shown.n_individuals)), shown.goal_day,
                   shown.goal_weight)
        fig.suptitle(f"Plan for {shown.n_individuals} individual"
                     f"{'s' if shown.n_individuals != 1 else ''}: weight and goal")
        return fig

    def _sentence(self, i: int) -> str:
        now, goal = self.weight[i], self.goal_weight[i]
        change, intake = self.intake_change[i], self.intake[i]
        more = "more" if change > 0 else "less"
        diff = (f"{_kcal(abs(change))} kcal/day {more} than the "
                f"{_kcal(self.baseline_intake[i])} kcal/day eaten now")
        if abs(change) < 0.5:
            diff = "the same as now"
        day = self.goal_day[i]
        if self.given == "goal_day":
            if not math.isfinite(change):
                text = (f"{goal:.1f} kg (now {now:.1f} kg) cannot be reached by day {day:g}, "
                        "even eating nothing.")
            else:
                text = (f"to weigh {goal:.1f} kg (now {now:.1f} kg) on day {day:g}, eat "
                        f"{_kcal(intake)} kcal/day, {diff}.")
        elif math.isfinite(day):
            text = (f"eating {_kcal(intake)} kcal/day, {diff}, the weight goes from "
                    f"{now:.1f} kg to {goal:.1f} kg by day {day:g}.")
        else:
            text = (f"eating {_kcal(intake)} kcal/day, {diff}, the weight does not reach "
                    f"{goal:.1f} kg (now {now:.1f} kg) within {self.max_days:g} days.")
        if math.isfinite(self.maintenance_intake[i]):
            text += (f" Then eat {_kcal(self.maintenance_intake[i])} kcal/day to stay at "
                     f"{goal:.1f} kg.")
        active = self._run.activity_change
        a = 0.0 if active is None else float(active.take(np.array([i])).values[0, 0])
        if a != 0:
            text += (f" Both while spending {abs(a):.0%} {'more' if a > 0 else 'less'} "
                     "energy on physical activity than now.")
        if not self.feasible[i]:
            text += f" Not feasible: {self.reason[i]}."
        return textwrap.fill(f"{_who(self.ids, i)}: {text}", 88)

    def summary(self, max_rows: int = 10) -> str:
        """What each person eats, against now, and what afterwards, as a table and words."""
        n = self.n_individuals
        rows = []
        for i in range(min(n, max_rows)):
            rows.append([_who(self.ids, i).split(" ", 1)[1], self.weight[i],
                         self.goal_weight[i], f"{self.goal_day[i]:g}",
                         *(_whole(x) for x in (
                             self.baseline_intake[i], self.intake[i], self.intake_change[i],
                             self.maintenance_intake[i])),
                         "yes" if self.feasible[i] else f"no: {self.reason[i]}"])
        lines = [f"Plan: {n} individual{'s' if n != 1 else ''}, "
                 f"{int(self.feasible.sum())} feasible (intake at least "
                 f"{_kcal(self.min_intake)} kcal/day, goal BMI at least 18.5)",
                 "Weights in kg; intakes in kcal/day: now, to eat up to the goal day, its "
                 "change, and then", "",
                 table(["Individual", "Weight", "Goal", "Goal day", "Now", "Eat", "Change",
                        "Then", "Feasible"], rows)]
        if n > max_rows:
            lines.append(f"... {n - max_rows} more")
        if n <= 3:
            lines += ["", *(self._sentence(i) for i in range(n))]
        return "\n".join(lines)

    __str__ = summary

    def __repr__(self) -> str:
        n = self.n_individuals
        return (f"<Plan for {n} individual{'s' if n != 1 else ''}: "
                f"{int(self.feasible.sum())} feasible>")


def plan(*, weight: Any, height: Any, age: Any, sex: Any, goal_weight: Any,
         goal_day: Any = None, intake: Any = None, min_intake: float = 1000.0,
         max_days: float = 3650.0, progress: bool | None = None, **arguments: Any) -> Plan:
    """The intake that brings each adult to a goal weight, and the intake that holds it.

    Give `goal_day` to find the constant intake that reaches `goal_weight` on that day,
    or `intake` to find the day that eating so much reaches it. Every per-individual
    argument is a number for everybody or a sequence with one value per individual, as
    in `adult`.

    Parameters
    ----------
    weight, height, age, sex
        As in `adult`: kg, m, years, "male"/"female" or the code 0/1.
    goal_weight : float or sequence
        The weight to reach, kg.
    goal_day : float or sequence, optional
        The day to reach it on, a whole number of days (0 only where the goal is today's
        weight).
    intake : float or sequence, optional
        Instead of `goal_day`: the intake eaten from day 0, kcal/day.
    min_intake : float
        The least intake a plan may ask for, kcal/day; below it a plan is not feasible.
    max_days : float
        With `intake`: how far to look for the goal day, days.
    progress : bool, optional
        Show a progress bar; by default when the people are solved in several chunks.
    **arguments
        The other per-individual arguments of `adult`: pal, carb_fraction,
        baseline_carb_fraction, baseline_intake, baseline_fat, dt, sodium_change (a
        constant, mg/day, one for everybody or one per individual) and activity_change
        (a constant relative change of the activity energy, 0.2 for 20 % more, kept
        throughout: the plan's intake reaches the goal, and the maintenance intake holds
        it, while the person is that much more active).

    Returns
    -------
    Plan
        The plan of each individual, with `feasible` and `reason` where it cannot be
        followed; nothing is raised for a goal that cannot be met.

    Raises
    ------
    ValueError
        For an argument outside what the model can run on, both or neither of `goal_day`
        and `intake`, a `goal_day` of 0 with a goal other than today's weight, or an
        unknown argument; the message names the argument and what it got.

    Notes
    -----
    Body weight on a fixed day grows with a constant intake, so each change is a bracketed
    root, found for everybody at once (`scipy.optimize.elementwise`); each iteration runs
    the model, up to the goal day, for the people not yet solved. The maintenance intake
    is a fixed point of the model's equations: every rate is zero there, so it is solved
    from the equations, not by running for years.

    Examples
    --------
    >>> p = qel.plan(weight=95, height=1.75, age=45, sex="female", goal_weight=85,
    ...              goal_day=180)
    >>> p.intake.round(1), p.maintenance_intake.round(1)
    (array([1860.9]), array([2314.5]))
    >>> print(p.summary())
    Plan: 1 individual, 1 feasible (intake at least 1,000 kcal/day, goal BMI at least 18.5)
    Weights in kg; intakes in kcal/day: now, to eat up to the goal day, its change, and then
    <BLANKLINE>
    Individual  Weight   Goal  Goal day   Now   Eat  Change  Then  Feasible
    ----------  ------  -----  --------  ----  ----  ------  ----  --------
             0   95.00  85.00       180  2491  1861    -630  2315  yes
    <BLANKLINE>
    Individual 0: to weigh 85.0 kg (now 95.0 kg) on day 180, eat 1,861 kcal/day, 630
    kcal/day less than the 2,491 kcal/day eaten now. Then eat 2,315 kcal/day to stay at 85.0
    kg.
    >>> round(float(p.simulate().body_weight[0, 180]), 3)   # kg on the goal day
    85.0
    """
    if (goal_day is None) == (intake is None):
        raise ValueError("plan needs one of goal_day (the day to reach the goal) and intake "
                         "(kcal/day eaten from day 0), got "
                         + ("neither" if goal_day is None else "both"))
    run, constants = _prepare("plan", ("goal_weight", "goal_day", "intake", "min_intake",
                                       "max_days", "progress"), weight, height, age, sex,
                              arguments)
    arrays = {"goal_weight": check.per_individual("goal_weight", goal_weight,
                                                  "more than 0 kg", lambda x: x > 0)}
    if goal_day is not None:
        arrays["goal_day"] = check.per_individual(
            "goal_day", goal_day, "a whole number of days of at least 0",
            lambda x: (x >= 0) & (x == np.floor(x)))
    else:
        arrays["intake"] = check.per_individual("intake", intake, "an intake of at least 0 "
                                                "kcal/day", lambda x: x >= 0)
    arrays.update(constants)
    min_intake = check.scalar("min_intake", min_intake, "an intake of at least 0 kcal/day",
                              lambda x: x >= 0)
    max_days = check.scalar("max_days", max_days, "a whole number of days of at least 1",
                            lambda x: x >= 1 and x == math.floor(x))
    run, arrays = _together(run, arrays)
    goal, w = arrays["goal_weight"], run.weight
    base = _Baseline.of(run)
    sodium, activity = arrays["sodium_change"], arrays["activity_change"]
    maintenance = _steady_change(run, base, sodium, activity, goal)
    # A goal of today's weight, for a model that holds today's weight, needs no change.
    still = ((goal == w) & (base.intake == base.rmr_pal)
             & (run.carb_fraction == run.baseline_carb_fraction) & (sodium == 0)
             & (activity == 0))
    maintenance[still] = 0.0
    if goal_day is not None:
        day = arrays["goal_day"]
        zero = (day == 0) & (goal != w)
        if zero.any():
            i = int(np.flatnonzero(zero)[0])
            raise ValueError(f"goal_day must be more than 0 where goal_weight differs from "
                             f"weight ({w[i]:g} kg), got 0 with a goal of {goal[i]:g} kg"
                             + (f" for individual {i}" if run.n > 1 else ""))
        steps = _steps("goal_day", day, run.dt)
        change = np.zeros(run.n)
        todo = np.flatnonzero((steps > 0) & ~still)
        if todo.size:
            held = _steady_change(run, base, sodium, activity, w)
            guess = _first_guess(base, w, goal, maintenance, held, day)
            # People with close goal days share chunks, so no chunk runs much further
            # than its people need.
            order = todo[np.argsort(steps[todo], kind="stable")]
            parts = _chunks(order, int(steps[order[-1]]))
            with Progress(progress, len(order), len(parts), "plan") as bar:
                for part in parts:
                    change[part] = _solve_change(run.take(part), goal[part], steps[part],
                                                 guess[part], -base.intake[part])
                    bar.update(len(part))
        eat = base.intake + change
    else:
        eat = arrays["intake"]
        change = eat - base.intake
        last = _steps("max_days", np.array([max_days]), run.dt)[0]
        day = _first_step(run, change, goal, int(last), progress) * run.dt
    eat = np.where(np.isfinite(change), eat, np.nan)
    keep = base.intake + maintenance
    reason = _reasons([
        ((eat < min_intake) | (keep < min_intake), BELOW_MINIMUM),
        (~np.isfinite(change) | ~np.isfinite(day), UNREACHABLE),
        (~np.isfinite(maintenance), UNHELD),
        (goal / (run.height * run.height) < UNDERWEIGHT_BMI, LOW_BMI)], run.n)
    return Plan(weight=w, height=run.height, goal_weight=goal, goal_day=day,
                baseline_intake=base.intake, intake_change=change, intake=eat,
                maintenance_intake=keep, feasible=reason == "", reason=reason,
                min_intake=min_intake, max_days=max_days, given="goal_day" if goal_day
                is not None else "intake", _run=run)


# Sweeps over the intervals: each one re-solves every interval with the current estimate
# of the next interval's first day, until no estimate moves by more than this.
_MAX_SWEEPS = 12
_SWEEP_TOL = 1e-3  # kcal/day


def _estimate(run: AdultRun, days: NDArray[np.intp], steps: NDArray[np.intp],
              weight: Array) -> Array:
    """Per-day intake changes, constant between measured weights, that reproduce them.

    `days` are the measurement days (whole days), `steps` their time points and `weight`
    one row per individual and one column per day, NaN where not measured. Returns one
    row per individual and one column per day from 0 to the last day.
    """
    n, m = weight.shape
    measured = np.isfinite(weight)
    later = np.flip(np.cumsum(np.flip(measured, axis=1), axis=1), axis=1)  # measured from k on
    rows = np.zeros((n, int(days[-1]) + 1))
    solved = np.zeros(n, dtype=bool)
    slope = np.full((n, m), np.nan)  # kg per kcal/day, of the weight at each day
    for sweep in range(_MAX_SWEEPS):
        before = rows.copy()
        start = np.zeros(n, dtype=np.intp)
        for k in range(1, m):
            who = np.flatnonzero(measured[:, k])
            if not who.size:
                continue
            s, e = start[who], int(days[k])
            # The last stage of the step ending on day e reads day e, the first day of the
            # next interval: after the first sweep, that interval's estimate.
            has_next = later[who, k + 1] > 0 if k < m - 1 else np.zeros(len(who), bool)
            fixed_end = has_next & (sweep > 0)
            j = np.arange(e + 1)
            free = ((j >= s[:, None]) & (j < e)) | ((j == e) & ~fixed_end[:, None])
            prefix = rows[who, :e + 1]
            sub, target = run.take(who), weight[who, k]

            def gap(c: Array, i: NDArray[np.intp], free: NDArray[np.bool_] = free,
                    prefix: Array = prefix, sub: AdultRun = sub, target: Array = target,
                    k: int = k) -> Array:
                changes = np.where(free[i], c[:, None], prefix[i])
                at = np.full(len(i), steps[k])
                return _weights_on_day(sub.take(i), changes, at) - target[i]

            if sweep == 0:
                guess = rows[who, np.maximum(s - 1, 0)]
                c, slope[who, k] = _root(gap, guess, np.full(len(who), 100.0))
            else:
                # Each sweep moves the estimates by a few percent of the last, so one Newton
                # step each suffices. The first sweep's slope moved the end day too; from
                # now on it holds the next interval's change, so take its part out once.
                now, local = rows[who, s], np.arange(len(who))
                miss = gap(now, local)
                if sweep == 1:
                    bumped = prefix.copy()
                    bumped[:, e] += 1.0
                    slope[who, k] -= gap(now, local, prefix=bumped) - miss
                c = now - miss / slope[who, k]
            for a in np.unique(s):
                at = s == a
                rows[who[at], a:e] = c[at, None]
            # The end day, and the days after the last measured weight, hold the change.
            tail = ~fixed_end
            rows[who[tail], e:] = c[tail, None]
            start[who] = e
            solved[who] = True
        moved = np.abs(rows - before)
        if m == 2 or moved[np.isfinite(moved)].max(initial=0.0) <= _SWEEP_TOL:
            break
    rows[~solved] = np.nan
    return rows


@dataclasses.dataclass(frozen=True, eq=False, repr=False)
class Estimate(_PerIndividual):
    """The intake, interval by interval, that explains measured weights.

    Attributes
    ----------
    days : ndarray
        The measurement days, from day 0.
    weight : ndarray
        The measured weights, one row per individual and one column per day (NaN where
        missing).
    baseline_intake : ndarray
        The intake the adult model starts from, kcal/day, one per individual.
    intake_change, intake : ndarray
        One row per individual and one column per interval between consecutive days: the
        constant change of intake against the baseline in that interval, and the intake.
        Intervals merged by a missing weight share one value; after the last measured
        weight the last estimate is held. NaN for individuals with no weight after day 0.

    Examples
    --------
    >>> e = qel.estimate_intake(days=[0, 28, 91], weight=[[95, 93.1, 91.4], [80, np.nan, 78.2]],
    ...                         height=[1.75, 1.8], age=[45, 50], sex=["female", "male"])
    >>> e.intake.round(1)
    array([[1961.5, 2137.7],
           [2345.9, 2345.9]])
    >>> e.baseline_intake.round(1)
    array([2490.6, 2524.8])
    """

    days: Array
    weight: Array
    baseline_intake: Array
    intake_change: Array
    intake: Array
    _run: AdultRun
    _rows: Array
    ids: NDArray[Any] | None = None

    def simulate(self) -> Result:
        """The adult model from day 0 to the last measurement day with the estimated intake.

        Day d takes the change of the interval holding it; the last day the last one's.
        """
        run = dataclasses.replace(self._run, intake_change=Daily(self._rows),
                                  days=float(self.days[-1]))
        result: Result = run.run()
        result.ids = self.ids
        return result

    def _labels(self) -> list[str]:
        return [f"{a:g}_{b:g}" for a, b in zip(self.days[:-1], self.days[1:])]

    def columns(self) -> dict[str, NDArray[Any]]:
        """One entry per individual: "id" (or "Individual"), the baseline intake, then the
        change and the intake of each interval, named by its days ("intake_0_28")."""
        out: dict[str, NDArray[Any]] = (
            {"Individual": np.arange(self.n_individuals)} if self.ids is None
            else {"id": self.ids})
        out["baseline_intake"] = self.baseline_intake
        for j, name in enumerate(self._labels()):
            out[f"intake_change_{name}"] = self.intake_change[:, j]
        for j, name in enumerate(self._labels()):
            out[f"intake_{name}"] = self.intake[:, j]
        return out

    def plot(self, individuals: Any = None) -> Figure:
        """Measured weights as points over the fitted path, and the intake as steps below.

        `individuals` picks rows by position (all by default); only they are simulated.
        """
        shown = self if individuals is None else _named(self, individuals)
        result = shown.simulate()
        fig: Figure
        fig, (top, bottom), x = figure(["Body_Weight", "Energy_Intake"], result.time)
        scale = 365.0 if x is not result.time else 1.0
        names = shown.ids if shown.ids is not None else np.arange(shown.n_individuals)
        for i in range(shown.n_individuals):
            line, = top.plot(x, result.body_weight[i], linewidth=1.2,
                             label=f"individual {names[i]}")
            top.plot(shown.days / scale, shown.weight[i], "o", color=line.get_color())
            bottom.stairs(shown.intake[i], shown.days / scale, color=line.get_color(),
                          baseline=None)
        if 1 < shown.n_individuals <= 10:
            top.legend(fontsize="small")
        fig.suptitle("Estimated intake: measured weights (points) and the fitted path")
        return fig

    def summary(self, max_rows: int = 10) -> str:
        """The intake of each interval, and its change against the baseline, per person."""
        n = self.n_individuals
        heads = [f"Days {a:g}-{b:g}" for a, b in zip(self.days[:-1], self.days[1:])]
        rows = []
        for i in range(min(n, max_rows)):
            rows.append([_who(self.ids, i).split(" ", 1)[1], _whole(self.baseline_intake[i]),
                         *(f"{_whole(v)} ({_whole(c) if c < 0 else '+' + _whole(c)})"
                           for v, c in zip(self.intake[i], self.intake_change[i]))])
        lines = [f"Estimated intake, kcal/day (change against the baseline): {n} "
                 f"individual{'s' if n != 1 else ''}, weights on days "
                 f"{', '.join(f'{d:g}' for d in self.days)}",
                 table(["Individual", "Baseline", *heads], rows)]
        if n > max_rows:
            lines.append(f"... {n - max_rows} more")
        return "\n".join(lines)

    __str__ = summary

    def __repr__(self) -> str:
        n = self.n_individuals
        return (f"<Estimate for {n} individual{'s' if n != 1 else ''}, "
                f"{len(self.days) - 1} intervals>")


def estimate_intake(*, days: Any, weight: Any, height: Any, age: Any, sex: Any,
                    progress: bool | None = None, **arguments: Any) -> Estimate:
    """The intake, interval by interval, that makes the adult model pass measured weights.

    Parameters
    ----------
    days : sequence of int
        Measurement days, increasing whole days from 0; day 0 is the start, and its
        weight is the model's starting weight.
    weight : sequence or 2-D array
        Measured weights, kg: one per day in `days` for one individual, or one row of
        them per individual. NaN marks a missing weight (not on day 0); its interval is
        merged with the next.
    height, age, sex
        As in `adult`.
    progress : bool, optional
        Show a progress bar; by default when the people are solved in several chunks.
    **arguments
        The other per-individual arguments of `adult`: pal, carb_fraction,
        baseline_carb_fraction, baseline_intake, baseline_fat, dt, sodium_change (a
        constant, mg/day) and activity_change (a constant relative change of the activity
        energy over the whole time, one for everybody or one per individual).

    Returns
    -------
    Estimate
        One constant change of intake per individual and interval.

    Raises
    ------
    ValueError
        For days that do not start at 0 or do not increase, a weight row of the wrong
        length, an argument outside what the model can run on, or an unknown argument;
        the message names the argument and what it got.

    Notes
    -----
    Intervals are solved in order, each from the state the previous ones leave, for all
    individuals at once, by a bracketed root of the weight at the interval's end. The last
    Runge-Kutta stage of the step that ends on a measurement day reads the next interval's
    first day, so a few sweeps re-solve every interval with the next one's estimate until
    they all hold together; simulating the estimate reproduces every measured weight.

    Scale readings are rounded. Rounding the weights to 0.1 kg moves the estimate of a
    one-week interval by up to about 32 kcal/day, and of a four-week interval by up to
    about 14 kcal/day (largest change over 200 random intake changes from -800 to +500
    kcal/day, for a woman of 95 kg); the shorter the interval, the more a reading error
    counts, and water and glycogen move quickly when the diet changes.

    Examples
    --------
    >>> e = qel.estimate_intake(days=[0, 28, 91], weight=[95, 93.1, 91.4], height=1.75,
    ...                         age=45, sex="female")
    >>> e.intake.round(1)          # kcal/day in each interval
    array([[1961.5, 2137.7]])
    >>> print(e.summary())
    Estimated intake, kcal/day (change against the baseline): 1 individual, weights on days 0, 28, 91
    Individual  Baseline  Days 0-28    Days 28-91
    ----------  --------  -----------  -----------
             0      2491  1962 (-529)  2138 (-353)
    """
    d = _trajectory_times("days", days, first_day_zero=True)
    if len(d) < 2 or (d != np.floor(d)).any():
        raise ValueError(f"days must be whole days from 0 with at least one day after it, "
                         f"got {check.show(days)}")
    w = check.numeric_array("weight", weight, "measured weights")
    if w.ndim not in (1, 2) or w.shape[-1] != len(d):
        raise ValueError(f"weight must have one value per day in days ({len(d)}), or one row "
                         f"of them per individual, got {check.show(w)}")
    w = np.atleast_2d(w)
    check.check_values("weight", np.where(np.isnan(w), 1.0, w),
                       "more than 0 kg, or NaN where not measured", lambda x: x > 0)
    if np.isnan(w[:, 0]).any():
        i = int(np.flatnonzero(np.isnan(w[:, 0]))[0])
        raise ValueError("weight on day 0 (the start) must be measured, got nan"
                         + (f" for individual {i}" if len(w) > 1 else ""))
    run, constants = _prepare("estimate_intake", ("days", "weight", "progress"), w[:, 0],
                              height, age, sex, arguments)
    run, arrays = _together(run, constants)
    w = np.ascontiguousarray(np.broadcast_to(w, (run.n, len(d))))
    steps = _steps("days", d, run.dt)
    rows = np.empty((run.n, int(d[-1]) + 1))
    parts = _chunks(np.arange(run.n), int(steps[-1]))
    with Progress(progress, run.n, len(parts), "estimate") as bar:
        for part in parts:
            rows[part] = _estimate(run.take(part), d.astype(np.intp), steps, w[part])
            bar.update(len(part))
    base = _Baseline.of(run)
    change = rows[:, d[:-1].astype(np.intp)]
    return Estimate(days=d, weight=w, baseline_intake=base.intake, intake_change=change,
                    intake=base.intake[:, None] + change, _run=run, _rows=rows)
