"""Cost of a study's draws against one run of the same study, and their memory.

Runs `individuals` adults for `days` days (every 30th day of Body_Weight and
BMI_Category kept) under two scenarios, baseline and a levy whose effect on intake is
drawn, Normal(-40, 10), with `draws` draws (qel.population(..., draws=, seed=)), and
compares them (qel.compare, with the intervals). Each run is timed in a fresh process
(wall and CPU time, the engine's threads included, and the peak resident memory), once
without draws and once with: the draws may cost at most (draws + 1) x the run without
(the point estimate and each draw are one run), and their memory is the one run's plus
the per-draw statistics.

    .venv/bin/python bench/study_cost.py [individuals] [days] [draws]
"""

import json
import resource
import subprocess
import sys
import time

import numpy as np

import qel

# Draws may cost this much over (draws + 1) runs of the study without them: each draw is
# one run, within 5 % for the noise of CPU time on a shared machine.
TARGET = 1.05


def people(n: int, rng: np.random.Generator | None = None) -> dict[str, np.ndarray]:
    """The benchmark's adults, drawn from `rng` (seed 0 by default)."""
    rng = np.random.default_rng(0) if rng is None else rng
    return {"weight": rng.uniform(55, 120, n).round(1),
            "height": rng.uniform(1.5, 1.95, n).round(2),
            "age": rng.integers(20, 75, n).astype(float),
            "sex": rng.choice(["male", "female"], n)}


def probe(individuals: int, days: int, draws: int) -> dict[str, float]:
    """One run of the study in this process: its wall and CPU seconds and peak memory."""
    table = people(individuals)
    levy = qel.Normal(-40, 10) if draws else -40.0
    study = {"draws": draws, "seed": 1} if draws else {}
    start, cpu = time.perf_counter(), time.process_time()
    runs = qel.population(table, days=days, keep_days=30,
                          series=["Body_Weight", "BMI_Category"], keep=False, progress=False,
                          scenarios={"baseline": {}, "levy": {"intake_change": levy}},
                          **study)
    qel.compare(runs, baseline="baseline")
    return {"wall_s": time.perf_counter() - start, "cpu_s": time.process_time() - cpu,
            "peak_mb": resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024}


def _fresh(individuals: int, days: int, draws: int) -> dict[str, float]:
    out = subprocess.run([sys.executable, __file__, "--probe", str(individuals), str(days),
                          str(draws)], check=True, capture_output=True, text=True).stdout
    got: dict[str, float] = json.loads(out)
    return got


def bench(individuals: int = 100_000, days: int = 3650, draws: int = 200) -> dict[str, float]:
    one = _fresh(individuals, days, 0)
    many = _fresh(individuals, days, draws)
    return {"n": individuals, "days": days, "draws": draws,
            "one_s": one["wall_s"], "one_cpu_s": one["cpu_s"], "one_mb": one["peak_mb"],
            "draws_s": many["wall_s"], "draws_cpu_s": many["cpu_s"],
            "draws_mb": many["peak_mb"],
            "ratio": many["cpu_s"] / ((draws + 1) * one["cpu_s"])}


def describe(row: dict[str, float]) -> tuple[str, tuple[str, str, str, bool]]:
    line = (f"study: {row['n']:,} adults x {row['days']:g} days, 2 scenarios, every 30th "
            f"day: one run {row['one_s']:.2f} s wall ({row['one_cpu_s']:.2f} s CPU, peak "
            f"{row['one_mb']:.0f} MB); {row['draws']:g} draws {row['draws_s']:.1f} s wall "
            f"({row['draws_cpu_s']:.1f} s CPU, peak {row['draws_mb']:.0f} MB); CPU / "
            f"((draws + 1) x one run) {row['ratio']:.3f}")
    check = ("study: draws / ((draws + 1) x one run), CPU", f"{row['ratio']:.2f}x",
             f"<= {TARGET}x", row["ratio"] <= TARGET)
    return line, check


def main() -> None:
    if sys.argv[1:2] == ["--probe"]:
        individuals, days, draws = (int(x) for x in sys.argv[2:5])
        print(json.dumps(probe(individuals, days, draws)))
        return
    given = [int(x) for x in sys.argv[1:4]]
    individuals, days, draws = given + [100_000, 3650, 200][len(given):]
    line, _ = describe(bench(individuals, days, draws))
    print(line)


if __name__ == "__main__":
    main()
