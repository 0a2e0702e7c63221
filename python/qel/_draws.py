"""The draws of bands and studies: each individual run many times, with inputs drawn
around their values.

Each input varied has its own random stream per individual, keyed by the seed, the
individual's position in the population and the input alone, so the draws are the same
whatever the chunking, the workers or the other inputs varied. A `Draws` expands only
the chunk being run.
"""

import dataclasses
from collections.abc import Callable, Mapping
from typing import Any

import numpy as np
from numpy.typing import NDArray

from . import checks as check
from . import parameters
from ._models import AdultRun, ChildRun, Daily, Logistic
from ._result import Selection

Run = AdultRun | ChildRun
Float = NDArray[np.float64]

# What each input may be varied by: "absolute" adds spread x N(0, 1) to the value,
# "relative" multiplies it by 1 + spread x N(0, 1), "adherence" multiplies the whole
# intake (change) by such a factor. The code keys the input's own random stream.
VARY = {model: parameters.vary(model) for model in parameters.MODELS}
# Draws that fall outside the model's domain are drawn again from the same stream, at
# most this often, and then moved to the nearest value inside it.
_REDRAWS = 100


@dataclasses.dataclass(frozen=True)
class _Scaled(Daily):
    """An intake change multiplied by one factor per individual; `values` are those of
    the given `Daily`."""

    factor: Float = dataclasses.field(default_factory=lambda: np.ones(0))
    # The least value a scaled value may take, if any: an activity change scaled beyond
    # -1 would make the activity energy negative.
    least: float | None = None

    def take(self, index: Any) -> "_Scaled":
        values = self.values if len(self.values) == 1 else self.values[index]
        return _Scaled(values, self.factor[index], self.least)

    def rows(self, steps: int, dt: float, n: int) -> Float:
        base = Daily(self.values).rows(steps, dt, n)
        scaled = np.asarray(base * self.factor, dtype=np.float64)
        return scaled if self.least is None else np.maximum(scaled, self.least)


def check_vary(model: str, vary: Mapping[str, float] | None) -> dict[str, float]:
    """The spreads of `vary` by input name, checked against the model's inputs."""
    if vary is None:
        return {}
    if not isinstance(vary, Mapping):
        raise TypeError(f"vary must be a dict of input name to spread, got {check.show(vary)}")
    out = {}
    for name, spread in vary.items():
        if name not in VARY[model]:
            raise ValueError(f"vary names inputs of the {model} model that can be varied "
                             f"({', '.join(VARY[model])}), got {check.show(name)}")
        out[name] = check.scalar(f"vary[{name!r}]", spread, "a spread of at least 0",
                                 lambda x: x >= 0)
    return out


def standard_normals(seed: int, individual: int, code: int, draws: int,
                     ok: Callable[[Float], NDArray[np.bool_]]) -> Float:
    """`draws` standard normal numbers of one individual and input, those failing `ok`
    drawn again.

    The stream is Philox keyed by (seed, individual, input) alone, so it does not depend
    on the chunking, the workers or which other inputs vary.
    """
    rng = np.random.Generator(np.random.Philox(key=seed * 2**64 + individual * 16 + code))
    z = rng.standard_normal(draws)
    for _ in range(_REDRAWS):
        bad = ~ok(z)
        if not bad.any():
            break
        z[bad] = rng.standard_normal(int(bad.sum()))
    return z


def _drawn(kind: str, base: Float, spread: float, seed: int, code: int, draws: int,
           low: Float, high: Float, individuals: NDArray[np.int64]) -> Float:
    """Each individual's `draws` values, individual by individual, truncated to
    [low, high] (strictly above `low` where it is 0 for a relative input).

    `individuals` are the individuals' positions in the population, which key their
    streams.
    """
    out = np.empty((len(base), draws))
    for i in range(len(base)):
        b, lo, hi = base[i], low[i], high[i]
        if kind == "absolute":
            def value(z: Float) -> Float:
                return np.asarray(b + spread * z, dtype=np.float64)
        else:
            def value(z: Float) -> Float:
                return np.asarray(b * (1.0 + spread * z), dtype=np.float64)
        strict = kind != "absolute" and lo == 0

        def ok(z: Float) -> NDArray[np.bool_]:
            v = value(z)
            return np.asarray(((v > lo) if strict else (v >= lo)) & (v <= hi))
        v = value(standard_normals(seed, int(individuals[i]), code, draws, ok))
        # After the redraws, whatever is left is moved inside the domain.
        out[i] = np.clip(v, np.nextafter(lo, np.inf) if strict else lo, hi)
    return out.reshape(-1)


