"""
A sugar-drink levy in a weighted survey
=======================================

A levy on sugary drinks lowers what adults drink, but by how much is uncertain: say
40 kcal/day, with a standard deviation of 10 kcal/day. Run on a national examination
survey, what does it do to the share of adults with obesity, by sex and age group, and
how many cases of obesity does it prevent, with how many person-years of obesity
averted over five years? Each answer with its 95 % uncertainty interval.

The survey is synthetic (``examples/survey.py``): 500 respondents with survey weights,
over-sampled groups carrying smaller weights, the weights summing to ten million
people. 500 respondents and 20 draws keep the page quick; a study would run a real
survey's few thousand respondents with 200 draws or more, the same way.
"""

# %%
# The survey
# ----------
# Each respondent stands for `survey_weight` people. The columns the study does not
# use (ethnicity and income here) are left out of the table it runs.
import sys
from pathlib import Path

import matplotlib.pyplot as plt
import numpy as np

import qel

try:
    here = Path(__file__).resolve().parent
except NameError:  # sphinx-gallery runs it from its own folder, without __file__
    here = Path.cwd()
sys.path.insert(0, str(here.parent.parent / "examples"))
import survey  # noqa: E402  (examples/survey.py)

respondents = survey.make(500)
table = {k: v for k, v in respondents.items() if k not in ("ethnicity", "income")}
print(f"{len(table['id'])} respondents representing "
      f"{table['survey_weight'].sum():,.0f} people; weights from "
      f"{table['survey_weight'].min():,.0f} to {table['survey_weight'].max():,.0f}")

# %%
# The study: a baseline and the levy, five years
# ----------------------------------------------
# The levy's effect is a distribution, drawn once per draw for everybody. Draw k gives
# the baseline and the levy the same random numbers (common random numbers), so the
# difference between them is not drowned in the noise of the draws. The point estimate
# runs the levy at its centre, 40 kcal/day.
runs = qel.population(table, days=5 * 365, keep_days=73, weights="survey_weight",
                      by=["sex", "age"], bins={"age": [20, 40, 60, 80]},
                      scenarios={"baseline": {},
                                 "levy": {"intake_change": qel.Normal(-40, 10)}},
                      draws=20, seed=2015, progress=False)
levy = qel.compare(runs, baseline="baseline")

# %%
# Weighted prevalence of obesity by sex and age group
# ---------------------------------------------------
# Shares of the people represented (weighted), at the start and after five years.
base, after = runs["baseline"], runs["levy"]
print(f"{'group':<15}{'start':>8}{'baseline':>10}{'levy':>8}  (% with obesity, weighted)")
for key, group in base.groups.items():
    share = 100 * group.categories["Obese"] / group.represented
    with_levy = 100 * after.groups[key].categories["Obese"][-1] / group.represented
    print(f"{', '.join(key):<15}{share[0]:8.1f}{share[-1]:10.1f}{with_levy:8.1f}")

# %%
# Cases prevented and person-years averted
# ----------------------------------------
# People represented with obesity, less the baseline's, after five years; and that
# difference over the five years, in person-years. Negative: prevented. The intervals
# are the 2.5th and 97.5th percentiles over the draws.
cases, cases_ui = levy.cases["levy"]["Obese"][-1], levy.cases_ui["levy"]["Obese"][:, -1]
years, years_ui = (levy.person_years["levy"]["Obese"][-1],
                   levy.person_years_ui["levy"]["Obese"][:, -1])
print(f"cases of obesity prevented: {-cases:,.0f} "
      f"(95 % UI {-cases_ui[1]:,.0f} to {-cases_ui[0]:,.0f})")
print(f"person-years with obesity averted: {-years:,.0f} "
      f"(95 % UI {-years_ui[1]:,.0f} to {-years_ui[0]:,.0f})")
print()
print(levy.cases_table(per=100_000))

# %%
# The difference over time, with its interval
# -------------------------------------------
# Mean weight and the share with obesity, levy less baseline, shaded with the 95 %
# interval over the draws. With 500 respondents each one stands for about 20,000
# people, so the share moves in steps as respondents cross a BMI of 30: a larger survey
# smooths the steps, more draws smooth the interval's edges.
fig = levy.plot("Body_Weight", "Obese")

# %%
# Cases prevented over time:
fig, ax = plt.subplots(figsize=(6, 3.5), layout="constrained")
t = levy.time / 365
low, high = -levy.cases_ui["levy"]["Obese"]
ax.fill_between(t, high, low, alpha=0.25, linewidth=0, label="95 % UI")
ax.plot(t, -levy.cases["levy"]["Obese"], label="point estimate")
ax.set_xlabel("Time (years)")
ax.set_ylabel("Cases of obesity prevented")
ax.legend()

# %%
# What the intervals cover
# ------------------------
# Only what was drawn: the levy's effect on intake. They leave out the sampling error of
# the survey, the uncertainty of the survey weights, and the model's own structural
# uncertainty (its equations and coefficients), unless those are drawn too.
