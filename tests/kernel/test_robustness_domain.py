"""Properties of every entry point for random input inside the models' domain.

For each call: the shapes follow the step-count rules, the results are exactly the same
whatever the memory layout of the arrays, each individual of a population gets exactly what
it gets when run alone (where the model makes individuals independent), and the series
that the model builds from others are built exactly so.
"""
import numpy as np
import pytest
from hypothesis import given
from hypothesis import strategies as st
from hypothesis.extra import numpy as hnp

import calls
from arrays import LAYOUTS, relayout

STEPS = st.one_of(st.sampled_from([0.25, 0.5, 0.7, 1.0, 2.0, 3.0]), st.floats(0.1, 5.0))
METHODS = ["Linear", "Exponential", "Logarithmic", "Stepwise_L", "Stepwise_R"]


def vectors(draw, n, lo, hi):
    return draw(hnp.arrays(np.float64, n, elements=st.floats(lo, hi)))


def sexes(draw, n):
    codes = st.one_of(st.sampled_from([0.0, 1.0]), st.floats(0.0, 1.0))
    return draw(hnp.arrays(np.float64, n, elements=codes))


@st.composite
def adults(draw, name):
    n = draw(st.integers(0, 4))
    rows = draw(st.integers(1, 14))
    dt = draw(STEPS)
    height = vectors(draw, n, 1.45, 2.05)
    body_weight = vectors(draw, n, 16.0, 45.0) * height**2
    args = dict(
        body_weight=body_weight, height=height, age=vectors(draw, n, 18.0, 80.0),
        sex=sexes(draw, n),
        ei_change=draw(hnp.arrays(np.float64, (rows, n), elements=st.floats(-1000, 1000))),
        na_change=draw(hnp.arrays(np.float64, (rows, n), elements=st.floats(-3000, 3000))),
        pal=vectors(draw, n, 1.2, 2.2), baseline_carb_fraction=vectors(draw, n, 0.3, 0.7),
        carb_fraction=vectors(draw, n, 0.3, 0.7), dt=dt,
        days=draw(st.one_of(st.floats(0.0, 40.0), st.just(np.inf),
                            st.integers(0, 14).map(lambda k: k * dt))),
        check_values=draw(st.booleans()))
    intake = vectors(draw, n, 1500.0, 3500.0)
    fat = body_weight * vectors(draw, n, 0.1, 0.4)
    if name == "adult_ei":
        is_intake = draw(st.booleans())
        args.update(baseline_value=intake if is_intake else fat, value_is_intake=is_intake)
    elif name == "adult_ei_fat":
        args.update(baseline_ei=intake, baseline_fat=fat)
    return args