def _estimates(run: AdultRun) -> tuple[Float, Float]:
    """The fat mass and energy intake at the start that the adult model works out."""
    start = dataclasses.replace(run, days=0.0, intake_change=Daily(np.zeros((1, 1))),
                                sodium_change=Daily(np.zeros((1, 1))), activity_change=None)
    r = start.run(Selection("adult", ["Fat_Mass", "Energy_Intake"]))
    return r["Fat_Mass"][:, 0].copy(), r["Energy_Intake"][:, 0].copy()


def expand(run: Run, draws: int, vary: Mapping[str, float], seed: int,
           individuals: NDArray[np.int64] | None = None) -> Run:
    """The run of every individual `draws` times (individual by individual), with the
    inputs in `vary` drawn.

    `individuals` are the positions of `run`'s individuals in the population (0, 1, ...
    by default); they, with `seed`, decide the draws.
    """
    n = run.n
    people = np.arange(n) if individuals is None else np.asarray(individuals, dtype=np.int64)
    index = np.repeat(np.arange(n), draws)
    changes: dict[str, Any] = {}
    ones, inf = np.ones(n), np.full(n, np.inf)
    if isinstance(run, AdultRun) and n:
        for name in ("baseline_fat", "baseline_intake"):
            if vary.get(name, 0) > 0 and getattr(run, name) is None:
                fat, intake = _estimates(run)
                changes[name] = np.asarray(fat if name == "baseline_fat" else intake)
    for name, spread in vary.items():
        if spread == 0:
            continue
        kind, code = VARY[run.model][name]
        if kind == "adherence":
            factor = _drawn("relative", ones, spread, seed, code, draws, np.zeros(n), inf,
                            people)
            given = getattr(run, name)
            if name == "intake":
                # A child's whole intake, whatever its source, before any change.
                if isinstance(given, Logistic):
                    raise ValueError("vary['intake'] scales an intake given as numbers, the "
                                     "reference or the maintenance intake, got a logistic "
                                     "curve")
                changes["intake_factor"] = factor
                continue
            if given is None:
                continue  # nobody's intake or activity changes: nothing to adhere to
            values = given.values if len(given.values) == 1 else given.values[index]
            changes[name] = _Scaled(values, factor,
                                    least=-1.0 if name == "activity_change" else None)
            continue
        base = np.broadcast_to(changes.get(name, getattr(run, name)), (n,)).astype(np.float64)
        low, high = np.zeros(n), inf
        if name == "pal":
            low, high = np.ones(n), np.full(n, 5.0)
        elif name == "baseline_fat":
            assert isinstance(run, AdultRun)
            # Fat mass stays below body weight.
            high = np.nextafter(np.asarray(run.weight, dtype=np.float64), 0)
        changes[name] = _drawn(kind, base, spread, seed, code, draws, low, high, people)
    expanded = run.take(index)
    for name, value in changes.items():
        if isinstance(value, np.ndarray) and len(value) == n:
            changes[name] = value[index]
    drawn: Run = dataclasses.replace(expanded, **changes)
    return drawn


@dataclasses.dataclass(frozen=True)
class Draws:
    """Every individual of `base` run `draws` times, individual by individual, with the
    inputs in `vary` drawn a chunk at a time, so only a chunk's draws are ever held."""

    base: Run
    draws: int
    vary: Mapping[str, float]
    seed: int

    @property
    def model(self) -> str:
        return self.base.model

    @property
    def n(self) -> int:
        return int(self.base.n) * self.draws

    @property
    def steps(self) -> int:
        return int(self.base.steps)

    def bytes_per_individual(self, selection: Selection) -> int:
        """Memory one row of a chunk takes: a drawn individual costs what the plain one does."""
        return int(self.base.bytes_per_individual(selection))

    @property
    def dt(self) -> float:
        return float(self.base.dt)

    def take(self, index: Any) -> Run:
        """Rows `index`; only whole individuals, as the chunks hold."""
        people = np.unique(np.asarray(index, dtype=np.int64) // self.draws)
        return expand(self.base.take(people), self.draws, self.vary, self.seed, people)

    def chunk(self, index: Any) -> tuple[Run, bool]:
        index = np.asarray(index, dtype=np.int64)
        first = index[0] // self.draws
        base = self.base
        # As in ChildRun.chunk: with an intake matrix the first child's age picks the
        # intake rows, so a chunk is led by the population's first child, dropped after.
        if isinstance(base, ChildRun) and not base.rows_free() and \
                base.age[first] != base.age[0]:
            people = np.concatenate([[0], np.unique(index // self.draws)])
            run = expand(base.take(people), self.draws, self.vary, self.seed, people)
            return run.take(np.arange(self.draws - 1, run.n)), True
        return self.take(index), False
