"""Times `qel.plan` against one simulation of the same people over the same days.

100,000 adults (BMI 20 to 45, goal weights from 85 % to 105 % of today's) get a plan for
a goal on day 180, maintenance intake included. The reference is one 180-day run of the
adult model for the same people, in the chunks of individuals that `plan` solves
together, so both hold the same memory. It is timed two ways:

- like for like (the ratio the target applies to): through the population engine, on
  the same threads, keeping only Body_Weight at every time point, as each model run of
  the plans does;
- through `_qel_cpp` on one thread with every series and the category labels, the
  simulation a user gets from `qel.adult`.

Runs alternate (simulations, plan, ...) so that a slow spell on a shared machine hits
all of them; each time is the median of the repeats, as wall time and as CPU time of the
process (all its threads). It also counts how many runs of the model the plans needed
per person (model runs to the goal day, each person counted once per run it is in).

With --one it times instead one plan for one person, a woman of 95 kg (1.70 m, 40
years) to 85 kg on day 180, against one 180-day run of her by `qel.adult`, both as a
user calls them; calls alternate, and the ratio of the medians and that of the fastest
calls are reported (the fastest are the least disturbed by other work on the machine).

    python bench/plan_bench.py [--n 100000] [--days 180] [--repeats 1]
    python bench/plan_bench.py --one [--repeats 200]
"""

import argparse
import gc
import statistics
import sys
import time

import numpy as np

import _qel_cpp
import qel
from qel import _runtime as qel_engine
from qel._models import prepare_adult
from qel._result import Result, Selection

from qel import _balance as balance
from qel import plans as plan_module

TARGET = 15.0  # plans may take at most this many times one simulation
ONE_TARGET = 10.0  # one plan for one person, against one run of that person
SEED = 20261215


def people(n, seed=SEED):
    rng = np.random.default_rng(seed)
    height = rng.uniform(1.5, 2.0, n)
    weight = rng.uniform(20.0, 45.0, n) * height * height
    return dict(weight=weight, height=height, age=rng.uniform(18.0, 80.0, n),
                sex=rng.integers(0, 2, n).astype(np.float64), pal=rng.uniform(1.4, 2.0, n),
                goal_weight=np.round(weight * rng.uniform(0.85, 1.05, n), 1))


def _simulate(body, days):
    """The whole result of every chunk, through `_qel_cpp`."""
    run = prepare_adult(**body, days=days)
    for part in balance.chunks(np.arange(run.n), days):
        p = run.take(part)
        n, steps, dt = p.n, p.steps, p.dt
        Result.from_kernel(_qel_cpp.adult_baseline(
            p.weight, p.height, p.age, p.sex, p.intake_change.rows(steps, dt, n),
            p.sodium_change.rows(steps, dt, n), p.pal, p.baseline_carb_fraction,
            p.carb_fraction, dt, p.days, False), "adult")


def _simulate_kept(body, days):
    """Every chunk through the engine, keeping Body_Weight, as the plans' model runs do."""
    run = prepare_adult(**body, days=days)
    kept = Selection("adult", "Body_Weight")
    for part in balance.chunks(np.arange(run.n), days):
        run.take(part).run(kept)


def _timed(fn, *args):
    """Wall and CPU seconds of one call, the collector run before it."""
    gc.collect()
    wall, cpu = time.perf_counter(), time.process_time()
    fn(*args)
    return time.perf_counter() - wall, time.process_time() - cpu


class _Counter:
    """Counts the people in every model run of the plans."""

    def __init__(self):
        self.people = 0
        self.inner = plan_module.weights_on_day

    def __call__(self, run, changes, steps):
        self.people += run.n
        return self.inner(run, changes, steps)


def bench(n=100_000, days=180, repeats=1):
    """The median times of the plans and of both simulations, the ratios and the runs per
    person, as a dict."""
    inputs = people(n)
    goal = inputs.pop("goal_weight")
    times = {"simulation": [], "engine_simulation": [], "plan": []}
    counter = _Counter()
    result = {}

    def plans():
        result["plan"] = qel.plan(**inputs, goal_weight=goal, goal_day=days, progress=False)

    for _ in range(repeats):
        times["simulation"].append(_timed(_simulate, inputs, days))
        times["engine_simulation"].append(_timed(_simulate_kept, inputs, days))
        counter.people = 0
        plan_module.weights_on_day = counter
        try:
            times["plan"].append(_timed(plans))
        finally:
            plan_module.weights_on_day = counter.inner
    out = {"n": n, "days": days, "threads": qel_engine.threads()}
    for name, got in times.items():
        out[f"{name}_s"] = statistics.median(t for t, _ in got)
        out[f"{name}_cpu_s"] = statistics.median(c for _, c in got)
    out["ratio"] = out["plan_s"] / out["engine_simulation_s"]
    out["cpu_ratio"] = out["plan_cpu_s"] / out["engine_simulation_cpu_s"]
    out["kernel_ratio"] = out["plan_s"] / out["simulation_s"]
    out["runs_per_person"] = counter.people / n
    out["feasible"] = float(result["plan"].feasible.mean())
    return out


