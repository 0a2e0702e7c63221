"""The adult model's energy balance as plans and estimates question it: its start values
and constants, its steady states, and weights on chosen days for trial intakes, with the
bracketing root finder that turns them into intakes, for whole populations at once.

Body weight on a fixed day grows with a constant intake, so each question is one monotone
equation per person, solved with SciPy's vectorised bracketing root finders; every
iteration is one run of the adult model for the people not yet solved, kept to the days
it needs (`weights_on_day`). A few people are solved one at a time instead, with a
scalar bracket and Chandrupatla's method, which cost less to start. The model's start
state and constants come from the engine, as its construction sets them.
"""

from __future__ import annotations

import dataclasses
import functools
import math
from collections.abc import Mapping
from typing import Any, Callable

import numpy as np
from numpy.typing import NDArray

from . import checks as check
from . import parameters
from . import _runtime as engine
from ._models import AdultRun, Daily, prepare_adult
from ._result import Selection

Array = NDArray[np.float64]

# Arguments of `adult` that plans and estimates take as they are.
ADULT_ARGUMENTS = (*parameters.held("adult"), "dt")
# Those over time that they hold constant: sodium, then activity.
CONSTANTS = tuple(a.name for a in parameters.ADULT if a.constant)


# Root-finding tolerances, far finer than a scale or a food diary resolves.
WEIGHT_TOL = 1e-6        # kg
INTAKE_TOL = 1e-7        # kcal/day
_LEAN_TOL = 1e-10        # kg


@dataclasses.dataclass(frozen=True)
class Constants:
    """The adult model's physiological constants, as its construction sets them."""

    rho_f: float          # energy density of fat, kcal/kg
    rho_l: float          # energy density of lean tissue, kcal/kg
    gamma_f: float        # maintenance cost of fat, kcal/kg per day
    gamma_l: float        # maintenance cost of lean tissue, kcal/kg per day
    eta_f: float          # cost of depositing fat, kcal/kg
    eta_l: float          # cost of depositing lean tissue, kcal/kg
    beta_tef: float       # thermic share of a change in intake
    beta_at: float        # adaptive-thermogenesis share of a change in intake
    partition_c: float    # kg; 10.4 * rho_l / rho_f
    xi_na: float          # sodium balance of extracellular fluid, mg/L per day
    xi_ci: float          # effect of carbohydrate intake on sodium balance, mg/day
    rmr_weight: float     # resting expenditure per kg, kcal/day
    rmr_age: float        # per year of age, kcal/day
    rmr_height: float     # per m of height, kcal/day
    rmr_offset_0: float   # kcal/day, men
    rmr_offset_1: float   # kcal/day, women
    glycogen_init: float  # kg
    glycogen_weight: float  # body weight per kg of glycogen, with the water it binds


@functools.cache
def constants() -> Constants:
    """The adult model's constants, read once from the kernel."""
    return Constants(**engine.extension().adult_constants())


def weights_on_day(run: AdultRun, changes: Array, steps: NDArray[np.intp]) -> Array:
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
class Baseline:
    """The adult model's start values and constants that a steady state depends on, as its
    construction sets them."""

    intake: Array          # kcal/day
    rmr_pal: Array         # expenditure at the start, kcal/day
    fat: Array             # kg
    lean: Array            # kg
    ecf: Array             # L
    glycogen: Array        # kg
    delta: Array           # kcal/day per kg
    k: Array               # kcal/day
    carb_intake: Array     # kcal/day

    @classmethod
    def of(cls, run: AdultRun) -> Baseline:
        start = engine.extension().adult_start(
            run.weight, run.height, run.age, run.sex, run.pal, run.baseline_carb_fraction,
            run.carb_fraction, run.dt, run.baseline_intake, run.baseline_fat)
        return cls(**{f.name: start[f.name] for f in dataclasses.fields(cls)})


