"""
Children under two school-food scenarios
========================================

A school serves lunches that hold 60 kcal less than today's on school days. How does
that change the weights of its pupils over two years?

The pupils are synthetic: 300 children aged 6 to 10, their fat-free and fat mass drawn
around the reference values for their age and sex, eating the reference intake for
their age and sex at home and today's school lunch at school. A study would take a
cohort's measured masses and a whole region's schools the same way.

This study compares weights. Children's weight status is judged by BMI centiles for age
and sex, which need heights; once the child model gives them, the study will compare
the share of children above the centile cut-offs too (see the guide's page on children).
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
sex = rng.choice(["male", "female"], n)
ref = qel.mass_reference(age=age, sex=sex)
fat_free_mass = ref["Fat_Free_Mass"] * rng.normal(1, 0.05, n)
fat_mass = ref["Fat_Mass"] * rng.lognormal(0, 0.3, n)

# %%
# Two intakes
# -----------
# Both start from the reference intake of each child, one value per day. The new lunches
# take 60 kcal off every school day: five days a week, 38 weeks a year.
days = 730
intake = qel.intake_reference(age=age, sex=sex, days=days)
day = np.arange(days + 1)
school_day = (day % 7 < 5) & (day % 365 < 38 * 7)
healthier = intake - 60.0 * school_day

today = qel.child(age=age, sex=sex, fat_free_mass=fat_free_mass, fat_mass=fat_mass,
                  days=days, intake=intake)
new = qel.child(age=age, sex=sex, fat_free_mass=fat_free_mass, fat_mass=fat_mass,
                days=days, intake=healthier)
print(new.summary().splitlines()[0])

# %%
# Weight
# ------
# The difference each child's weight makes over the two years, as its mean over the
# pupils with the range of the middle 90 %:
diff = new.body_weight - today.body_weight
fig, ax = plt.subplots(figsize=(6, 3.5))
ax.plot(new.time / 365, diff.mean(axis=0), label="mean")
ax.fill_between(new.time / 365, np.percentile(diff, 5, axis=0),
                np.percentile(diff, 95, axis=0), alpha=0.3, label="5-95 %")
ax.set_xlabel("Time (years)")
ax.set_ylabel("Δ body weight (kg)")
ax.set_title("Healthier school lunches against today's")
ax.legend()
fig.tight_layout()

# %%
# After two years, in kg:
end = diff[:, -1]
print(f"mean {end.mean():.2f}, 5 % {np.percentile(end, 5):.2f}, "
      f"95 % {np.percentile(end, 95):.2f}")

# %%
# Where the lunches change most: the weight gained over two years, today and with the new
# lunches, by each pupil's age at the start.
fig, ax = plt.subplots(figsize=(6, 3.5))
ax.scatter(age, today.body_weight[:, -1] - today.body_weight[:, 0], s=8, label="today")
ax.scatter(age, new.body_weight[:, -1] - new.body_weight[:, 0], s=8, label="new lunches")
ax.set_xlabel("Age at the start (years)")
ax.set_ylabel("Weight gained in two years (kg)")
ax.legend()
fig.tight_layout()
plt.show()
