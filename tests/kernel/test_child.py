import re

import numpy as np
import pytest

import _qel_cpp as m
from arrays import assert_same_result as assert_same, layouts

KEYS = ["Time", "Age", "Fat_Free_Mass", "Fat_Mass", "Body_Weight", "Correct_Values", "Model_Type"]
SERIES = ["Age", "Fat_Free_Mass", "Fat_Mass", "Body_Weight"]
LOGISTIC = (2400.0, 1.3, 900.0, 0.35, 1.7, 1.1)  # K, Q, A, B, nu, C


def children(n=2, start=6.0):
    """Children on their reference curves: ages, sexes, fat-free and fat masses."""
    age = start + np.arange(n) * 1.5
    sex = np.arange(n) % 2.0
    ref = m.mass_reference(age, sex)
    return age, sex, ref["FFM"], ref["FM"]


def classic(kids, ei, days=10.0, dt=1.0, check=False):
    return m.child_classic(*kids, ei, days, dt, check)


def richardson(kids, days=10.0, dt=1.0, check=False, curve=LOGISTIC):
    return m.child_richardson(*kids, *curve, days, dt, check)


def reference_intake(kids, days, dt=1.0):
    """An intake matrix, one row per step, from the reference intake."""
    return m.intake_reference(*kids, days, dt).T.copy()


def test_mass_reference_worked_numbers():
    r = m.mass_reference(np.array([10.0, 2.5]), np.array([0.0, 1.0]))
    assert list(r) == ["FM", "FFM"]
    np.testing.assert_array_equal(r["FM"], [4.8, 2.5195])
    np.testing.assert_array_equal(r["FFM"], [27.5, 10.4855])


@pytest.mark.parametrize(("age", "sex", "fm", "ffm"), [
    (2.5, 0.0, 2.516, 11.1165), (2.5, 1.0, 2.5195, 10.4855), (17.5, 1.0, 14.3, 42.45),
    (25.0, 1.0, 14.3, 42.6), (18.0, 0.0, 8.8, 60.0), (0.0, 0.0, 2.456, 10.134),
    (1.5, 0.0, 2.516, 11.1165), (-0.25, 0.0, 2.456 + 0.75 * (2.576 - 2.456),
                                 10.134 + 0.75 * (12.099 - 10.134)),
    (11.25, 0.5, 7.3875, 29.95),
], ids=str)
def test_mass_reference_interpolation(age, sex, fm, ffm):
    r = m.mass_reference([age], [sex])
    assert r["FM"][0] == pytest.approx(fm, abs=1e-12)
    assert r["FFM"][0] == pytest.approx(ffm, abs=1e-12)


def test_mass_reference_edges():
    r = m.mass_reference([], [])
    assert r["FM"].shape == r["FFM"].shape == (0,)
    assert np.isnan(m.mass_reference([np.nan], [0.0])["FM"][0])
    np.testing.assert_array_equal(m.mass_reference([10.0], [1.0, 0.0, 7.0])["FM"], [7.2])
    with pytest.raises(ValueError, match=re.escape("dimensions: 2; expected 1")):
        m.mass_reference(np.ones((2, 2)), np.ones(0))
    with pytest.raises(ValueError, match=re.escape("sex must have at least 2 elements")):
        m.mass_reference([3.0, 4.0], [1.0])


@pytest.mark.parametrize(("days", "dt", "ncol"), [
    (10.0, 1.0, 11), (10.0, 3.0, 4), (0.0, 3.0, 1), (-0.5, 1.0, 0), (-1.0, 1.0, 0),
    (-10.0, -1.0, 11), (2.0, 0.5, 5),
], ids=str)
def test_intake_reference_columns(days, dt, ncol):
    out = m.intake_reference(*children(), days, dt)
    assert out.shape == (2, ncol)
    assert m.intake_reference([], [], [], [], days, dt).shape == (0, ncol)


def test_intake_reference_column_is_the_reference_at_a_later_age():
    kids = children(3)
    age = kids[0]
    out = m.intake_reference(*kids, 30.0, 3.0)
    for k in range(out.shape[1]):
        later = m.intake_reference(age + (3.0 * k) / 365.0, *kids[1:], 0.0, 3.0)
        np.testing.assert_array_equal(out[:, k], later[:, 0])


def test_intake_reference_ignores_masses():
    age, sex, ffm, fm = children(2)
    np.testing.assert_array_equal(m.intake_reference(age, sex, ffm, fm, 5.0, 1.0),
                                  m.intake_reference(age, sex, ffm * 3, fm + 9, 5.0, 1.0))


