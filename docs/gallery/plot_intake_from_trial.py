"""
Estimating intake from the weights of a small trial
===================================================

A diet trial weighs its participants at the start and after 4, 8 and 12 weeks. What did
they eat? `qel.estimate_intake` answers with the constant intake of each interval between
weighings that takes the adult model through every measured weight.

Here the trial is made up, so the answer is known: twelve adults are simulated eating
500 kcal/day less for eight weeks and 250 less for the last four, with a different
adherence each, and their weights are rounded to 0.1 kg as a scale shows them. The
estimate then recovers each person's intake from those weights alone. (A real trial
would have a table of a few hundred people; this runs in a second.)
"""

# %%
# The trial
# ---------
import matplotlib.pyplot as plt
import numpy as np

import qel

rng = np.random.default_rng(7)
n = 12
start = rng.normal(92, 9, n).round(1)
people = dict(height=rng.normal(1.70, 0.08, n).round(2), age=rng.integers(30, 65, n),
              sex=rng.choice(["male", "female"], n))
adherence = rng.uniform(0.5, 1.1, n)
days = np.array([0, 28, 56, 84])
change = np.where(np.arange(85) < 56, -500.0, -250.0)
truth = qel.adult(weight=start, **people, days=84, intake_change=adherence[:, None] * change)
weights = truth.body_weight[:, days].round(1)
print("measured weights (kg):")
print(weights)

# %%
# The estimate
# ------------
e = qel.estimate_intake(days=days, weight=weights, **people)
print(e.summary())

# %%
# The estimated change of each interval against the change each person really made. The
# weights are rounded to 0.1 kg, so the estimates scatter around the truth by a few tens
# of kcal/day at most (printed below).
true_change = adherence[:, None] * np.array([-500.0, -500.0, -250.0])
fig, ax = plt.subplots(figsize=(5, 4))
for k, label in enumerate(["weeks 0-4", "weeks 4-8", "weeks 8-12"]):
    ax.scatter(true_change[:, k], e.intake_change[:, k], label=label)
lims = [true_change.min() - 30, true_change.max() + 30]
ax.plot(lims, lims, color="black", linewidth=1)
ax.set_xlabel("true change of intake (kcal/day)")
ax.set_ylabel("estimated change (kcal/day)")
ax.legend()
fig.tight_layout()

# %%
# The largest error of the estimate, kcal/day:
print(np.abs(e.intake_change - true_change).max().round(1))

# %%
# One participant's fitted path through the measured weights, and the intake as steps:
fig = e.plot(individuals=[0])
plt.show()
