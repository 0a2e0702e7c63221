import re

import numpy as np
import pytest

import _qel_cpp as m
import qel
from qel.series import GROWTH_SERIES

TWO = {"weight": [80.0, 95.0], "height": [1.8, 1.65], "age": [40.0, 55.0], "sex": ["male", "female"]}
W, H, A, S = (np.array([80.0, 95.0]), np.array([1.8, 1.65]), np.array([40.0, 55.0]),
              np.array([0.0, 1.0]))
PAL, CARB = np.full(2, 1.5), np.full(2, 0.5)


def kernel_adult(ei, na=None, days=30.0, dt=1.0, baseline=(), pal=PAL, base_carb=CARB, carb=CARB):
    """The kernel called directly, with the change matrices in its own layout."""
    na = np.zeros_like(ei) if na is None else na
    args = (W, H, A, S, ei, na, pal, base_carb, carb, dt)
    if not baseline:
        return m.adult_baseline(*args, days, False)
    if len(baseline) == 2:
        return m.adult_ei_fat(*args, *baseline, days, False)
    value, is_intake = baseline[0]
    return m.adult_ei(*args, value, days, False, is_intake)


def assert_same(result, out):
    """The kernel's series to the bit, followed for children by the growth series."""
    np.testing.assert_array_equal(result.time, out["Time"])
    kernel = [k for k in out if k not in ("Time", "Correct_Values", "Model_Type")]
    for key in kernel:
        np.testing.assert_array_equal(result[key], np.asarray(out[key]), err_msg=key)
    grown = ["Energy_Intake", *GROWTH_SERIES] if result.model == "child" else []
    assert list(result.series) == kernel + grown


CONSTANT = np.full((31, 2), -250.0)
DAILY = np.linspace(0.0, -300.0, 31)


@pytest.mark.parametrize(("change", "ei"), [
    (-250, CONSTANT),
    ([[-250.0], [-100.0]], np.tile([-250.0, -100.0], (31, 1))),
    (DAILY, np.column_stack([DAILY, DAILY])),
    (np.vstack([DAILY, 2 * DAILY]), np.column_stack([DAILY, 2 * DAILY])),
    ({0: 0, 30: -300}, np.column_stack([DAILY, DAILY])),
    ({0: 0, 10: -100}, np.tile(np.r_[np.linspace(0, -100, 11), np.full(20, -100.0)], (2, 1)).T),
    ({0: 0, 10: [-100, -200]},
     np.column_stack([np.r_[np.linspace(0, -100, 11), np.full(20, -100.0)],
                      np.r_[np.linspace(0, -200, 11), np.full(20, -200.0)]])),
], ids=["constant", "per-individual", "per-day", "per-individual-day", "points", "held",
        "points-per-individual"])
def test_adult_intake_change_forms_match_kernel(change, ei):
    assert_same(qel.adult(**TWO, days=30, intake_change=change), kernel_adult(ei))


@pytest.mark.parametrize(("extra", "baseline"), [
    ({}, ()),
    ({"baseline_intake": [2500.0, 2300.0]}, ((np.array([2500.0, 2300.0]), True),)),
    ({"baseline_fat": [20.0, 35.0]}, ((np.array([20.0, 35.0]), False),)),
    ({"baseline_intake": [2500.0, 2300.0], "baseline_fat": [20.0, 35.0]},
     (np.array([2500.0, 2300.0]), np.array([20.0, 35.0]))),
], ids=["computed", "intake", "fat", "intake-and-fat"])
def test_adult_baseline_variants_match_kernel(extra, baseline):
    out = kernel_adult(np.full((31, 2), -100.0), baseline=baseline)
    assert_same(qel.adult(**TWO, days=30, intake_change=-100, **extra), out)


def test_adult_other_arguments_reach_the_kernel_in_order():
    na = np.tile([500.0, 0.0], (17, 1))
    out = kernel_adult(np.full((17, 2), -200.0), na=na, days=8.0, dt=0.5, pal=np.array([1.7, 1.4]),
                       base_carb=np.array([0.5, 0.45]), carb=np.array([0.3, 0.6]))
    r = qel.adult(weight=W, height=H, age=A, sex=[0, 1], days=8, dt=0.5, intake_change=-200,
                  sodium_change=[[500], [0]], pal=[1.7, 1.4], carb_fraction=[0.3, 0.6],
                  baseline_carb_fraction=[0.5, 0.45])
    assert_same(r, out)


def test_adult_step_of_several_days_takes_the_day_each_step_starts_on():
    daily = np.arange(15.0) * -10
    r = qel.adult(**TWO, days=14, dt=7, intake_change=daily)
    out = kernel_adult(np.column_stack([daily[[0, 7, 14]]] * 2), days=14.0, dt=7.0)
    assert_same(r, out)


