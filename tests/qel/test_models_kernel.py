"""`qel.adult` and `qel.child` run through the engine and equal `_qel_cpp` to the bit;
children on their own baseline eat it step by step."""

import numpy as np
import pytest
from hypothesis import given
from hypothesis import strategies as st

import _qel_cpp
import qel
from qel._models import Logistic, prepare_adult, prepare_child
from qel._result import Result

STEPS = st.sampled_from([1.0, 0.5, 0.25, 2.0, 1.0 / 3.0])


def same(result, kernel, model):
    expected = Result.from_kernel(kernel, model)
    np.testing.assert_array_equal(result.time, expected.time)
    for name, values in expected.series.items():
        got = result.series[name]
        assert got.dtype == values.dtype, name
        np.testing.assert_array_equal(got, values, err_msg=name)


@st.composite
def adults(draw):
    n = draw(st.integers(1, 4))
    each = lambda lo, hi: draw(st.lists(st.floats(lo, hi), min_size=n, max_size=n))
    weight = each(40.0, 200.0)
    kw = dict(weight=weight, height=each(1.4, 2.1), age=each(18.0, 90.0),
              sex=draw(st.lists(st.sampled_from([0.0, 1.0, 0.3]), min_size=n, max_size=n)),
              pal=each(1.2, 2.2), carb_fraction=each(0.0, 1.0),
              baseline_carb_fraction=each(0.1, 1.0), dt=draw(STEPS),
              days=draw(st.floats(0.0, 40.0)))
    days = int(np.floor(kw["days"])) + 1
    kw["intake_change"] = draw(st.one_of(
        st.floats(-1500.0, 1500.0),
        st.lists(st.floats(-1500.0, 1500.0), min_size=days, max_size=days)))
    kw["sodium_change"] = draw(st.floats(-2000.0, 2000.0))
    if draw(st.booleans()):
        kw["baseline_intake"] = each(1200.0, 4000.0)
    if draw(st.booleans()):
        kw["baseline_fat"] = [w * f for w, f in zip(weight, each(0.05, 0.6))]
    return kw


@given(adults())
def test_adults_equal_the_kernel(kw):
    run = prepare_adult(**kw)
    n, steps, dt = run.n, run.steps, run.dt
    args = (run.weight, run.height, run.age, run.sex, run.intake_change.rows(steps, dt, n),
            run.sodium_change.rows(steps, dt, n), run.pal, run.baseline_carb_fraction,
            run.carb_fraction, dt)
    intake, fat = run.baseline_intake, run.baseline_fat
    if intake is None and fat is None:
        kernel = _qel_cpp.adult_baseline(*args, run.days, False)
    elif fat is None:
        kernel = _qel_cpp.adult_ei(*args, intake, run.days, False, True)
    elif intake is None:
        kernel = _qel_cpp.adult_ei(*args, fat, run.days, False, False)
    else:
        kernel = _qel_cpp.adult_ei_fat(*args, intake, fat, run.days, False)
    same(qel.adult(**kw), kernel, "adult")


@st.composite
def children(draw):
    n = draw(st.integers(1, 4))
    each = lambda lo, hi: draw(st.lists(st.floats(lo, hi), min_size=n, max_size=n))
    kw = dict(age=each(2.0, 17.0),
              sex=draw(st.lists(st.sampled_from([0.0, 1.0]), min_size=n, max_size=n)),
              fat_free_mass=each(10.0, 60.0), fat_mass=each(2.0, 30.0), dt=draw(STEPS),
              days=draw(st.floats(1.0, 40.0)))
    days = int(np.floor(kw["days"])) + 1
    kw["intake"] = draw(st.one_of(
        st.just("reference"), st.floats(800.0, 3500.0),
        st.lists(st.floats(800.0, 3500.0), min_size=days, max_size=days),
        st.builds(Logistic, k=st.floats(2000.0, 3000.0), q=st.floats(0.5, 2.0),
                  a=st.floats(1000.0, 1500.0), b=st.floats(0.1, 0.5), nu=st.floats(0.5, 2.0),
                  c=st.floats(0.5, 2.0))))
    if not isinstance(kw["intake"], Logistic) and draw(st.booleans()):
        kw["intake_change"] = draw(st.floats(-400.0, 400.0))
    return kw


@given(children())
@pytest.mark.filterwarnings("ignore::qel.YoungChildWarning")
def test_children_equal_the_kernel(kw):
    run = prepare_child(**kw)
    body = (run.age, run.sex, run.fat_free_mass, run.fat_mass)
    if isinstance(run.intake, Logistic):
        kernel = _qel_cpp.child_richardson(*body, *run.intake, run.days + 1.0, run.dt, False)
    else:
        kernel = _qel_cpp.child_classic(*body, run.intake_rows(), run.days + 1.0, run.dt,
                                        False)
    same(qel.child(**kw), kernel, "child")


def test_the_package_reaches_cpp_through_its_engine_alone():
    from pathlib import Path

    package = Path(qel.__file__).parent
    users = [str(p.relative_to(package)) for p in sorted(package.rglob("*.py"))
             if "_qel_cpp" in p.read_text()]
    assert users == []


@pytest.mark.filterwarnings("ignore::qel.YoungChildWarning")
@given(age=st.floats(2.0, 17.0), sex=st.sampled_from(["male", "female"]),
       bmi=st.floats(14.0, 26.0), dt=st.sampled_from([1.0, 0.5, 2.0]))
def test_a_childs_own_baseline_lands_on_its_targets(age, sex, bmi, dt):
    # Each step eats the intake found for it, so the run ends every step on its target
    # (the start is where the child is, not a target).
    run = prepare_child(age=age, sex=sex, weight=bmi * 1.4 ** 2, height=1.4,
                        intake="maintenance", days=120, dt=dt)
    weight = qel.child(age=age, sex=sex, weight=bmi * 1.4 ** 2, height=1.4,
                       intake="maintenance", days=120, dt=dt).body_weight[0]
    target = qel._models.steady_targets(run.age, run.sex, run.fat_free_mass + run.fat_mass,
                                        run.height_z, run.steps, dt, "cdc")[:, 0]
    np.testing.assert_allclose(weight[1:], target[1:], rtol=0, atol=2e-6)
