"""Two adults whose plans and estimates the tests make, each variant changing how the
model starts or what it eats, and one woman's body."""

import numpy as np

import qel

PEOPLE = dict(weight=[95.0, 70.0], height=[1.75, 1.6], age=[45.0, 30.0],
              sex=["female", "male"])
BODIES = {k: v for k, v in PEOPLE.items() if k != "weight"}
VARIANTS = {
    "default": {},
    "given": dict(baseline_intake=[2300.0, 2600.0], baseline_fat=[38.0, 15.0], pal=1.7,
                  carb_fraction=0.35, baseline_carb_fraction=0.5, sodium_change=[400.0, 0.0]),
    "half-day": dict(dt=0.5, carb_fraction=[0.6, 0.5]),
    "active": dict(activity_change=0.2),
}


def adult(days, change, **variant):
    """`qel.adult` for PEOPLE with one constant change each, or one value per day."""
    change = np.asarray(change, dtype=float)
    sodium = np.asarray(variant.pop("sodium_change", 0.0)).reshape(-1, 1)
    activity = np.asarray(variant.pop("activity_change", 0.0)).reshape(-1, 1)
    return qel.adult(**PEOPLE, **variant, days=days, sodium_change=sodium,
                     activity_change=activity, intake_change=change.reshape(2, -1))


BODY = dict(height=1.75, age=45, sex="female")