@st.composite
def children(draw, name):
    n = draw(st.integers(0, 4))
    if draw(st.booleans()):
        age = np.full(n, draw(st.floats(2.0, 16.0)))  # one start age: one row per step
    else:
        age = vectors(draw, n, 2.0, 16.0)
    sex = sexes(draw, n)
    ref = calls.m.mass_reference(age, sex)
    dt = draw(STEPS)
    args = dict(age=age, sex=sex, ffm=ref["FFM"] * vectors(draw, n, 0.8, 1.2),
                fm=ref["FM"] * vectors(draw, n, 0.7, 1.3))
    if name == "mass_reference":
        return dict(age=vectors(draw, n, -1.0, 25.0), sex=sex)
    if name == "intake_reference":
        return dict(args, days=draw(st.floats(0.0, 40.0)), dt=dt)
    days = draw(st.floats(1.0, 30.0))
    args.update(days=days, dt=dt, check_values=draw(st.booleans()))
    if name == "child_classic":
        rows = int((days - 1.0) // dt) + 2 + draw(st.integers(0, 3))
        cols = n + draw(st.integers(0, 2))
        args["ei"] = draw(hnp.arrays(np.float64, (rows, cols), elements=st.floats(1000, 3500)))
    else:
        args.update(logistic_k=draw(st.floats(1500, 3000)), logistic_q=draw(st.floats(0.1, 3)),
                    logistic_a=draw(st.floats(500, 1500)), logistic_b=draw(st.floats(0.1, 1)),
                    logistic_nu=draw(st.floats(0.5, 3)), logistic_c=draw(st.floats(0.5, 2)))
    return args


@st.composite
def intakes(draw, name):
    n = draw(st.integers(0, 4))
    n_times = draw(st.integers(1, 5))
    if n_times == 1:
        times = [draw(st.floats(0.0, 0.99))]
    else:
        steps = st.integers(2, 6) if draw(st.booleans()) else st.floats(2.5, 6.0)
        times = np.cumsum([draw(st.integers(-2, 2))] + draw(st.lists(steps, min_size=n_times - 1,
                                                                    max_size=n_times - 1)))
    values = draw(hnp.arrays(np.float64, (n, n_times), elements=st.floats(1000, 4000)))
    return dict(values=values, times=np.array(times, dtype=np.float64),
                method=draw(st.sampled_from(METHODS)))


def domain(name):
    if name.startswith("adult"):
        return adults(name)
    if name == "energy_builder":
        return intakes(name)
    return children(name)


# Per-individual arguments and the axis along which they hold individuals.
def individual_axes(name):
    for param, kind in calls.SIGNATURES[name]:
        if kind == "vec" and param != "times":
            yield param, 0
        elif kind == "mat":
            yield param, 0 if param == "values" else 1


def alone(name, args, i):
    """The arguments for individual i alone."""
    out = dict(args)
    for param, axis in individual_axes(name):
        out[param] = np.take(args[param], [i], axis=axis)
    return out


def rows_of(result, i):
    """Individual i's part of a result, as a result of its own."""
    if isinstance(result, np.ndarray):
        return result[i:i + 1]
    out = {}
    for k, v in result.items():
        if isinstance(v, np.ndarray) and k != "Time":
            out[k] = v[i:i + 1]
        elif k == "BMI_Category":
            out[k] = v[i:i + 1]
        else:
            out[k] = v
    return out


def independent(name, args):
    # The intake matrix gives every child the row of the first one's age, so children
    # are independent only when they all start at one age.
    return name != "child_classic" or np.all(args["age"] == args["age"][:1])


def assert_accumulates(series, start, step):
    """Each column is the one before plus `step`, from `start`: added, not multiplied."""
    expected = np.array(start, dtype=np.float64)
    for j in range(series.shape[-1]):
        np.testing.assert_array_equal(series[..., j], expected)
        expected = expected + step


def assert_model_rules(name, args, r, data):
    """The series a model derives from others are derived exactly so."""
    if name.startswith("adult"):
        weight = ((r["Fat_Mass"] + r["Lean_Mass"]) + r["Extracellular_Fluid"]) + \
            3.7 * r["Glycogen"]
        np.testing.assert_array_equal(r["Body_Weight"][:, 1:], weight[:, 1:])
        np.testing.assert_array_equal(r["Body_Weight"][:, 0], args["body_weight"])
        height2 = (args["height"] * args["height"])[:, None]
        np.testing.assert_array_equal(r["Body_Mass_Index"], r["Body_Weight"] / height2)
    elif name.startswith("child"):
        np.testing.assert_array_equal(r["Body_Weight"], r["Fat_Free_Mass"] + r["Fat_Mass"])
        np.testing.assert_array_equal(r["Fat_Free_Mass"][:, 0], args["ffm"])
    if name.startswith(("adult", "child")):
        assert_accumulates(r["Time"], np.zeros(1), args["dt"])
        assert_accumulates(r["Age"], args["age"], args["dt"] / 365.0)
    elif name == "intake_reference":
        # The masses are carried but unused; column k is column 0 at an age k steps on.
        masses = dict(args, ffm=args["ffm"] * 2.0, fm=args["fm"] + 5.0)
        np.testing.assert_array_equal(calls.call(name, masses), r)
        if r.shape[1]:
            k = data.draw(st.integers(0, r.shape[1] - 1), label="column")
            later = dict(args, age=args["age"] + (args["dt"] * k) / 365.0, days=0.0)
            np.testing.assert_array_equal(r[:, k], calls.call(name, later)[:, 0])
    elif name == "energy_builder":
        values, times = args["values"], args["times"]
        np.testing.assert_array_equal(r[:, -1], values[:, -1])
        # From day 0 on, the day of a whole time point starts its interval: x = 0 there.
        if args["method"] in ("Linear", "Logarithmic", "Stepwise_L") and times[0] >= 0:
            for k, t in enumerate(times):
                if t == np.floor(t):
                    np.testing.assert_array_equal(r[:, int(t)], values[:, k])


@pytest.mark.parametrize("name", calls.FUNCTIONS)
@given(data=st.data())
def test_properties_inside_the_domain(name, data):
    args = data.draw(domain(name), label="args")
    result = calls.call(name, args)
    calls.check_result(name, args, result)
    assert_model_rules(name, args, result, data)

    moved = dict(args)
    for param, kind in calls.SIGNATURES[name]:
        if kind in ("vec", "mat"):
            how = data.draw(st.sampled_from(LAYOUTS), label=f"layout of {param}")
            moved[param] = relayout(args[param], how)
    calls.assert_same(calls.call(name, moved), result)

    if independent(name, args):
        for i in range(calls.population(name, args)):
            calls.assert_same(calls.call(name, alone(name, args, i)), rows_of(result, i))
