"""What an activity change costs the engine's adult runs.

Runs the engine's `adult_baseline` on N adults over DAYS days (one step a day), keeping
Body_Weight on the last day, on one thread, three ways: without an activity change, with
a matrix of zeros, and with one of 20 %. It prints the median CPU time of REPEATS calls
of each (process CPU time, which another process on the machine slows less than wall
time).

    python bench/activity_cost.py [N] [DAYS] [REPEATS] [ENGINE_DIR] [WAYS]

ENGINE_DIR, if given and not "-", is a directory holding another build of `_engine*.so`
(for example one built from the commit before the activity change) to time instead of the
installed one; it is then timed without an activity change only, the one call it has.
WAYS picks some of the three, comma-separated: without,zeros,20%.
Under valgrind --tool=callgrind --toggle-collect='qel::engine::run_adult*' with REPEATS 1
and one way, the instruction count compares builds without the noise of a shared machine.
"""

import importlib.util
import statistics
import sys
import time
from pathlib import Path

import numpy as np

n = int(sys.argv[1]) if len(sys.argv) > 1 else 5000
days = int(sys.argv[2]) if len(sys.argv) > 2 else 365
repeats = int(sys.argv[3]) if len(sys.argv) > 3 else 5
if len(sys.argv) > 4 and sys.argv[4] != "-":
    path = next(Path(sys.argv[4]).glob("_engine*.so"))
    spec = importlib.util.spec_from_file_location("qel._engine", path)
    assert spec is not None and spec.loader is not None
    engine = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(engine)
    ways = ["without"]
else:
    from qel import _engine as engine
    ways = sys.argv[5].split(",") if len(sys.argv) > 5 else ["without", "zeros", "20%"]

rng = np.random.default_rng(1)
height = rng.uniform(1.5, 2.0, n)
args = (rng.uniform(18.0, 40.0, n) * height**2, height, rng.uniform(20.0, 80.0, n),
        rng.integers(0, 2, n) * 1.0, np.full((days + 1, n), -300.0), np.zeros((days + 1, n)),
        rng.uniform(1.4, 2.0, n), np.full(n, 0.5), np.full(n, 0.5), 1.0, float(days), False,
        np.array([days]), ["Body_Weight"], 1)
extra = {"without": (), "zeros": (np.zeros((days + 1, n)),),
         "20%": (np.full((days + 1, n), 0.2),)}
for way in ways:
    times = []
    for _ in range(repeats):
        start = time.process_time()
        engine.adult_baseline(*args, *extra[way])
        times.append(time.process_time() - start)
    print(f"{way:>8}: {1000 * statistics.median(times):8.1f} ms CPU, {n} adults x {days} days")