def steady_change(run: AdultRun, base: Baseline, sodium: Array, activity: Array,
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
    c = constants()
    carb = run.carb_fraction
    scale = c.rho_l / (c.rho_f * c.partition_c)
    share = 1.0 - c.beta_tef - c.beta_at
    # The activity coefficient changes; K, fixed at the start, does not.
    delta = base.delta * (1.0 + activity)

    def change_at(lean: Array, i: NDArray[np.intp]) -> Array:
        fat = base.fat[i] * np.exp((lean - base.lean[i]) * scale)
        out: Array = (goal[i] * delta[i] + base.k[i] + c.gamma_l * lean + c.gamma_f * fat
                      - base.intake[i]) / share
        return out

    def excess(lean: Array, i: NDArray[np.intp]) -> Array:
        fat = base.fat[i] * np.exp((lean - base.lean[i]) * scale)
        change = change_at(lean, i)
        ratio = (base.intake[i] + change) * carb[i] / base.carb_intake[i]
        # NaN where the carbohydrate intake would fall below 0: no such steady state. The
        # solvers run with invalid values ignored.
        glycogen = base.glycogen[i] * np.sqrt(ratio)
        ecf = base.ecf[i] + (sodium[i] - c.xi_ci * (1.0 - ratio)) / c.xi_na
        out: Array = ((fat + lean) + ecf + c.glycogen_weight * glycogen) - goal[i]
        return out

    n = len(goal)
    i = np.arange(n)
    lean0 = base.lean + (goal - run.weight)
    if n <= ONE_BY_ONE:
        lean = one_by_one(excess, lean0 - 1.0, lean0 + 1.0, None, _LEAN_TOL,
                          WEIGHT_TOL * 1e-3)[0]
        found = np.isfinite(lean)
        return np.where(found, change_at(np.where(found, lean, base.lean), i), np.nan)
    from scipy.optimize import elementwise  # type: ignore[import-untyped, unused-ignore]

    with np.errstate(invalid="ignore", over="ignore"):
        b = elementwise.bracket_root(excess, lean0 - 1.0, lean0 + 1.0, args=(i,))
        r = elementwise.find_root(excess, b.bracket, args=(i,), tolerances=dict(
            xatol=_LEAN_TOL, xrtol=0.0, fatol=WEIGHT_TOL * 1e-3, frtol=0.0))
    ok = (b.status == 0) & (r.status == 0)
    change: Array = np.where(ok, change_at(np.where(ok, r.x, base.lean), i), np.nan)
    return change


# Up to this many individuals are solved one at a time: setting up SciPy's elementwise
# solvers costs more than several runs of the model of one person.
ONE_BY_ONE = 8
# Doublings of a bracket's width before a root counts as out of reach.
_MAX_DOUBLINGS = 60


def one_by_one(f: Callable[[Array, NDArray[np.intp]], Array], xl: Array, xr: Array,
               lowest: Array | None, xatol: float, fatol: float) -> tuple[Array, Array]:
    """The roots of `f(x, i)`, increasing in x, for each i on its own, searched from the
    brackets [`xl`, `xr`], widened away from where `f` has the wrong sign (never below
    `lowest`, if given).

    Returns the roots, NaN where no bracket holds one, and the slope of `f` across the
    bracket found. A root is within `xatol` of the true one, or `f` there within `fatol`
    of 0: the tolerances of the elementwise path.
    """
    n = len(xl)
    roots, slopes = np.full(n, np.nan), np.full(n, np.nan)
    for k in range(n):
        at = np.array([k])

        def g(x: float) -> float:
            return float(f(np.array([x]), at)[0])

        floor = -math.inf if lowest is None else float(lowest[k])
        with np.errstate(invalid="ignore", over="ignore"):
            ends = _bracket(g, float(xl[k]), float(xr[k]), floor)
            if ends is None:
                continue
            (a, fa), (b, fb) = ends
            slopes[k] = (fb - fa) / (b - a)
            roots[k] = _chandrupatla(g, a, fa, b, fb, xatol, fatol)
    return roots, slopes


def _bracket(g: Callable[[float], float], a: float, b: float,
             floor: float) -> tuple[tuple[float, float], tuple[float, float]] | None:
    """Ends a <= b, with their values, between which the increasing `g` changes sign;
    None if there are none above `floor` or `g` is not finite on the way."""
    fa, fb = g(a), g(b)
    width = b - a
    for _ in range(_MAX_DOUBLINGS):
        if not (math.isfinite(fa) and math.isfinite(fb)):
            return None
        if fa <= 0.0 <= fb:
            return (a, fa), (b, fb)
        width *= 2.0
        if fa > 0.0:
            if a <= floor:
                return None
            b, fb = a, fa
            a = max(a - width, floor)
            fa = g(a)
        else:
            a, fa = b, fb
            b = b + width
            fb = g(b)
    return None


def _chandrupatla(g: Callable[[float], float], a: float, fa: float, b: float, fb: float,
                  xatol: float, fatol: float) -> float:
    """The root of `g` between a and b, where it changes sign, by Chandrupatla's method
    (Chandrupatla 1997, Adv Eng Softw 28:145-149): inverse quadratic interpolation where
    it is safe, bisection elsewhere, after a first secant step."""
    if fa == 0.0:
        return a
    if fb == 0.0:
        return b
    c, fc = a, fa
    # A secant step first: the functions solved here are nearly straight.
    t = fb / (fb - fa)
    for _ in range(200):
        x = b + t * (a - b)
        fx = g(x)
        if not math.isfinite(fx):
            return math.nan
        if (fx > 0.0) == (fb > 0.0):
            c, fc = b, fb
        else:
            c, fc = a, fa
            a, fa = b, fb
        b, fb = x, fx
        best, fbest = (b, fb) if abs(fb) < abs(fa) else (a, fa)
        if abs(fbest) <= fatol:
            return best
        limit = 0.5 * xatol / abs(a - b)
        if limit > 0.5:
            return best
        xi = (b - a) / (c - a)
        phi = (fb - fa) / (fc - fa)
        if phi * phi < xi and (1.0 - phi) * (1.0 - phi) < 1.0 - xi:
            t = (fb / (fa - fb) * fc / (fa - fc)
                 + (c - b) / (a - b) * fb / (fc - fb) * fa / (fc - fa))
        else:
            t = 0.5
        t = min(1.0 - limit, max(limit, t))
    return math.nan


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


def root(f: Callable[[Array, NDArray[np.intp]], Array], guess: Array, width: Array,
          lowest: Array | None = None) -> tuple[Array, Array]:
    """The root of `f(x, i)`, increasing in x, for each i, searched from `guess` ± `width`.

    Returns the roots, NaN where no bracket holds one (above `lowest`, if given) or it was
    not found, and the slope of `f` across the bracket first found around each.
    """
    n = len(guess)
    i = np.arange(n)
    xl, xr = guess - width, guess + width
    if lowest is not None:
        xl = np.maximum(xl, lowest)
        xr = np.maximum(xr, xl + width)
    if n <= ONE_BY_ONE:
        return one_by_one(f, xl, xr, lowest, INTAKE_TOL, WEIGHT_TOL)
    from scipy.optimize import elementwise  # type: ignore[import-untyped, unused-ignore]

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
                xatol=INTAKE_TOL, xrtol=0.0, fatol=WEIGHT_TOL, frtol=0.0))
            out[found] = np.where(r.status == 0, r.x, np.nan)
    return out, slope

