"""Cost of the children's growth series against the child model's run.

Runs `children` children aged 4 to 14 for `days` days (the kernel alone, then the
whole `qel.child` run, every time point kept) and computes their height, body mass
index, its z-score and centile, and weight status against each reference from the
run's ages and weights. Prints CPU
seconds (process time, less disturbed by other work on a shared machine than wall time)
of each part and per value, as medians over `repeats`; and, for scale, the CPU time of
one rcpchgrowth call per value on a few hundred values.

    .venv/bin/python bench/growth_cost.py [children] [days] [repeats]
"""

import statistics
import sys
import time
from collections.abc import Callable

import numpy as np
from rcpchgrowth import global_functions  # type: ignore[import-untyped]

import _qel_cpp
from qel import growth
from qel._models import Daily, prepare_child


def cpu(call: Callable[[], object]) -> float:
    start = time.process_time()
    call()
    return time.process_time() - start


def main() -> None:
    given = [int(x) for x in sys.argv[1:4]]
    children, days, repeats = given + [20000, 365, 3][len(given):]
    rng = np.random.default_rng(0)
    age = rng.uniform(4, 14, children)
    sex = rng.integers(0, 2, children).astype(float)
    run = prepare_child(age=age, sex=sex, fat_free_mass=12 + 2.5 * (age - 4),
                        fat_mass=rng.uniform(3, 10, children), days=days, intake=1800)
    kernel = run.run()  # warms the tables up as well
    a, w = kernel.series["Age"], kernel.series["Body_Weight"]
    values = a.size
    print(f"{children} children, {days} days: {values} values")
    assert isinstance(run.intake, Daily)
    kernel_args = (run.age, run.sex, run.fat_free_mass, run.fat_mass,
                   run.intake.rows(run.steps, run.dt, run.n), run.days + 1.0, run.dt, False)
    times = {"model's run alone": [cpu(lambda: _qel_cpp.child_classic(*kernel_args))
                                   for _ in range(repeats)],
             "run with growth (cdc)": [cpu(run.run) for _ in range(repeats)]}
    for reference in growth.REFERENCES:
        times[f"growth alone ({reference})"] = [
            cpu(lambda: growth.child_series(a, w, sex, np.zeros(children), reference))
            for _ in range(repeats)]
    for name, t in times.items():
        s = statistics.median(t)
        print(f"  {name:24s} {s:7.2f} s CPU  {s / values * 1e9:7.0f} ns per value")
    n = 300
    one = cpu(lambda: [global_functions.sds_for_measurement(
        reference="cdc", age=float(a[i, 0]), measurement_method="bmi",
        observation_value=float(w[i, 0]) / 1.3**2, sex="male") for i in range(n)])
    print(f"  rcpchgrowth, one call per value: {one / n * 1e9:7.0f} ns per value (BMI z only)")


if __name__ == "__main__":
    main()