@pytest.mark.parametrize(("days", "dt", "message"), [
    (10.0, 0.0, "dt must be non-zero and finite, got 0"),
    (10.0, np.inf, "dt must be non-zero and finite, got inf"),
    (10.0, np.nan, "dt must be non-zero and finite, got nan"),
    (np.nan, 1.0, "days must be finite, got nan"),
    (np.inf, 1.0, "days must be finite, got inf"),
    (-2.0, 1.0, "column count floor(days / dt) + 1 in [0, 1152921504606846975], got -1"),
    (1e300, 1e-10, "column count floor(days / dt) + 1 in [0, 1152921504606846975], got inf"),
], ids=str)
def test_intake_reference_rejects(days, dt, message):
    with pytest.raises(ValueError, match=re.escape(message)):
        m.intake_reference(*children(), days, dt)


def test_intake_reference_too_large_fails_fast():
    with pytest.raises(MemoryError):
        m.intake_reference([5.0], [0.0], [0.0], [0.0], 1e15, 1.0)
    with pytest.raises(ValueError, match="cannot create std::vector larger than max_size"):
        m.intake_reference(np.ones(2000), np.ones(2000), np.ones(2000), np.ones(2000), 1e15, 1.0)
    assert m.intake_reference([], [], [], [], 1e15, 1.0).shape == (0, 10**15 + 1)


@pytest.fixture(params=["classic", "richardson"])
def simulate(request):
    if request.param == "classic":
        return lambda kids, days=10.0, dt=1.0, check=False: classic(
            kids, reference_intake(kids, max(days, 1.0) + 2.0, dt), days, dt, check)
    return richardson


@pytest.mark.parametrize(("days", "dt", "time"), [
    (1.0, 1.0, [0.0]), (10.0, 2.0, [0.0, 2.0, 4.0, 6.0, 8.0]), (1.9, 1.0, [0.0]),
    (3.0, 0.5, [0.0, 0.5, 1.0, 1.5, 2.0]),
], ids=str)
def test_step_counts(simulate, days, dt, time):
    r = simulate(children(), days=days, dt=dt)
    assert list(r) == KEYS
    np.testing.assert_array_equal(r["Time"], time)
    for k in SERIES:
        assert r[k].shape == (2, len(time)) and r[k].flags.c_contiguous and r[k].flags.owndata


def test_a_year_of_days(simulate):
    r = simulate(children(), days=365.0)
    np.testing.assert_array_equal(r["Time"], np.arange(365.0))
    assert r["Model_Type"] == "Children" and r["Correct_Values"] is True


def test_weight_is_sum_and_age_accumulates(simulate):
    r = simulate(children(3), days=40.0, dt=0.7)
    np.testing.assert_array_equal(r["Body_Weight"], r["Fat_Free_Mass"] + r["Fat_Mass"])
    age = r["Age"][:, 0]
    for j in range(1, r["Age"].shape[1]):
        age = age + 0.7 / 365.0
        np.testing.assert_array_equal(r["Age"][:, j], age)


def test_check_values_changes_nothing(simulate):
    a, b = simulate(children(), check=False), simulate(children(), check=True)
    assert_same(a, b)
    assert a["Correct_Values"] is True


def test_zero_individuals(simulate):
    r = simulate((np.zeros(0),) * 4, days=5.0)
    assert r["Time"].shape == (5,)
    for k in SERIES:
        assert r[k].shape == (0, 5)


def test_growth_on_reference_intake_is_plausible():
    kids = children(2)
    r = classic(kids, reference_intake(kids, 366.0), days=366.0)
    later = m.mass_reference(kids[0] + 1.0, kids[1])
    np.testing.assert_allclose(r["Fat_Free_Mass"][:, -1], later["FFM"], rtol=0.05)


def test_intake_matrix_layouts():
    kids = children(3)
    ei = reference_intake(kids, 12.0) + np.random.default_rng(5).uniform(-300, 300, (13, 3))
    expected = classic(kids, ei)
    for name, arr in layouts(ei):
        assert_same(classic(kids, arr), expected)
    assert_same(classic(kids, np.hstack([ei, np.ones((13, 2))])), expected)


