import math
import re

import numpy as np
import pytest

import _qel_cpp as m
from arrays import assert_same_result as assert_same, layouts

KEYS = ["Time", "Age", "Adaptive_Thermogenesis", "Extracellular_Fluid", "Glycogen", "Fat_Mass",
        "Lean_Mass", "Body_Weight", "Body_Mass_Index", "BMI_Category", "Energy_Intake",
        "Total_Expenditure", "Correct_Values", "Model_Type"]
SERIES = [k for k in KEYS if k not in ("Time", "BMI_Category", "Correct_Values", "Model_Type")]


def population(n=2, rows=11, change=0.0):
    """Arguments 1-9 of every adult entry point: two 80 kg people, 1.80 m, 40 years."""
    return dict(
        body_weight=np.full(n, 80.0), height=np.full(n, 1.8), age=np.full(n, 40.0),
        sex=np.arange(n) % 2.0, ei_change=np.full((rows, n), change),
        na_change=np.zeros((rows, n)), pal=np.full(n, 1.6),
        baseline_carb_fraction=np.full(n, 0.5), carb_fraction=np.full(n, 0.5))


def baseline(p, dt=1.0, days=10.0, check=False):
    return m.adult_baseline(*p.values(), dt, days, check)


def ei(p, value, dt=1.0, days=10.0, check=False, is_intake=True):
    return m.adult_ei(*p.values(), dt, value, days, check, is_intake)


def ei_fat(p, intake, fat, dt=1.0, days=10.0, check=False):
    return m.adult_ei_fat(*p.values(), dt, intake, fat, days, check)


@pytest.fixture
def run():
    return baseline(population())


def test_keys_types_and_shapes(run):
    assert list(run) == KEYS
    assert run["Time"].shape == (11,)
    for k in SERIES:
        assert run[k].shape == (2, 11) and run[k].dtype == np.float64, k
        assert run[k].flags.c_contiguous and run[k].flags.owndata, k
    assert [len(row) for row in run["BMI_Category"]] == [11, 11]
    assert run["Correct_Values"] is True and run["Model_Type"] == "Adult"


def test_initial_state_worked_numbers():
    p = population()
    p["pal"] = np.ones(2)
    r = baseline(p, days=0.0)
    np.testing.assert_allclose(r["Total_Expenditure"][:, 0], [1732.4, 1566.4], rtol=1e-13)
    assert r["Extracellular_Fluid"][0, 0] == pytest.approx(21.106, abs=1e-12)
    np.testing.assert_allclose(r["Fat_Mass"][:, 0], [17.0342, 25.3759], atol=1e-4)
    np.testing.assert_array_equal(r["Glycogen"][:, 0], [0.5, 0.5])
    np.testing.assert_array_equal(r["Adaptive_Thermogenesis"][:, 0], [0.0, 0.0])
    np.testing.assert_array_equal(r["Body_Weight"][:, 0], [80.0, 80.0])
    np.testing.assert_array_equal(r["Body_Mass_Index"][:, 0], 80.0 / (1.8 * 1.8))


def test_steady_state_without_changes():
    r = baseline(population(rows=366), days=365.0)
    for k in ("Adaptive_Thermogenesis", "Extracellular_Fluid", "Glycogen", "Fat_Mass",
              "Lean_Mass", "Body_Weight", "Body_Mass_Index", "Energy_Intake",
              "Total_Expenditure"):
        start = np.broadcast_to(r[k][:, :1], r[k].shape)
        np.testing.assert_allclose(r[k], start, rtol=1e-12, atol=1e-12, err_msg=k)
    np.testing.assert_allclose(r["Energy_Intake"], r["Total_Expenditure"], rtol=1e-12)
    assert all(row == [row[0]] * 366 for row in r["BMI_Category"])


@pytest.mark.parametrize(("days", "dt", "rows", "n_steps"), [
    (0.0, 1.0, 11, 0), (10.0, 3.0, 5, 4), (10.0, 3.0, 20, 4), (100.0, 1.0, 5, 4),
    (-0.5, 1.0, 5, 0), (np.inf, 1.0, 7, 6), (2.5, 1.0, 11, 3),
], ids=str)
def test_step_count(days, dt, rows, n_steps):
    r = baseline(population(rows=rows), dt=dt, days=days)
    assert r["Body_Weight"].shape == (2, n_steps + 1)
    expected = np.cumsum([0.0] + [dt] * n_steps)  # accumulated, as the integrator does
    np.testing.assert_array_equal(r["Time"], expected)
    assert [len(row) for row in r["BMI_Category"]] == [n_steps + 1] * 2


def test_tenth_time_point_reads_row_nine():
    p = population(rows=12)
    p["ei_change"] = np.arange(12.0)[:, None] * np.ones(2) * 100
    r = baseline(p, dt=0.1, days=1.0)
    assert r["Time"][10] == 0.9999999999999999
    np.testing.assert_array_equal(r["Energy_Intake"][:, 10] - r["Energy_Intake"][:, 0], 900.0)


