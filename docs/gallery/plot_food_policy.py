"""
A food policy on a synthetic population of adults
=================================================

Two policies that lower what adults eat: a tax that cuts 40 kcal/day, and a
reformulation of foods that cuts 20 kcal/day, against no change. How do the weights of a
population move over ten years, and how many fewer people have obesity?

The population is synthetic: adults of plausible build, drawn with a fixed seed. It has
2,000 people here so the page builds in seconds; a study would run a national survey's
table of a few hundred thousand the same way, from a CSV or Parquet file, in chunks
spread over processes or a Dask cluster.
"""

# %%
# The population
# --------------
import tempfile
from pathlib import Path

import matplotlib.pyplot as plt
import numpy as np

import qel

rng = np.random.default_rng(20240601)
n = 2000
sex = rng.integers(0, 2, n)
height = np.where(sex == 0, rng.normal(1.76, 0.07, n), rng.normal(1.63, 0.065, n)).round(2)
bmi = np.clip(rng.lognormal(np.log(26.5), 0.17, n), 17, 50)
people = {"id": np.arange(n), "weight": (bmi * height**2).round(1), "height": height,
          "age": rng.integers(20, 80, n), "sex": np.where(sex == 1, "female", "male"),
          "pal": rng.uniform(1.4, 1.9, n).round(2)}

# %%
# Three scenarios, ten years
# --------------------------
# Each chunk of people is prepared once and run under every scenario. Body weight and
# the BMI category are kept every 30 days; the people's rows go to a Parquet file, and
# the statistics of each scenario come back. One worker: the chunks run in this process,
# each split among threads, one per processor.
scenarios = {"baseline": {}, "tax": {"intake_change": -40},
             "reformulation": {"intake_change": -20}}
with tempfile.TemporaryDirectory() as tmp:
    runs = qel.population(people, days=3650, keep_days=30,
                          series=["Body_Weight", "BMI_Category"], scenarios=scenarios,
                          output=Path(tmp) / "policy.parquet", workers=1, progress=False)
print(runs["tax"])

# %%
# Weight under the tax: the mean and median with the 5-95 % and 25-75 % ranges of the
# population.
fig = runs["tax"].plot()

# %%
# The percentiles of body weight on the last day, under each scenario:
for name, summary in runs.items():
    p = [summary.percentile("Body_Weight", q)[-1] for q in (5, 50, 95)]
    print(f"{name:14s} 5 %: {p[0]:5.1f} kg   median: {p[1]:5.1f} kg   95 %: {p[2]:5.1f} kg")

# %%
# Against no change
# -----------------
# `qel.compare` gives each scenario's difference from the baseline: in mean weight and,
# in percentage points, in the share of each BMI category.
comparison = qel.compare(runs, baseline="baseline")
print(comparison)

# %%
# The difference in mean weight and in the share with obesity over the ten years:
fig = comparison.plot()
plt.show()