def test_rows_follow_first_individual():
    # Individuals with the same start age read the same rows whether together or alone.
    kids = (np.full(3, 7.0), np.array([0.0, 1.0, 0.5]), np.array([20.0, 19.0, 21.0]),
            np.array([3.0, 4.0, 3.5]))
    ei = np.random.default_rng(8).uniform(1200, 2400, (20, 3))
    together = classic(kids, ei, days=20.0)
    for i in range(3):
        alone = classic(tuple(v[i:i + 1] for v in kids), ei[:, i:i + 1], days=20.0)
        for k in SERIES:
            np.testing.assert_array_equal(together[k][i], alone[k][0])


def test_richardson_individuals_are_independent():
    kids = children(4)
    together = richardson(kids, days=30.0)
    for i in range(4):
        alone = richardson(tuple(v[i:i + 1] for v in kids), days=30.0)
        for k in SERIES:
            np.testing.assert_array_equal(together[k][i], alone[k][0])


def test_constant_logistic_intake():
    # With Q = 0 the curve is A + (K - A) / C^(1/nu) at every age.
    kids = children(1)
    curve = (2000.0, 0.0, 1000.0, 0.5, 2.0, 4.0)
    ei = np.full((11, 1), 1000.0 + 1000.0 / 4.0 ** 0.5)
    assert_same(richardson(kids, curve=curve), classic(kids, ei))


@pytest.mark.parametrize(("change", "message"), [
    (dict(sex=np.zeros(1)), "sex must have at least 2 elements (one per individual), got 1"),
    (dict(ffm=np.zeros(0)), "ffm must have at least 2 elements (one per individual), got 0"),
    (dict(fm=np.zeros(1)), "fm must have at least 2 elements (one per individual), got 1"),
    (dict(ei=np.zeros((12, 1))), "ei must have at least 2 columns (one per individual), got 1"),
    (dict(ei=np.zeros((6, 2))), "ei must have a row for every step: step 6 of 9 reads row 6, "
                                "but ei has 6 rows"),
    (dict(ei=np.zeros(3)), "array has incorrect number of dimensions: 1; expected 2"),
    (dict(days=0.5), "days must be at least 1 (the start is the first day), got 0.5"),
    (dict(days=np.nan), "days must be at least 1 (the start is the first day), got nan"),
    (dict(dt=0.0), "dt must be positive and finite, got 0"),
    (dict(dt=-1.0), "dt must be positive and finite, got -1"),
    (dict(dt=np.inf), "dt must be positive and finite, got inf"),
    (dict(days=1e15), "(days - 1) / dt must give a step count in [0, 2147483647], got 999999999999999"),
    (dict(age=np.array([np.nan, 5.0])), "the intake rows are counted from age[0], which must be "
                                         "finite, got nan"),
], ids=lambda x: next(iter(x)) if isinstance(x, dict) else None)
def test_classic_rejects(change, message):
    age, sex, ffm, fm = children()
    args = dict(age=age, sex=sex, ffm=ffm, fm=fm, ei=np.full((12, 2), 1800.0), days=10.0, dt=1.0)
    args.update(change)
    with pytest.raises(ValueError, match=re.escape(message)):
        m.child_classic(*args.values(), False)


@pytest.mark.parametrize(("change", "message"), [
    (dict(fm=np.zeros(1)), "fm must have at least 2 elements"),
    (dict(days=-3.0), "days must be at least 1"),
    (dict(dt=np.nan), "dt must be positive and finite, got nan"),
], ids=lambda x: next(iter(x)) if isinstance(x, dict) else None)
def test_richardson_rejects(change, message):
    age, sex, ffm, fm = children()
    args = dict(age=age, sex=sex, ffm=ffm, fm=fm)
    scalars = dict(days=10.0, dt=1.0)
    for k, v in change.items():
        (scalars if k in scalars else args)[k] = v
    with pytest.raises(ValueError, match=re.escape(message)):
        m.child_richardson(*args.values(), *LOGISTIC, scalars["days"], scalars["dt"], False)


def test_nan_age_allowed_with_logistic_intake():
    kids = children(2)
    kids = (np.array([np.nan, 6.0]),) + kids[1:]
    r = richardson(kids)
    assert np.isnan(r["Body_Weight"][0, 1:]).all() and np.isfinite(r["Body_Weight"][1]).all()


def test_inputs_unchanged_and_not_shared():
    kids = children(2)
    ei = reference_intake(kids, 12.0)
    before = [v.copy() for v in kids] + [ei.copy()]
    r = classic(kids, ei)
    for v, b in zip(list(kids) + [ei], before):
        np.testing.assert_array_equal(v, b)
        for k in SERIES:
            assert not np.shares_memory(r[k], v)