def describe(r):
    line = (f"plan: {r['n']:,} plans for day {r['days']} incl. maintenance {r['plan_s']:.2f} s "
            f"wall ({r['plan_cpu_s']:.2f} s CPU); one {r['days']}-day simulation like for like "
            f"(engine, {r['threads']} threads, Body_Weight kept) {r['engine_simulation_s']:.2f} s "
            f"({r['engine_simulation_cpu_s']:.2f} s CPU): {r['ratio']:.1f} x wall, "
            f"{r['cpu_ratio']:.1f} x CPU; against _qel_cpp with every series "
            f"{r['simulation_s']:.2f} s: {r['kernel_ratio']:.1f} x "
            f"({r['runs_per_person']:.1f} model runs per person, "
            f"{100 * r['feasible']:.0f} % feasible)")
    check = (f"plan: {r['n']:,} plans over one simulation (engine)", f"{r['ratio']:.1f}x",
             f"<= {TARGET:g}x", r["ratio"] <= TARGET)
    return line, check


WOMAN = dict(weight=95.0, height=1.70, age=40.0, sex="female")


def bench_one(days=180, repeats=200):
    """Median and fastest seconds of one plan and of one run of one person, as a dict."""
    def plan():
        qel.plan(**WOMAN, goal_weight=85.0, goal_day=days)

    def run():
        qel.adult(**WOMAN, days=days)

    times = {"plan": [], "simulation": []}
    cpu = {"plan": [], "simulation": []}
    plan(), run()
    for _ in range(repeats):
        for name, fn in (("plan", plan), ("simulation", run)):
            start, start_cpu = time.perf_counter(), time.thread_time()
            fn()
            times[name].append(time.perf_counter() - start)
            cpu[name].append(time.thread_time() - start_cpu)
    out = {"days": days, "repeats": repeats}
    for name, got in times.items():
        out[f"{name}_median_s"] = statistics.median(got)
        out[f"{name}_min_s"] = min(got)
        out[f"{name}_cpu_s"] = statistics.median(cpu[name])
    out["ratio"] = out["plan_median_s"] / out["simulation_median_s"]
    out["min_ratio"] = out["plan_min_s"] / out["simulation_min_s"]
    out["cpu_ratio"] = out["plan_cpu_s"] / out["simulation_cpu_s"]
    return out


def describe_one(r):
    line = (f"plan for one person (95 to 85 kg on day {r['days']}): "
            f"{1e3 * r['plan_median_s']:.2f} ms median, {1e3 * r['plan_min_s']:.2f} ms fastest; "
            f"one {r['days']}-day qel.adult run {1e3 * r['simulation_median_s']:.3f} ms median, "
            f"{1e3 * r['simulation_min_s']:.3f} ms fastest: {r['ratio']:.1f} x (medians), "
            f"{r['min_ratio']:.1f} x (fastest), {r['cpu_ratio']:.1f} x (median CPU time of "
            f"the calling thread), over {r['repeats']} calls each")
    # The fastest calls, which other work on the machine disturbs least, are checked.
    check = ("plan: one plan for one person over one run (fastest calls)",
             f"{r['min_ratio']:.1f}x", f"<= {ONE_TARGET:g}x", r["min_ratio"] <= ONE_TARGET)
    return line, check


def main(argv=None):
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--n", type=int, default=100_000, help="people (default 100000)")
    p.add_argument("--days", type=int, default=180, help="goal day (default 180)")
    p.add_argument("--repeats", type=int, default=None,
                   help="repeats (default 1, with --one 200)")
    p.add_argument("--one", action="store_true", help="one plan for one person instead")
    a = p.parse_args(argv)
    if a.one:
        result = describe_one(bench_one(a.days, a.repeats or 200))
    else:
        result = describe(bench(a.n, a.days, a.repeats or 1))
    line, (label, got, want, ok) = result
    print(line)
    print(f"{'PASS' if ok else 'FAIL'}  {label}  {got}  (want {want})")
    return 0


if __name__ == "__main__":
    sys.exit(main())
