"""
A weight-loss plan for one person, with its uncertainty
=======================================================

A woman of 45, 1.75 m and 95 kg wants to weigh 85 kg in six months. `qel.plan` gives the
constant intake that gets her there on day 180 and the intake that holds the goal
afterwards. Nobody knows her activity level, her fat mass or how closely she will keep
to the plan exactly, so `qel.uncertainty` then runs the plan 200 times with those inputs
drawn around their values and shows the spread of the outcome.
"""

# %%
# The plan
# --------
import matplotlib.pyplot as plt
import numpy as np

import qel

person = dict(weight=95, height=1.75, age=45, sex="female")
p = qel.plan(**person, goal_weight=85, goal_day=180)
print(p.summary())

# %%
# The plan's weight path: its intake up to the goal day, then the maintenance intake for
# the rest of the year.
fig = p.plot()

# %%
# How sure is the outcome?
# ------------------------
# The same intake, as a change from what she eats now: the plan's change up to day 180,
# then the change to the maintenance intake. Each run draws the activity level (standard
# deviation 0.1), the fat mass (10 %) and the adherence to the change (25 %).
days = 365
now = p.baseline_intake[0]
change = np.where(np.arange(days + 1) < 180, p.intake[0] - now, p.maintenance_intake[0] - now)
band = qel.uncertainty(**person, days=days, intake_change=change, draws=200, seed=0,
                       vary={"pal": 0.1, "baseline_fat": 0.1, "intake_change": 0.25})
print(band.summary())

# %%
# The median weight with the 50 % and 90 % bands. The plan holds the median close to the
# goal; the 90 % band on day 180 says how far a person who is not quite the model's
# average, or who keeps to the plan less or more closely, could land from it.
fig = band.plot()
ax = fig.axes[0]
ax.axhline(85, color="black", linestyle=":", linewidth=1)
ax.annotate("goal", (180, 85), textcoords="offset points", xytext=(4, -12))
plt.show()

# %%
# The weight on the goal day, by quantile:
day = int(np.flatnonzero(band.time == 180)[0])
for q, w in zip(band.quantiles, band["Body_Weight"][:, 0, day]):
    print(f"{q:4.0%}  {w:5.1f} kg")
