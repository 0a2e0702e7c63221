"""A small energy-intake trajectory: two people whose intake moves from one level to another."""

import numpy as np

import _qel_cpp

values = np.array([[2000.0, 2500.0, 2200.0], [2600.0, 2100.0, 2100.0]])  # kcal/day
times = np.array([0.0, 7.0, 14.0])  # days

print("Energy intake in kcal/day, one row per person, one column per day")
for method in ("Linear", "Exponential", "Logarithmic", "Stepwise_L", "Stepwise_R"):
    out = _qel_cpp.energy_builder(values, times, method)
    print(f"\n{method}")
    print("day      " + " ".join(f"{d:>7d}" for d in range(out.shape[1])))
    for i, row in enumerate(out):
        print(f"person {i} " + " ".join(f"{x:7.1f}" for x in row))