def test_age_and_time_accumulate():
    r = baseline(population(rows=30), dt=0.7, days=20.0)
    age = np.full(2, 40.0)
    for j in range(1, r["Age"].shape[1]):
        age = age + 0.7 / 365.0
        np.testing.assert_array_equal(r["Age"][:, j], age)


@pytest.mark.parametrize("bmi, label", [
    (18.4999, "Underweight"), (18.5, "Normal"), (24.9999, "Normal"), (25.0, "Pre-Obese"),
    (29.9999, "Pre-Obese"), (30.0, "Obese"), (math.nan, "Unknown"), (math.inf, "Obese"),
    (-math.inf, "Underweight"),
], ids=str)
def test_bmi_categories_at_bounds(bmi, label):
    p = population(n=1)
    p["body_weight"], p["height"] = np.array([bmi]), np.array([1.0])
    with np.errstate(invalid="ignore"):
        r = baseline(p, days=0.0)
    assert r["BMI_Category"] == [[label]]


def test_exchanging_carbohydrate_shares_changes_the_result():
    p = population()
    p["baseline_carb_fraction"], p["carb_fraction"] = np.full(2, 0.4), np.full(2, 0.6)
    q = dict(p, baseline_carb_fraction=p["carb_fraction"], carb_fraction=p["baseline_carb_fraction"])
    a, b = baseline(p), baseline(q)
    assert not np.array_equal(a["Glycogen"], b["Glycogen"])
    assert (a["Glycogen"][:, -1] > 0.5).all() and (b["Glycogen"][:, -1] < 0.5).all()


def test_check_values_changes_nothing(run):
    assert_same(run, baseline(population(), check=True))
    value = np.array([2600.0, 2400.0])
    assert_same(ei(population(), value, check=False), ei(population(), value, check=True))
    assert ei_fat(population(), value, np.array([20.0, 25.0]), check=True)["Correct_Values"]


def test_value_is_intake_switches_meaning():
    p = population()
    fat = ei(p, np.array([20.0, 30.0]), is_intake=False)
    intake = ei(p, np.array([20.0, 30.0]), is_intake=True)
    np.testing.assert_array_equal(fat["Fat_Mass"][:, 0], [20.0, 30.0])
    np.testing.assert_array_equal(intake["Energy_Intake"][:, 0], [20.0, 30.0])
    assert fat["Model_Type"] == intake["Model_Type"] == "Adult"


def test_variants_agree_on_the_computed_baseline(run):
    # Given exactly what the computed-intake variant derives, the other variants match it.
    fat, intake = run["Fat_Mass"][:, 0], run["Energy_Intake"][:, 0]
    assert_same(ei(population(), intake), run)
    assert_same(ei(population(), fat, is_intake=False), run)
    assert_same(ei_fat(population(), intake, fat), run)


@pytest.mark.parametrize(("offset", "sign"), [(300.0, 1), (-300.0, -1)])
def test_given_intake_off_steady_state_moves_mass(offset, sign, run):
    intake = run["Energy_Intake"][:, 0] + offset
    for r in (ei(population(), intake), ei_fat(population(), intake, run["Fat_Mass"][:, 0])):
        for k in ("Lean_Mass", "Fat_Mass"):
            assert (np.sign(np.diff(r[k], axis=1)) == sign).all(), k


def test_zero_individuals():
    r = baseline(population(n=0), days=5.0)
    assert r["Time"].shape == (6,)
    for k in SERIES:
        assert r[k].shape == (0, 6)
    assert r["BMI_Category"] == []


def test_population_equals_individuals_alone():
    rng = np.random.default_rng(1)
    n = 5
    p = population(n=n, rows=40)
    p["height"] = rng.uniform(1.5, 2.0, n)
    p["body_weight"] = rng.uniform(18, 44, n) * p["height"] ** 2
    p["ei_change"] = rng.uniform(-600, 600, (40, n))
    p["na_change"] = rng.uniform(-900, 900, (40, n))
    together = baseline(p, days=39.0)
    for i in range(n):
        alone = baseline({k: v[..., i:i + 1] for k, v in p.items()}, days=39.0)
        for k in SERIES:
            np.testing.assert_array_equal(together[k][i], alone[k][0], err_msg=k)
        assert together["BMI_Category"][i] == alone["BMI_Category"][0]


@pytest.mark.parametrize("which", ["ei_change", "na_change"])
def test_change_matrix_layouts(which):
    p = population(n=3, rows=12)
    rng = np.random.default_rng(3)
    p[which] = rng.uniform(-500, 500, (12, 3))
    expected = baseline(p)
    for name, arr in layouts(p[which]):
        assert_same(baseline(dict(p, **{which: arr})), expected)
    assert_same(baseline({k: v.tolist() for k, v in p.items()}), expected)


