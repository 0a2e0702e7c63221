"""Share of children with obesity over three years under two scenarios, and its figure.

2,000 children aged 6 to 11, of reference fat-free mass, with fat mass spread around the
reference and heights spread around the median, eat 250 kcal/day more than the reference
intake for their age and sex (baseline), or 40 kcal/day less than that (for example
after a levy on sugary drinks). Weight status is against CDC 2000.

    python examples/children_obesity.py [docs/children-obesity.png]
"""

import sys

import numpy as np
from matplotlib.figure import Figure

import qel

SCENARIO_NAMES = ("baseline", "40 kcal/day less")
SURPLUS = 250.0  # kcal/day above the reference intake


def children(n: int) -> dict[str, np.ndarray]:
    """Seeded, so every machine makes the same children."""
    rng = np.random.default_rng(19)
    age = rng.uniform(6, 11, n).round(2)
    sex = rng.integers(0, 2, n).astype(float)
    ref = qel.mass_reference(age=age, sex=sex)
    height = qel.growth.value_for_z("height", rng.normal(0, 1, n), age, sex)
    return {"age": age, "sex": sex, "fat_free_mass": ref["Fat_Free_Mass"],
            "fat_mass": ref["Fat_Mass"] * rng.lognormal(0.4, 0.45, n),
            "height": height.round(3)}


def main(path: str | None) -> None:
    kids, days = children(2000), 3 * 365
    intake = qel.intake_reference(age=kids["age"], sex=kids["sex"], days=days) + SURPLUS
    runs = qel.population(kids, "child", days=days, keep_days=73, workers=1, progress=False,
                          series=["Body_Mass_Index", "Weight_Status"],
                          scenarios={SCENARIO_NAMES[0]: {"intake": intake},
                                     SCENARIO_NAMES[1]: {"intake": intake - 40}})
    share = {name: 100 * np.isin(r.weight_status, ["Obesity", "Severe obesity"]).mean(axis=0)
             for name, r in runs.items()}
    time = runs[SCENARIO_NAMES[0]].time
    print("Share with obesity (incl. severe), %")
    print("Year  " + "  ".join(f"{name:>16s}" for name in share))
    for j in np.flatnonzero(np.isin(time, [0, 365, 730, 1095])):
        print(f"{time[j] / 365:4.0f}  " + "  ".join(f"{s[j]:16.1f}" for s in share.values()))
    print()
    print(qel.compare(runs, reference=SCENARIO_NAMES[0]).table(["Body_Mass_Index"]))
    if path:
        fig = Figure(figsize=(7, 4), layout="constrained")
        ax = fig.subplots()
        for name, s in share.items():
            ax.plot(time / 365, s, label=name)
        ax.set_xlabel("Time (years)")
        ax.set_ylabel("Children with obesity (%)")
        ax.set_title("2,000 children aged 6 to 11: obesity by CDC 2000 BMI centiles",
                     fontsize="medium")
        ax.grid(True, alpha=0.3)
        ax.legend()
        fig.savefig(path, dpi=110)
        print(f"\nsaved {path}")


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else None)