# Bytes per individual and time point of a chunk solved together: the kernel builds every
# series even when one day of one is kept.
_BYTES_PER_POINT = 400


def chunks(order: NDArray[np.intp], steps: int) -> list[NDArray[np.intp]]:
    size = engine.chunk_rows(_BYTES_PER_POINT * (steps + 1))
    return [order[k:k + size] for k in range(0, len(order), size)]

def prepare(caller: str, own: tuple[str, ...], weight: Any, height: Any, age: Any, sex: Any,
             arguments: dict[str, Any]) -> tuple[AdultRun, dict[str, Array]]:
    """The checked adult run of everybody, and the constant sodium change (mg/day) and
    activity change (relative) by name."""
    for name in arguments:
        if name not in ADULT_ARGUMENTS:
            names = ("weight", "height", "age", "sex", *own, *ADULT_ARGUMENTS)
            raise ValueError(f"{caller} has no argument {name!r}; it takes "
                             f"{', '.join(names)}")
    arguments = dict(arguments)
    constants = {a.name: a.held(arguments.pop(a.name, a.default)) for a in parameters.ADULT
                 if a.constant}
    run = prepare_adult(weight=weight, height=height, age=age, sex=sex, days=0, **arguments)
    return run, constants


def activity(inputs: Mapping[str, Any]) -> Array:
    """The constant change of activity of each individual of a run's `inputs`."""
    active = inputs["activity_change"]
    n = len(inputs["weight"])
    return np.zeros(n) if active is None else np.broadcast_to(active.values[:, 0], (n,))


def same_diet(run: AdultRun) -> NDArray[np.bool_]:
    """Whether each individual's carbohydrate share stays what it was before the run."""
    same: NDArray[np.bool_] = run.carb_fraction == run.baseline_carb_fraction
    return same


def together(run: AdultRun, arrays: dict[str, Array]) -> tuple[AdultRun, dict[str, Array]]:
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


def time_steps(name: str, days: Array, dt: float) -> NDArray[np.intp]:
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
