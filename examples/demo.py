"""A small run of each model: an adult who eats less for two years, and a child for a year."""

import numpy as np

import _qel_cpp

days = 730
people = 2  # a man and a woman, both 80 kg and 1.75 m, 40 years old
cut = _qel_cpp.energy_builder(np.full((people, 2), -250.0), np.array([0.0, days]), "Linear")
adult = _qel_cpp.adult_baseline(
    np.full(people, 80.0), np.full(people, 1.75), np.full(people, 40.0), np.array([0.0, 1.0]),
    np.ascontiguousarray(cut.T), np.zeros((days + 1, people)),  # intake and sodium changes
    np.full(people, 1.6), np.full(people, 0.5), np.full(people, 0.5),  # activity, carbs
    1.0, float(days), False)

print(f"Adults eating 250 kcal/day less for {days} days")
for i, who in enumerate(("man", "woman")):
    w = adult["Body_Weight"][i]
    print(f"  {who:5s}  weight {w[0]:5.1f} -> {w[-1]:5.1f} kg ({w[-1] - w[0]:+.1f}),"
          f"  fat {adult['Fat_Mass'][i, 0]:4.1f} -> {adult['Fat_Mass'][i, -1]:4.1f} kg,"
          f"  BMI {adult['Body_Mass_Index'][i, 0]:4.1f} -> {adult['Body_Mass_Index'][i, -1]:4.1f}"
          f" ({adult['BMI_Category'][i][-1]})")

age, sex = np.array([6.0]), np.array([1.0])  # a six-year-old girl on her reference curves
ref = _qel_cpp.mass_reference(age, sex)
intake = _qel_cpp.intake_reference(age, sex, ref["FFM"], ref["FM"], 365.0, 1.0)
child = _qel_cpp.child_classic(age, sex, ref["FFM"], ref["FM"], np.ascontiguousarray(intake.T),
                               366.0, 1.0, False)
w = child["Body_Weight"][0]
print("\nA six-year-old girl eating her reference intake for a year")
print(f"  weight {w[0]:.2f} -> {w[-1]:.2f} kg, fat-free mass "
      f"{child['Fat_Free_Mass'][0, 0]:.2f} -> {child['Fat_Free_Mass'][0, -1]:.2f} kg,"
      f" age {child['Age'][0, -1]:.2f} years")
