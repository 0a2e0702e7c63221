"""Children's own baseline in populations, scenarios and bands, and how their tables count
those without a weight status."""

import warnings

import numpy as np
import pytest

import qel

KIDS = {"age": [6.0, 8.5, 11.0, 13.0], "sex": ["male", "female", "female", "male"],
        "weight": [21.0, 34.0, 52.0, 40.0], "height": [1.16, 1.30, 1.47, 1.55]}


def test_scenarios_read_a_surplus_against_the_baseline():
    runs = qel.population(KIDS, "child", days=3 * 365, keep_days=365, intake="maintenance",
                          progress=False, scenarios={"baseline": {},
                                                     "surplus": {"intake_change": 250}})
    base, more = runs["baseline"], runs["surplus"]
    # The baseline keeps every child's centile; the surplus only ever adds.
    np.testing.assert_allclose(base.bmi_z, base.bmi_z[:, :1] + 0 * base.bmi_z, atol=0.01)
    assert (more.bmi_z[:, 1:] > base.bmi_z[:, 1:]).all()
    comparison = qel.compare(runs)
    assert (comparison.mean["surplus"]["BMI_Z"][1:] > 0).all()
    np.testing.assert_allclose(comparison.mean["surplus"]["Energy_Intake"], 250, rtol=1e-9)
    gained = comparison.shares["surplus"]["Obesity"] + comparison.shares["surplus"][
        "Severe obesity"]
    assert (gained >= 0).all()


def test_bands_of_a_baseline_hold_the_plain_run_and_a_surplus_lies_above_it():
    plain = qel.child(**KIDS, intake="maintenance", intake_change=200, days=365)
    band = qel.uncertainty("child", draws=30, vary={"intake_change": 0.0}, seed=1, **KIDS,
                           intake="maintenance", intake_change=200, days=365)
    for q in range(len(band.quantiles)):
        np.testing.assert_array_equal(band.series["Body_Weight"][q], plain.body_weight)
    varied = qel.uncertainty("child", draws=60, vary={"intake_change": 0.5}, seed=1, **KIDS,
                             intake="maintenance", intake_change=200, days=365)
    start_z = plain.bmi_z[:, :1]
    # Adherence draws stay at or above 0, so no draw eats less than its baseline.
    assert (varied.series["BMI_Z"][0] >= start_z - 1e-9).all()
    assert (varied.series["BMI_Z"][-1, :, -1] > varied.series["BMI_Z"][0, :, -1]).all()


@pytest.mark.extra("parquet")
def test_children_below_2_years_warn_once_and_are_counted_as_unknown(tmp_path):
    kids = {"age": [1.5, 6.0], "sex": ["male", "female"], "weight": [11.0, 21.0],
            "height": [0.82, 1.16]}
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        s = qel.population(kids, "child", days=365, keep_days=[0, 365],
                           output=tmp_path / "kids.parquet", progress=False,
                           intake="reference")
    assert [w.category for w in caught] == [qel.UnderTwoWarning,
                                            qel.growth.ReferenceAgeWarning]
    assert all(w.filename == __file__ for w in caught)
    np.testing.assert_array_equal(s.categories["Unknown"], [1, 0])
    lines = str(s).splitlines()
    assert lines[1] == ("Shares are % of all 2 individuals; Unknown (n) counts those with no "
                        "weight status")
    assert lines[2] == "Weight status by CDC 2000, CDC cut-offs (85th and 95th centiles)"
    header, first = lines[4], lines[6]
    # The child without a weight status has no obesity class either: the classes' shares
    # follow the count of the unknown.
    assert header.endswith("Unknown (n)  % class 1  % class 2  % class 3")
    assert first.split()[-4] == "1"


@pytest.mark.parametrize("intake", [["maintenance", "reference"], ["reference", 1600.0]],
                         ids=["words", "words-and-numbers"])
def test_an_intake_column_may_name_where_the_intake_comes_from(tmp_path, intake):
    pd = pytest.importorskip("pandas")
    table = tmp_path / "kids.csv"
    pd.DataFrame({**{k: v[:2] for k, v in KIDS.items()}, "intake": intake}).to_csv(
        table, index=False)
    r = qel.population(str(table), "child", days=30, progress=False)
    alone = qel.child(**{k: v[:2] for k, v in KIDS.items()}, days=30,
                      intake=[[v] for v in intake])
    np.testing.assert_array_equal(r.body_weight, alone.body_weight)


def test_a_table_with_both_bodies_is_refused():
    with pytest.raises(ValueError, match="^the table gives both weight and fat_free_mass and "
                                         "fat_mass, as columns or arguments; give one$"):
        qel.population({**KIDS, "fat_free_mass": [17, 26, 40, 32]}, "child", fat_mass=5,
                       days=5, progress=False)


# Twelve nine-year-olds. At some steps the tenth (index 9) reaches her weight in fewer
# secant passes of the maintenance solver than any of the others.
CLASS = {"age": np.full(12, 9.0),
         "sex": np.array(["male", "male", "male", "female", "female", "male", "female",
                          "female", "female", "female", "female", "male"]),
         "weight": np.array([43.7, 25.6, 56.2, 52.1, 50.2, 26.1, 33.9, 49.5, 26.2, 30.3, 43.4,
                             41.8]),
         "height": np.array([1.338, 1.277, 1.469, 1.364, 1.372, 1.33, 1.343, 1.357, 1.35, 1.31,
                             1.371, 1.365])}


@pytest.mark.parametrize("chunk_size", [1, 3, 5, 64])
def test_own_baselines_in_chunks_equal_one_call(chunk_size):
    # 65 children: the class over and over, and the tenth child again last, alone in the
    # engine's second block of 64 in one call but beside the first child in every chunk
    # (a quarter-year older than the rest, she leads each chunk). Each child's intake is
    # found on its own, so neither its chunk nor its block changes a bit of it.
    kids = {k: v[np.r_[np.arange(64) % 12, 9]] for k, v in CLASS.items()}
    kids["age"][0] = 9.25
    one = qel.child(**kids, intake="maintenance", days=365, reference="cdc")
    r = qel.population(kids, "child", intake="maintenance", days=365, reference="cdc",
                       chunk_size=chunk_size, workers=1, progress=False)
    for key in one.series:
        np.testing.assert_array_equal(r[key], one[key], err_msg=key)


def test_a_childs_own_baseline_is_the_same_alone_and_in_company():
    together = qel.child(**CLASS, intake="maintenance", days=365)
    for i in range(12):
        alone = qel.child(**{k: v[i:i + 1] for k, v in CLASS.items()}, intake="maintenance",
                          days=365)
        np.testing.assert_array_equal(alone.energy_intake[0], together.energy_intake[i])
        np.testing.assert_array_equal(alone.body_weight[0], together.body_weight[i])
