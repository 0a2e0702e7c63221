"""
Children under two school-food scenarios
========================================

A school serves lunches that hold 60 kcal less than today's on school days. How does
that change the weight status of its pupils over two years, and the share of them with
obesity?

The pupils are synthetic: 300 children aged 6 to 10, with heights and weights drawn
around the CDC 2000 medians, as measured at a school check. A study would take a
cohort's measured weights and heights the same way; at the size of a region (say 100,000
pupils, every 30th day kept), leave out ``workers=1`` and the chunks run on a thread per
core.

Today each pupil eats what keeps them on the BMI centile they are on: their own
baseline, worked out from the model's energy balance, which is what children eat in qel
unless told otherwise (``intake="maintenance"``, the default). The new lunches are a
change from it, and their effect is read as a difference from the baseline. Weight status is judged by BMI centiles for age and sex against CDC 2000 (see
the guide's page on children): "Obesity" at or above the 95th centile, "Severe obesity"
at or above 120 % of the 95th-centile BMI or a BMI of 35. The share *with obesity*
counts both.
"""

# %%
# The pupils
# ----------
import matplotlib.pyplot as plt
import numpy as np

import qel

rng = np.random.default_rng(3)
n = 300
age = rng.uniform(6, 10, n).round(2)
sex = rng.integers(0, 2, n).astype(float)          # 0 male, 1 female
height_z, bmi_z = rng.normal(0, 1, n), rng.normal(0.5, 1.1, n)
pupils = {"age": age, "sex": sex,
          "height": qel.growth.value_for_z("height", height_z, age, sex).round(3),
          "weight": qel.growth.steady_weight(bmi_z, height_z, age, sex).round(1)}

# %%
# Two scenarios
# -------------
# Both start from each pupil's own baseline. The new lunches take 60 kcal off every
# school day: five days a week, 38 weeks a year.
days = 730
day = np.arange(days + 1)
school_day = (day % 7 < 5) & (day % 365 < 38 * 7)
runs = qel.population(pupils, "child", days=days, keep_days=5, workers=1, progress=False,
                      series=["Body_Mass_Index", "BMI_Z", "Weight_Status"],
                      scenarios={"today's lunches": {},
                                 "new lunches": {"intake_change": -60.0 * school_day}})
print(runs["new lunches"])

# %%
# The share with obesity
# ----------------------
# Every fifth day, the share of pupils whose BMI is at or above the 95th centile for their
# age and sex, in each scenario. On today's lunches it stays where it is; the new lunches
# lower it.
share = {name: 100 * np.isin(r.weight_status, ["Obesity", "Severe obesity"]).mean(axis=0)
         for name, r in runs.items()}
time = runs["new lunches"].time
fig, (top, bottom) = plt.subplots(2, 1, figsize=(6, 5.5), sharex=True)
for name, s in share.items():
    top.plot(time / 365, s, label=name)
top.set_ylabel("Pupils with obesity\n(% of all 300)")
top.set_ylim(bottom=0)
top.set_title("Obesity by CDC 2000 BMI centiles, 300 pupils aged 6 to 10")
top.legend()
bottom.plot(time / 365, share["new lunches"] - share["today's lunches"], color="C1")
bottom.axhline(0, color="0.4", linewidth=0.8)
bottom.set_ylabel("Difference from\ntoday (pp)")
bottom.set_xlabel("Time (years)")
fig.tight_layout()

# %%
# At the start and after each year, in %:
for j in np.flatnonzero(np.isin(time, [0, 365, 730])):
    print(f"day {time[j]:3.0f}: " + ", ".join(f"{name} {s[j]:.1f}" for name, s in share.items()))

# %%
# Weight status
# -------------
# ``qel.compare`` gives, per time point, the difference of every weight-status share
# from today's lunches in percentage points, and of the mean BMI z-score and BMI:
comparison = qel.compare(runs, baseline="today's lunches")
print(comparison.table(["BMI_Z", "Body_Mass_Index"]))

# %%
# and the share of each weight status after two years, today and with the new lunches:
statuses = ["Underweight", "Healthy weight", "Overweight", "Obesity", "Severe obesity"]
fig, ax = plt.subplots(figsize=(6, 3.5))
width = 0.4
for k, (name, r) in enumerate(runs.items()):
    end = [100 * np.mean(r.weight_status[:, -1] == s) for s in statuses]
    ax.bar(np.arange(len(statuses)) + (k - 0.5) * width, end, width, label=name)
ax.set_xticks(np.arange(len(statuses)), statuses, fontsize="small")
ax.set_ylabel("Pupils after two years (%)")
ax.legend()
fig.tight_layout()

# %%
# Why the pupils' own baseline
# ----------------------------
# The model's reference intake, that of the average child of each age and sex, is there
# when asked for (``intake="reference"``), but it is not what these pupils eat. On it,
# those above the average drift down to it within about a year, and the share with
# obesity falls from 14.3 % to 0.7 % with no change of lunch at all: a baseline that
# would credit the new lunches with a fall they did not cause.
average = qel.population(pupils, "child", days=days, keep_days=365, workers=1,
                         progress=False, intake="reference", series=["Weight_Status"])
obese = 100 * np.isin(average.weight_status, ["Obesity", "Severe obesity"]).mean(axis=0)
print("on the reference intake, % with obesity on days 0, 365, 730:", obese.round(1))

# %%
# The own baseline starts at 2 years: the model was not built for infants, so a nursery
# below 2 is refused (``intake="reference"`` runs there, with ``qel.UnderTwoWarning``),
# and children from 2 to under 5 run with a ``qel.YoungChildWarning`` that the model was
# calibrated and validated on children of 5 to 18 (Hall et al. 2013). Pupils of 6 to 10
# need neither.
plt.show()
