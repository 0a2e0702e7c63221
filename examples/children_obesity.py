"""Share of children with obesity over three years: their own baseline, a surplus and a levy.

2,000 children aged 6 to 11, with weights and heights drawn around the CDC 2000 medians
(BMI z-scores around +0.5, as in a population where about one child in six has obesity),
run three ways for three years:

- baseline: each child eats what keeps them on the BMI centile they start on (their own
  baseline, the default intake of children);
- +250 kcal/day: 250 kcal/day more than that;
- levy: 40 kcal/day less than that (for example after a levy on sugary drinks).

Weight status is against CDC 2000 (obesity at or above the 95th centile, severe obesity
at or above 120 % of it or a BMI of 35). The surplus and the levy are read as differences
from the baseline, which keeps the share with obesity where it starts.

The levy's effect on what children eat is uncertain: as a study, it is drawn from
Normal(-40, 10) kcal/day, once per draw for every child and alike in the baseline and
the levy (common random numbers), to give the cases of obesity prevented per 100,000
children with a 95 % uncertainty interval over the draws.

    python examples/children_obesity.py [docs/children-obesity.png]
"""

import sys

import numpy as np
from matplotlib.figure import Figure

import qel

SCENARIOS = {"baseline": {}, "+250 kcal/day": {"intake_change": 250.0},
             "levy, -40 kcal/day": {"intake_change": -40.0}}
OBESE = ["Obesity", "Severe obesity"]
# The study: the levy's uncertain effect on intake (kcal/day), and its draws.
LEVY = qel.Normal(-40, 10)
DRAWS = 40


def children(n: int) -> dict[str, np.ndarray]:
    """Seeded, so every machine makes the same children."""
    rng = np.random.default_rng(19)
    age = rng.uniform(6, 11, n).round(2)
    sex = rng.integers(0, 2, n).astype(float)
    height_z = rng.normal(0, 1, n)
    height = qel.growth.value_for_z("height", height_z, age, sex).round(3)
    bmi_z = rng.normal(0.5, 1.1, n)
    weight = qel.growth.steady_weight(bmi_z, height_z, age, sex).round(1)
    return {"age": age, "sex": sex, "weight": weight, "height": height}


def run(n: int = 2000, years: int = 3) -> dict[str, qel.Result]:
    runs: dict[str, qel.Result] = qel.population(
        children(n), "child", days=years * 365, keep_days=73, progress=False,
        series=["Body_Mass_Index", "BMI_Z", "Weight_Status"],
        scenarios=SCENARIOS)
    return runs


def study(n: int = 2000, years: int = 3, draws: int = DRAWS) -> qel.Comparison:
    """The levy against the baseline, its effect drawn `draws` times."""
    runs = qel.population(children(n), "child", days=years * 365, keep_days=365,
                          progress=False, series=["Weight_Status"], draws=draws, seed=1,
                          scenarios={"baseline": {}, "levy": {"intake_change": LEVY}})
    return qel.compare(runs, baseline="baseline")


def main(path: str | None) -> None:
    runs = run()
    share = {name: 100 * np.isin(r.weight_status, OBESE).mean(axis=0)
             for name, r in runs.items()}
    time = runs["baseline"].time
    years = np.flatnonzero(np.isin(time, [0, 365, 730, 1095]))
    n = runs["baseline"].n_individuals
    print(f"Share with obesity (incl. severe), % of all {n:,} children")
    print("Year  " + "  ".join(f"{name:>18s}" for name in share))
    for j in years:
        print(f"{time[j] / 365:4.0f}  " + "  ".join(f"{s[j]:18.1f}" for s in share.values()))
    print()
    print("Difference from the baseline, percentage points of all children")
    print("Year  " + "  ".join(f"{name:>18s}" for name in list(share)[1:]))
    for j in years:
        print(f"{time[j] / 365:4.0f}  " + "  ".join(
            f"{share[name][j] - share['baseline'][j]:18.1f}" for name in list(share)[1:]))
    levy = study()
    per = 100_000 / levy.population
    prevented = -levy.cases["levy"]["With obesity"][-1] * per
    high, low = -levy.cases_ui["levy"]["With obesity"][:, -1] * per
    print()
    print(f"Cases of obesity prevented by the levy, Normal(-40, 10) kcal/day, in year "
          f"{levy.time[-1] / 365:.0f}:")
    print(f"{prevented:,.0f} per 100,000 children (95 % UI {low:,.0f} to {high:,.0f}, "
          f"{levy.draws} draws)")
    print()
    print(qel.compare(runs, baseline="baseline").table(["BMI_Z", "Body_Mass_Index"]))
    if path:
        fig = Figure(figsize=(7, 4), layout="constrained")
        ax = fig.subplots()
        for name, s in share.items():
            ax.plot(time / 365, s, label=name)
        ax.set_xlabel("Time (years)")
        ax.set_ylabel(f"Children with obesity (% of all {n:,})")
        ax.set_ylim(bottom=0)
        ax.set_title("2,000 children aged 6 to 11 on their own baseline, CDC 2000 BMI "
                     "centiles", fontsize="medium")
        ax.grid(True, alpha=0.3)
        ax.legend()
        fig.savefig(path, dpi=110)
        print(f"\nsaved {path}")


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else None)
