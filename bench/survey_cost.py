"""Cost of survey weights, subgroups and cases against the same population run without.

Runs `individuals` adults for `days` days (every `every`-th day of Body_Weight and
BMI_Category kept, 30 by default) under two scenarios, baseline and a tax, and compares them
(qel.compare): once plainly, once with survey weights, groups by sex and three age
bands, and their cases and person-years. CPU time of this process (the engine's threads
included), so that waiting for a processor on a shared machine is not counted; the two
runs interleaved over `repeats`, medians.

    .venv/bin/python bench/survey_cost.py [individuals] [days] [repeats] [every]
"""

import statistics
import sys
import time

import numpy as np

import qel
from study_cost import people

SCENARIOS = {"baseline": {}, "tax": {"intake_change": -40}}
SURVEY = {"weights": "survey_weight", "by": ["sex", "age"], "bins": {"age": [18, 40, 65, 120]}}
# Weights, groups and cases may cost this much over the plain run.
TARGET = 1.15


def _people(n: int) -> dict[str, np.ndarray]:
    """The study benchmark's adults, and a survey weight for each."""
    rng = np.random.default_rng(0)
    return {**people(n, rng), "survey_weight": rng.uniform(200, 9000, n).round(2)}


def _cpu(table: dict[str, np.ndarray], days: int, every: int, **survey: object) -> float:
    start = time.process_time()
    runs = qel.population(table, days=days, keep_days=every,
                          series=["Body_Weight", "BMI_Category"], keep=False, progress=False, scenarios=SCENARIOS, **survey)
    qel.compare(runs, baseline="baseline")
    return time.process_time() - start


def bench(individuals: int = 100_000, days: int = 3650, repeats: int = 3,
          every: int = 30) -> dict[str, float]:
    survey = _people(individuals)
    plain = {k: v for k, v in survey.items() if k != "survey_weight"}
    times: dict[str, list[float]] = {"plain": [], "survey": []}
    for _ in range(repeats):
        times["plain"].append(_cpu(plain, days, every))
        times["survey"].append(_cpu(survey, days, every, **SURVEY))
    row = {"n": individuals, "days": days, "every": every,
           "plain_cpu_s": statistics.median(times["plain"]),
           "survey_cpu_s": statistics.median(times["survey"])}
    row["ratio"] = row["survey_cpu_s"] / row["plain_cpu_s"]
    return row


def describe(row: dict[str, float]) -> tuple[str, tuple[str, str, str, bool]]:
    every = "every" if row["every"] == 1 else f"every {row['every']:g}th"
    line = (f"survey: {row['n']:,} adults x {row['days']:g} days, 2 scenarios, {every} "
            f"day: plain {row['plain_cpu_s']:.2f} s CPU, with weights, groups (sex x 3 age "
            f"bands) and cases {row['survey_cpu_s']:.2f} s CPU; ratio {row['ratio']:.3f}")
    check = ("survey: weights, groups and cases / plain run", f"{row['ratio']:.2f}x",
             f"<= {TARGET}x", row["ratio"] <= TARGET)
    return line, check


def main() -> None:
    given = [int(x) for x in sys.argv[1:5]]
    individuals, days, repeats, every = given + [100_000, 3650, 3, 30][len(given):]
    line, _ = describe(bench(individuals, days, repeats, every))
    print(line)


if __name__ == "__main__":
    main()
