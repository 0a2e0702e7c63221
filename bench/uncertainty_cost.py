"""Cost of an uncertainty band against the plain population runner.

Runs `individuals` adults `draws` times each with qel.uncertainty (pal, baseline fat and
adherence varied) and, for comparison, qel.population on a table of individuals x draws
adults (the same people repeated), both over `days` days in one worker process, keeping
every series. Prints individual runs per second of each, interleaved over `repeats`
(medians), so that a slow spell on a shared machine hits both.

    .venv/bin/python bench/uncertainty_cost.py [individuals] [draws] [days] [repeats]
"""

import statistics
import sys
import time

import numpy as np

import qel


def main() -> None:
    given = [int(x) for x in sys.argv[1:5]]
    individuals, draws, days, repeats = given + [100, 200, 365, 3][len(given):]
    rng = np.random.default_rng(0)
    people = {"weight": rng.uniform(55, 120, individuals).round(1),
              "height": rng.uniform(1.5, 1.95, individuals).round(2),
              "age": rng.integers(20, 75, individuals).astype(float),
              "sex": rng.choice(["male", "female"], individuals)}
    table = {k: np.repeat(v, draws) for k, v in people.items()}
    vary = {"pal": 0.1, "baseline_fat": 0.1, "intake_change": 0.25}
    times: dict[str, list[float]] = {"band": [], "population": []}
    for _ in range(repeats):
        start = time.perf_counter()
        qel.uncertainty(draws=draws, vary=vary, days=days, intake_change=-250, workers=1,
                        **people)
        times["band"].append(time.perf_counter() - start)
        start = time.perf_counter()
        qel.population(table, days=days, intake_change=-250, workers=1, progress=False)
        times["population"].append(time.perf_counter() - start)
    runs = individuals * draws
    for name, t in times.items():
        median = statistics.median(t)
        print(f"{name:>10}: {runs} runs x {days} days in {median:.2f} s, "
              f"{runs / median:,.0f} runs/s")
    print(f"band / population time: "
          f"{statistics.median(times['band']) / statistics.median(times['population']):.2f}")


if __name__ == "__main__":
    main()
