"""Realistic random arguments for every entry point, from a fixed seed.

Adults have a BMI drawn uniformly from 17 to 45; children start on their reference
curves and, in `child_classic`, eat their reference intake. The children's reference
curves come from the NumPy models, which compute them without exp or log and so give
the kernel's values to the bit.
"""

import numpy as np

import numpy_models as nm

DAYS = 365  # simulated days, with a step of one day
SEED = 20240611
# Energy-builder time points: five over the year.
ENERGY_TIMES = np.array([0.0, 60.0, 150.0, 240.0, 365.0])
# A generalised logistic intake curve of age, fitted to the mean reference intake of
# boys and girls aged 2 to 13 (within 2 %).
LOGISTIC = dict(k=2800.0, q=20.0, a=600.0, b=0.25, nu=2.0, c=1.0)

CASES = (
    "adult_baseline", "adult_ei", "adult_ei_fat", "child_classic", "child_richardson",
    "mass_reference", "intake_reference",
    *(f"energy_builder[{method}]" for method in nm.METHODS),
)


def entry_point(case):
    """The entry point's name: "energy_builder[Linear]" is `energy_builder`."""
    return case.split("[")[0]


def _adults(rng, n, days):
    height = rng.uniform(1.5, 2.0, n)
    bmi = rng.uniform(17.0, 45.0, n)
    weight = bmi * height * height
    age = rng.uniform(18.0, 80.0, n)
    sex = rng.integers(0, 2, n).astype(np.float64)
    pal = rng.uniform(1.4, 2.0, n)
    baseline_carb = rng.uniform(0.4, 0.6, n)
    carb = rng.uniform(0.4, 0.6, n)
    # A constant change of intake per person, one row per step (row 0 included).
    ei_change = np.repeat(rng.uniform(-500.0, 500.0, (1, n)), days + 1, axis=0)
    na_change = np.repeat(rng.uniform(-100.0, 100.0, (1, n)), days + 1, axis=0)
    common = (weight, height, age, sex, ei_change, na_change, pal, baseline_carb, carb, 1.0)
    # Baseline intake and fat near the steady state of each person.
    intake = (nm.resting_metabolic_rate(weight, height, age, sex) * pal
              * rng.uniform(0.95, 1.05, n))
    fat = nm.body_fat(weight, height, age, sex) * rng.uniform(0.95, 1.05, n)
    return common, intake, fat


def _children(rng, n):
    age = rng.uniform(2.0, 12.0, n)
    sex = rng.integers(0, 2, n).astype(np.float64)
    ref = nm.mass_reference(age, sex)
    return age, sex, ref["FFM"], ref["FM"]


def make(case, n, days=DAYS, seed=SEED):
    """Positional arguments for `case` with `n` individuals over `days` days."""
    rng = np.random.default_rng([seed, n, days])
    name = entry_point(case)
    if name.startswith("adult"):
        common, intake, fat = _adults(rng, n, days)
        if name == "adult_baseline":
            return (*common, float(days), False)
        if name == "adult_ei":
            return (*common, intake, float(days), False, True)
        return (*common, intake, fat, float(days), False)
    if name == "energy_builder":
        base = rng.uniform(1800.0, 3000.0, (n, 1))
        values = base + rng.uniform(-400.0, 400.0, (n, ENERGY_TIMES.size))
        times = ENERGY_TIMES * (days / 365.0)
        return values, times, case[len(name) + 1:-1]
    age, sex, ffm, fm = _children(rng, n)
    if name == "mass_reference":
        return age, sex
    if name == "intake_reference":
        return age, sex, ffm, fm, float(days), 1.0
    # The child models store days points, so one more than the steps wanted.
    if name == "child_classic":
        ei = np.ascontiguousarray(nm.intake_reference(age, sex, ffm, fm, float(days), 1.0).T)
        return age, sex, ffm, fm, ei, float(days + 1), 1.0, False
    if name == "child_richardson":
        L = LOGISTIC
        return (age, sex, ffm, fm, L["k"], L["q"], L["a"], L["b"], L["nu"], L["c"],
                float(days + 1), 1.0, False)
    raise ValueError(f"unknown case: {case}")


def steps(case, n, days=DAYS):
    """Individual-steps one call computes: per individual, the steps or points it fills."""
    name = entry_point(case)
    if name == "mass_reference":
        return n
    if name in ("intake_reference", "energy_builder"):
        return n * (days + 1)  # one value per day, days 0 to `days`
    return n * days