def test_scalars_broadcast_and_sex_names_equal_codes():
    a = qel.adult(weight=[80, 95], height=1.8, age=40, sex=["Male", "female"])
    b = qel.adult(weight=[80, 95], height=[1.8, 1.8], age=[40, 40], sex=[0, 1])
    c = qel.adult(weight=[80, 95], height=1.8, age=40, sex=np.array(["0", "1.0"], dtype=object))
    np.testing.assert_array_equal(c.body_weight, b.body_weight)
    np.testing.assert_array_equal(a.body_weight, b.body_weight)
    assert a.body_weight.shape == (2, 366)


@pytest.mark.parametrize(("intake", "ei"), [
    (2000, np.full((11, 2), 2000.0)),
    (np.arange(11.0) + 1900, np.column_stack([np.arange(11.0) + 1900] * 2)),
    ({0: 1800, 10: 2300}, np.column_stack([np.linspace(1800, 2300, 11)] * 2)),
], ids=["constant", "per-day", "points"])
def test_child_intake_forms_match_kernel(intake, ei):
    body = (np.array([10.0, 12.5]), np.array([1.0, 0.0]), np.array([27.0, 35.0]),
            np.array([7.0, 8.0]))
    out = m.child_classic(*body, ei, 11.0, 1.0, False)
    r = qel.child(age=[10, 12.5], sex=["female", "male"], fat_free_mass=[27, 35], fat_mass=[7, 8],
                  days=10, intake=intake)
    assert_same(r, out)


def test_child_reference_and_logistic_intake_match_kernel():
    body = (np.array([10.0, 12.5]), np.array([1.0, 0.0]), np.array([27.0, 35.0]),
            np.array([7.0, 8.0]))
    kw = {"age": [10, 12.5], "sex": [1, 0], "fat_free_mass": [27, 35], "fat_mass": [7, 8],
          "days": 20, "dt": 2}
    ref = m.intake_reference(*body, 20.0, 2.0).T
    assert_same(qel.child(**kw, intake="reference"),
                m.child_classic(*body, ref, 21.0, 2.0, False))
    curve = qel.Logistic(k=2500, q=1, a=1200, b=0.4, nu=1, c=1)
    assert_same(qel.child(**kw, intake=curve),
                m.child_richardson(*body, 2500.0, 1.0, 1200.0, 0.4, 1.0, 1.0, 21.0, 2.0, False))


def test_references_match_kernel():
    age, sex = np.array([10.0, 2.5]), np.array([0.0, 1.0])
    out = m.mass_reference(age, sex)
    ref = qel.mass_reference(age=[10, 2.5], sex=["male", "female"])
    np.testing.assert_array_equal(ref["Fat_Mass"], out["FM"])
    np.testing.assert_array_equal(ref["Fat_Free_Mass"], out["FFM"])
    np.testing.assert_array_equal(qel.intake_reference(age=age, sex=sex, days=10, dt=3),
                                  m.intake_reference(age, sex, age * 0, age * 0, 10.0, 3.0))


def test_energy_trajectory_matches_builder():
    values = np.array([[2000.0, 2500.0, 2200.0], [2600.0, 2100.0, 2100.0]])
    for method in ("Linear", "Stepwise_R"):
        np.testing.assert_array_equal(qel.energy_trajectory([0, 7, 14], values, method),
                                      m.energy_builder(values, np.array([0.0, 7, 14]), method))
    np.testing.assert_array_equal(qel.energy_trajectory([0, 10], [2000, 2500], "linear"),
                                  np.linspace(2000, 2500, 11))


