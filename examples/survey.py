"""A synthetic weighted survey of adults, for trying weighted studies.

Each row is one respondent with sex, age, weight, height, an ethnic group and an income
band, and a survey weight: how many people of the population the respondent stands
for, as in a national examination survey. The survey over-samples groups C and D and
the low income band (twice as many respondents as their share of the population), so
their respondents carry smaller weights, and the weights are spread further, as
non-response adjustment spreads them. The weights sum to `POPULATION` people.

Everything is made up, seeded so that every machine makes the same survey: weights and
heights are drawn around plausible adult values, not fitted to any real survey, and the
groups are labelled A to D and low, middle, high, with no prevalence of their own.

    python examples/survey.py N FILE     # FILE ends in .csv or .parquet
"""

import sys

import numpy as np

# People the synthetic survey represents: a made-up region of ten million adults.
POPULATION = 10_000_000
GROUPS = ("A", "B", "C", "D")
GROUP_SHARES = np.array([0.6, 0.2, 0.12, 0.08])     # of the population
INCOMES = ("low", "middle", "high")
INCOME_SHARES = np.array([0.3, 0.4, 0.3])
# How many times its share of the population each is sampled.
GROUP_OVERSAMPLING = np.array([1.0, 1.0, 2.0, 2.0])
INCOME_OVERSAMPLING = np.array([2.0, 1.0, 1.0])


def make(n: int, seed: int = 2015) -> dict[str, np.ndarray]:
    """`n` respondents: id, sex, age, weight (kg), height (m), ethnicity, income and
    survey_weight (people represented)."""
    rng = np.random.default_rng(seed)
    sampled = GROUP_SHARES * GROUP_OVERSAMPLING
    group = rng.choice(len(GROUPS), n, p=sampled / sampled.sum())
    sampled_income = INCOME_SHARES * INCOME_OVERSAMPLING
    income = rng.choice(len(INCOMES), n, p=sampled_income / sampled_income.sum())
    female = rng.integers(0, 2, n).astype(bool)
    age = rng.integers(20, 80, n)
    height = np.where(female, rng.normal(1.62, 0.065, n), rng.normal(1.76, 0.07, n))
    # Body mass index rising a little with age and lower income, skewed to the right.
    centre = np.log(25.5) + 0.002 * (age - 50) + 0.03 * (income == 0) - 0.03 * (income == 2)
    bmi = np.clip(rng.lognormal(centre, 0.18), 17, 55)
    # Design weight (inverse of the sampling rate), times a non-response adjustment.
    design = 1 / (GROUP_OVERSAMPLING[group] * INCOME_OVERSAMPLING[income])
    weight = design * rng.lognormal(0, 0.35, n)
    return {"id": np.arange(1, n + 1), "sex": np.where(female, "female", "male"),
            "age": age.astype(float), "weight": (bmi * height**2).round(1),
            "height": height.round(2), "ethnicity": np.array(GROUPS)[group],
            "income": np.array(INCOMES)[income],
            "survey_weight": (weight * POPULATION / weight.sum()).round(1)}


def main(argv: list[str]) -> None:
    if len(argv) != 2 or not argv[0].isdigit() or int(argv[0]) < 1:
        raise SystemExit("usage: python examples/survey.py N FILE (N respondents, at least "
                         "1; FILE ending in .csv or .parquet)")
    import pandas as pd

    n, path = int(argv[0]), argv[1]
    frame = pd.DataFrame(make(n))
    if path.endswith(".parquet"):
        frame.to_parquet(path, index=False)
    elif path.endswith(".csv"):
        frame.to_csv(path, index=False)
    else:
        raise SystemExit(f"FILE must end in .csv or .parquet, got {path!r}")
    print(f"wrote {n:,} respondents representing {frame.survey_weight.sum():,.0f} people "
          f"to {path}")


if __name__ == "__main__":
    main(sys.argv[1:])
