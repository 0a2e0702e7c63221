"""A population run as a careful NumPy user writes it: the NumPy adult model in blocks of
10,000 people, each block's kept days written as row groups of one Parquet file with
`pyarrow.parquet.ParquetWriter`, in one process.

    python bench/numpy_population.py TABLE.csv OUT.parquet --days 365 [--keep-days 30]
        [--series Body_Weight] [--statistics]

With --statistics it also computes what `qel population` computes beside the file: per
kept day, the mean, SD, minimum and maximum of every numeric series (merged block by
block) and the 5th, 50th and 95th percentiles of the series qel's summary shows
(Body_Weight if kept, else every numeric series), from all their values kept until the
end, and prints a summary line.

TABLE.csv holds weight, height, age, sex, intake_change, sodium_change, pal,
baseline_carb_fraction and carb_fraction (as bench/run.py writes it). The file has the
columns of `qel population --parquet`: Individual, Time and the kept series, with
BMI_Category as a dictionary of its labels.
"""

import argparse
import sys
from pathlib import Path

import numpy as np
import pyarrow as pa
import pyarrow.parquet as pq

sys.path.insert(0, str(Path(__file__).parent))
import numpy_models as nm  # noqa: E402

BLOCK = 10_000
SERIES = ("Age", "Adaptive_Thermogenesis", "Extracellular_Fluid", "Glycogen", "Fat_Mass",
          "Lean_Mass", "Body_Weight", "Body_Mass_Index", "BMI_Category", "Energy_Intake",
          "Total_Expenditure")


def main(argv=None):
    p = argparse.ArgumentParser()
    p.add_argument("table")
    p.add_argument("out")
    p.add_argument("--days", type=float, default=365)
    p.add_argument("--keep-days", type=int)
    p.add_argument("--series")
    p.add_argument("--statistics", action="store_true")
    a = p.parse_args(argv)
    t = np.loadtxt(a.table, delimiter=",", skiprows=1, ndmin=2)
    n = t.shape[0]
    steps = int(a.days)
    cols = np.arange(steps + 1)
    if a.keep_days:
        cols = np.union1d(cols[::a.keep_days], [steps])
    names = a.series.split(",") if a.series else SERIES
    numeric = [name for name in names if name != "BMI_Category"]
    shown = [name for name in numeric if name == "Body_Weight"] or numeric
    stats = {}    # name: count, mean, sum of squared deviations, minimum, maximum per day
    values = {name: [] for name in shown}
    writer = None
    for start in range(0, n, BLOCK):
        b = t[start:start + BLOCK]
        m = len(b)
        # One constant change per person, as the table holds it, for every day.
        ei = np.repeat(b[:, 4][None, :], steps + 1, axis=0)
        na = np.repeat(b[:, 5][None, :], steps + 1, axis=0)
        out = nm.adult_baseline(b[:, 0], b[:, 1], b[:, 2], b[:, 3], ei, na, b[:, 6], b[:, 7],
                                b[:, 8], 1.0, a.days, False)
        data = {"Individual": np.repeat(np.arange(start, start + m), len(cols)),
                "Time": np.tile(out["Time"][cols], m)}
        for name in names:
            if name == "BMI_Category":  # codes from the kept days' BMI, not the labels
                codes = nm.category_codes(out["Body_Mass_Index"][:, cols]).reshape(-1)
                data[name] = pa.DictionaryArray.from_arrays(
                    pa.array(codes), pa.array(list(nm.CATEGORIES)))
            else:
                data[name] = np.ascontiguousarray(out[name][:, cols]).reshape(-1)
        if a.statistics:
            for name in numeric:
                v = out[name][:, cols]
                mean, m2 = v.mean(axis=0), ((v - v.mean(axis=0)) ** 2).sum(axis=0)
                low, high = v.min(axis=0), v.max(axis=0)
                if name not in stats:
                    stats[name] = (m, mean, m2, low, high)
                else:  # Chan, Golub and LeVeque's pairwise update
                    k, mean0, m20, low0, high0 = stats[name]
                    delta = mean - mean0
                    stats[name] = (k + m, mean0 + delta * (m / (k + m)),
                                   m20 + m2 + delta**2 * (k * m / (k + m)),
                                   np.minimum(low0, low), np.maximum(high0, high))
                if name in values:
                    values[name].append(v.copy())
        table = pa.table(data)
        if writer is None:
            writer = pq.ParquetWriter(a.out, table.schema)
        writer.write_table(table)
    writer.close()
    if a.statistics:
        for name in shown:
            every = np.concatenate(values.pop(name))
            pct = np.percentile(every, [5, 50, 95], axis=0)
            k, mean, m2, low, high = stats[name]
            sd = np.sqrt(m2 / max(k - 1, 1))
            print(f"{name} last day: mean {mean[-1]:.3f} SD {sd[-1]:.3f} min {low[-1]:.3f} "
                  f"max {high[-1]:.3f} 5/50/95 % {pct[0, -1]:.3f} {pct[1, -1]:.3f} "
                  f"{pct[2, -1]:.3f}")


if __name__ == "__main__":
    main()