@pytest.mark.parametrize(("change", "error", "message"), [
    ({"weight": -80}, ValueError, "weight must be more than 0 kg, got -80.0"),
    ({"weight": [80, float("nan")]}, ValueError,
     "weight must be more than 0 kg, got nan for individual 1"),
    ({"weight": "80"}, TypeError, "weight must be a number or a sequence of numbers, got '80'"),
    ({"weight": [[80, 90]]}, ValueError, "weight must be a number or a 1-D sequence with one "
                                         "value per individual, got an array of shape (1, 2)"),
    ({"height": 180}, ValueError,
     "height must be in metres, above 0 and at most 3 (not centimetres), got 180.0"),
    ({"height": [1.8, 1.7, 1.6]}, ValueError, "height has 3 values but weight has 2; give one "
                                              "value for everybody or one per individual"),
    ({"sex": "man"}, ValueError,
     "sex must be \"male\", \"female\" or a code from 0 (male) to 1 (female), got 'man'"),
    ({"sex": [0, 2]}, ValueError, "sex must be \"male\", \"female\" or a code from 0 (male) to "
                                  "1 (female), got 2.0 for individual 1"),
    ({"age": -1}, ValueError, "age must be an age of at least 0 years, got -1.0"),
    ({"days": -5}, ValueError, "days must be a number of days of at least 0, got -5"),
    ({"days": "730"}, TypeError, "days must be a number, got '730'"),
    ({"dt": 0}, ValueError, "dt must be a step of more than 0 days, got 0"),
    ({"days": 1e10}, ValueError, "days / dt must give at most 2147483646 steps, got "
                                 "10000000000.0 / 1.0"),
    ({"pal": 0.5}, ValueError, "pal must be a physical activity level from 1 to 5, got 0.5"),
    ({"carb_fraction": 50}, ValueError, "carb_fraction must be a share from 0 to 1, got 50.0"),
    ({"baseline_carb_fraction": 0}, ValueError,
     "baseline_carb_fraction must be a share above 0 and at most 1, got 0.0"),
    ({"baseline_intake": 0}, ValueError, "baseline_intake must be more than 0 kcal/day, got 0.0"),
    ({"baseline_fat": [20, 100]}, ValueError,
     "baseline_fat must be less than weight (95.0 kg), got 100.0 kg for individual 1"),
    ({"intake_change": [-250, -100]}, ValueError,
     "intake_change given as one value per day needs 31 values (days 0 to 30), got 2; for one "
     "constant per individual give a column, for example [[-250], [-500]]"),
    ({"intake_change": np.zeros((3, 1))}, ValueError, "intake_change has 3 rows but there are 2 "
     "individuals; give one row for everybody or one per individual"),
    ({"intake_change": np.zeros((2, 5))}, ValueError, "intake_change has 5 columns; give one per "
     "day (31, days 0 to 30) or one for the whole run"),
    ({"intake_change": {10: -250}}, ValueError,
     "intake_change days must start at day 0, got 10.0 as the first day"),
    ({"intake_change": {0: 0, 0.5: -250}}, ValueError, "intake_change days must increase by at "
     "least one day from point to point, got 0.0 then 0.5"),
    ({"intake_change": {0: 0, "x": 1}}, TypeError, "intake_change day must be a number, got 'x'"),
    ({"intake_change": {0: 0, 10: [1, 2, 3]}}, ValueError, "intake_change points have 3 values "
     "per day but there are 2 individuals; give one value for everybody or one per individual"),
    ({"sodium_change": float("inf")}, ValueError,
     "sodium_change must be a finite number, got inf"),
    ({"interpolation": "spline"}, ValueError, "interpolation must be one of 'Linear', "
     "'Exponential', 'Logarithmic', 'Stepwise_L', 'Stepwise_R', got 'spline'"),
], ids=lambda v: next(iter(v)) if isinstance(v, dict) else None)
def test_adult_argument_errors(change, error, message):
    with pytest.raises(error, match=re.escape(message) + "$"):
        qel.adult(**{**TWO, "days": 30, **change})


@pytest.mark.parametrize(("change", "message"), [
    ({"age": 30}, "age must be an age from 0 to 18 years, got 30.0"),
    ({"fat_mass": 0}, "fat_mass must be more than 0 kg, got 0.0"),
    ({"intake": -5}, "intake must be an intake of at least 0 kcal/day, got -5.0"),
    ({"intake": qel.Logistic(1, 1, 1, 1, 0, 1)}, "intake.nu must not be 0, got 0"),
    ({"intake": qel.Logistic(1, 1, float("nan"), 1, 1, 1)},
     "intake.a must be a finite number, got nan"),
], ids=lambda v: next(iter(v)) if isinstance(v, dict) else None)
def test_child_argument_errors(change, message):
    kw = {"age": 10, "sex": "female", "fat_free_mass": 27, "fat_mass": 7, **change}
    with pytest.raises(ValueError, match=re.escape(message) + "$"):
        qel.child(**kw)


@pytest.mark.parametrize(("args", "message"), [
    (([0, 10], [1, 2, 3]), "values must have one value per day in days (2), or one row of them "
                           "per individual, got an array of shape (3,)"),
    (([], []), "days must be a non-empty 1-D sequence of days, got []"),
    (([5], [1]), "days with a single point must place it on day 0, got 5.0"),
    (([0, -1], [1, 2]), "days must be a day of at least 0, got -1.0 at point 1"),
], ids=str)
def test_energy_trajectory_errors(args, message):
    with pytest.raises(ValueError, match=re.escape(message) + "$"):
        qel.energy_trajectory(*args)
