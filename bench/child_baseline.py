"""Times children's own baseline (intake="maintenance") against the reference intake.

10,000 children aged 2 to 17 (BMI z-scores from -2 to +3, heights around the median) run
for three years (1,095 days, step one day) twice each way, CDC reference:

- whole results: `qel.child` with every series on every day, the call a user makes;
- kept results: through the population engine keeping Body_Weight and BMI_Z every 30th
  day, as a large population run does, where the baseline's own work (the growth
  reference at its targets, the search for the intake, the spread of it over the
  stages) weighs most against a run that keeps little.

Runs alternate (reference, maintenance, ...) so that a slow spell on a shared machine hits
both; each time is the median of the repeats, CPU time of the process (all its threads).

    python bench/child_baseline.py [--n 10000] [--days 1095] [--repeats 3]
"""

import argparse
import gc
import statistics
import sys
import time

import numpy as np

import qel
from qel._models import prepare_child
from qel._result import Selection

TARGET = 4.0  # a baseline run may take at most this many times a reference-intake run
SEED = 20261216


def children(n, seed=SEED):
    rng = np.random.default_rng(seed)
    age = rng.uniform(2.0, 17.0, n)
    sex = rng.integers(0, 2, n).astype(np.float64)
    height_z = rng.normal(0.0, 1.0, n)
    height = qel.growth.value_for_z("height", height_z, age, sex)
    weight = qel.growth.steady_weight(rng.uniform(-2.0, 3.0, n), height_z, age, sex)
    return {"age": age, "sex": sex, "weight": weight, "height": height}


def _cpu(fn):
    gc.collect()
    start = time.process_time()
    fn()
    return time.process_time() - start


def bench(n=10_000, days=1095, repeats=3):
    kids = children(n)
    kept = Selection("child", ["Body_Weight", "BMI_Z"], keep_days=30)
    runs = {intake: prepare_child(**kids, days=days, intake=intake)
            for intake in ("reference", "maintenance")}
    cases = {
        "whole": {intake: (lambda intake=intake: qel.child(**kids, days=days, intake=intake))
                  for intake in runs},
        "kept": {intake: (lambda run=run: run.run(kept)) for intake, run in runs.items()},
    }
    times = {(way, intake): [] for way in cases for intake in runs}
    for _ in range(repeats):
        for way, calls in cases.items():
            for intake, call in calls.items():
                times[way, intake].append(_cpu(call))
    out = {"n": n, "days": days, "repeats": repeats}
    for (way, intake), t in times.items():
        out[f"{way}_{intake}_s"] = statistics.median(t)
    for way in cases:
        out[f"{way}_ratio"] = out[f"{way}_maintenance_s"] / out[f"{way}_reference_s"]
    return out


def describe(r):
    line = (f"children's baseline: {r['n']:,} children x {r['days']} days, CPU s (median of "
            f"{r['repeats']}): whole results {r['whole_maintenance_s']:.2f} against "
            f"{r['whole_reference_s']:.2f} on the reference intake = "
            f"{r['whole_ratio']:.2f}x; kept every 30th day {r['kept_maintenance_s']:.2f} "
            f"against {r['kept_reference_s']:.2f} = {r['kept_ratio']:.2f}x")
    ratio = max(r["whole_ratio"], r["kept_ratio"])
    check = (f"children's baseline: {r['n']:,} x {r['days']}", f"{ratio:.2f}x",
             f"<= {TARGET:g}x the reference intake", ratio <= TARGET)
    return line, check


def main(argv=None):
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--n", type=int, default=10_000)
    p.add_argument("--days", type=int, default=1095)
    p.add_argument("--repeats", type=int, default=3)
    a = p.parse_args(argv)
    line, (label, got, want, ok) = describe(bench(a.n, a.days, a.repeats))
    print(line)
    print(f"{'PASS' if ok else 'FAIL'}  {label}: {got} (want {want})")
    return 0


if __name__ == "__main__":
    sys.exit(main())
