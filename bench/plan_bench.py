"""Times `qel.plan` against one simulation of the same people over the same days.

100,000 adults (BMI 20 to 45, goal weights from 85 % to 105 % of today's) get a plan for
a goal on day 180, maintenance intake included. The reference is one 180-day run of the
adult model for the same people, in the chunks of individuals that `plan` solves
together, so both hold the same memory. Runs alternate (simulation, plan, ...) so that a
slow spell on a shared machine hits both; each time is the median of the repeats. It
also counts how many runs of the model the plans needed per person (model runs to the
goal day, each person counted once per run it is in).

    python bench/plan_bench.py [--n 100000] [--days 180] [--repeats 1]
"""

import argparse
import gc
import importlib
import statistics
import sys
import time

import numpy as np

import qel
from qel.models import prepare_adult

# The module, not the function `qel.plan` that the package exports under its name.
plan_module = importlib.import_module("qel.plan")

TARGET = 15.0  # plans may take at most this many times one simulation
SEED = 20261215


def people(n, seed=SEED):
    rng = np.random.default_rng(seed)
    height = rng.uniform(1.5, 2.0, n)
    weight = rng.uniform(20.0, 45.0, n) * height * height
    return dict(weight=weight, height=height, age=rng.uniform(18.0, 80.0, n),
                sex=rng.integers(0, 2, n).astype(np.float64), pal=rng.uniform(1.4, 2.0, n),
                goal_weight=np.round(weight * rng.uniform(0.85, 1.05, n), 1))


def _simulate(body, days):
    run = prepare_adult(**body, days=days)
    for part in plan_module._chunks(np.arange(run.n), days):
        run.take(part).run()


class _Counter:
    """Counts the people in every model run of the plans."""

    def __init__(self):
        self.people = 0
        self.inner = plan_module._weights_on_day

    def __call__(self, run, changes, steps):
        self.people += run.n
        return self.inner(run, changes, steps)


def bench(n=100_000, days=180, repeats=1):
    """The median times of both, their ratio and the runs per person, as a dict."""
    inputs = people(n)
    goal = inputs.pop("goal_weight")
    sim, plans = [], []
    counter = _Counter()
    for _ in range(repeats):
        gc.collect()
        t = time.perf_counter()
        _simulate(inputs, days)
        sim.append(time.perf_counter() - t)
        gc.collect()
        counter.people = 0
        plan_module._weights_on_day = counter
        try:
            t = time.perf_counter()
            p = qel.plan(**inputs, goal_weight=goal, goal_day=days, progress=False)
            plans.append(time.perf_counter() - t)
        finally:
            plan_module._weights_on_day = counter.inner
    s, q = statistics.median(sim), statistics.median(plans)
    return {"n": n, "days": days, "simulation_s": s, "plan_s": q, "ratio": q / s,
            "runs_per_person": counter.people / n, "feasible": float(p.feasible.mean())}


def describe(r):
    line = (f"plan: {r['n']:,} plans for day {r['days']} incl. maintenance {r['plan_s']:.2f} s, "
            f"one {r['days']}-day simulation {r['simulation_s']:.2f} s: {r['ratio']:.1f} x "
            f"({r['runs_per_person']:.1f} model runs per person, "
            f"{100 * r['feasible']:.0f} % feasible)")
    check = (f"plan: {r['n']:,} plans over one simulation", f"{r['ratio']:.1f}x",
             f"<= {TARGET:g}x", r["ratio"] <= TARGET)
    return line, check


def main(argv=None):
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--n", type=int, default=100_000, help="people (default 100000)")
    p.add_argument("--days", type=int, default=180, help="goal day (default 180)")
    p.add_argument("--repeats", type=int, default=1, help="repeats (default 1)")
    a = p.parse_args(argv)
    line, (label, got, want, ok) = describe(bench(a.n, a.days, a.repeats))
    print(line)
    print(f"{'PASS' if ok else 'FAIL'}  {label}  {got}  (want {want})")
    return 0


if __name__ == "__main__":
    sys.exit(main())