def test_inputs_unchanged_and_not_shared():
    p = population(rows=11, change=-200.0)
    before = {k: v.copy() for k, v in p.items()}
    r = baseline(p)
    for k, v in p.items():
        np.testing.assert_array_equal(v, before[k])
        for s in SERIES:
            assert not np.shares_memory(r[s], v)


def test_nan_stays_with_its_individual():
    p = population(n=3)
    p["ei_change"][4, 1] = np.nan
    r = baseline(p)
    assert np.isnan(r["Lean_Mass"][1, 4:]).all()
    assert np.isfinite(r["Lean_Mass"][[0, 2]]).all()
    assert r["BMI_Category"][1][-1] == "Unknown" and r["Correct_Values"] is True


@pytest.mark.parametrize(("change", "message"), [
    (dict(height=np.ones(1)), "height must have at least 2 elements (one per individual), got 1"),
    (dict(sex=np.ones(0)), "sex must have at least 2 elements (one per individual), got 0"),
    (dict(pal=np.ones(1)), "pal must have at least 2 elements"),
    (dict(carb_fraction=np.ones(1)), "carb_fraction must have at least 2 elements"),
    (dict(ei_change=np.zeros((11, 3))), "ei_change must have one column per individual (2), got 3"),
    (dict(ei_change=np.zeros((0, 2))), "ei_change must have at least 1 row"),
    (dict(na_change=np.zeros((11, 1))), "na_change must have one column per individual (2), got 1"),
    (dict(na_change=np.zeros((5, 2))), "na_change must have at least 11 rows for a run of 10 "
                                        "steps, got 5"),
    (dict(age=np.ones((2, 2))), "array has incorrect number of dimensions: 2; expected 1"),
    (dict(ei_change=np.ones(2)), "array has incorrect number of dimensions: 1; expected 2"),
    (dict(dt=0.0), "dt must be positive and finite, got 0"),
    (dict(dt=-1.0), "dt must be positive and finite, got -1"),
    (dict(dt=np.nan), "dt must be positive and finite, got nan"),
    (dict(dt=np.inf), "dt must be positive and finite, got inf"),
    (dict(days=np.nan), "days must be a number, got nan"),
    (dict(days=-1.0), "days / dt must give a step count in [0, 2147483647], got -1"),
    (dict(days=-np.inf), "days / dt must give a step count in [0, 2147483647], got -inf"),
], ids=lambda x: next(iter(x)) if isinstance(x, dict) else None)
def test_rejected_inputs(change, message):
    p = population()
    scalars = {"dt": change.pop("dt", 1.0), "days": change.pop("days", 10.0)}
    p.update(change)
    with pytest.raises(ValueError, match=re.escape(message)):
        baseline(p, **scalars)


def test_conversion_order_reports_last_bad_array_first():
    p = population()
    p["body_weight"], p["carb_fraction"] = np.ones((1, 1)), 5.0
    with pytest.raises(ValueError, match=re.escape("dimensions: 0; expected 1")):
        baseline(p)
    p["carb_fraction"], p["baseline_carb_fraction"] = np.ones(2), np.ones((2, 2, 2))
    with pytest.raises(ValueError, match=re.escape("dimensions: 3; expected 1")):
        baseline(p)
    with pytest.raises(ValueError, match=re.escape("dimensions: 2; expected 1")):
        ei(population(), np.ones((2, 1)))


@pytest.mark.parametrize(("call", "message"), [
    (lambda p: ei(p, np.ones(3)), "baseline_value must have one element per individual (2), got 3"),
    (lambda p: ei_fat(p, np.ones(1), np.ones(2)), "baseline_ei must have one element per "
                                                   "individual (2), got 1"),
    (lambda p: ei_fat(p, np.ones(2), np.ones(3)), "baseline_fat must have one element per "
                                                   "individual (2), got 3"),
], ids=["baseline_value", "baseline_ei", "baseline_fat"])
def test_baseline_vectors_must_match_population(call, message):
    with pytest.raises(ValueError, match=re.escape(message)):
        call(population())


def test_too_many_steps_fail_before_allocating():
    p = population(n=0, rows=1)
    p["ei_change"] = np.zeros((2**31 + 5, 0))
    with pytest.raises(ValueError, match=re.escape("step count in [0, 2147483647], got 2147483652")):
        baseline(p, days=1e15)


def test_longer_inputs_are_accepted():
    p = population()
    longer = dict(p, height=np.full(5, 1.8), pal=np.full(3, 1.6))
    assert_same(baseline(longer), baseline(p))


def test_keyword_arguments_raise_type_error():
    with pytest.raises(TypeError):
        m.adult_baseline(**population(), dt=1.0, days=10.0, check_values=False)
