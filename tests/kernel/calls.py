"""Every entry point's parameters, a small valid call of each, and the shape of its result.

The robustness tests vary one call at a time from these; each parameter is a (name, kind)
pair, with kind "vec" (1-D array), "mat" (2-D array), "float", "bool" or "str".
"""
import math

import numpy as np

import _qel_cpp as m

ADULT_COMMON = [
    ("body_weight", "vec"), ("height", "vec"), ("age", "vec"), ("sex", "vec"),
    ("ei_change", "mat"), ("na_change", "mat"), ("pal", "vec"),
    ("baseline_carb_fraction", "vec"), ("carb_fraction", "vec"), ("dt", "float"),
]
CHILD_COMMON = [("age", "vec"), ("sex", "vec"), ("ffm", "vec"), ("fm", "vec")]
LOGISTIC = [("logistic_k", "float"), ("logistic_q", "float"), ("logistic_a", "float"),
            ("logistic_b", "float"), ("logistic_nu", "float"), ("logistic_c", "float")]

SIGNATURES = {
    "adult_baseline": ADULT_COMMON + [("days", "float"), ("check_values", "bool")],
    "adult_ei": ADULT_COMMON + [("baseline_value", "vec"), ("days", "float"),
                                ("check_values", "bool"), ("value_is_intake", "bool")],
    "adult_ei_fat": ADULT_COMMON + [("baseline_ei", "vec"), ("baseline_fat", "vec"),
                                    ("days", "float"), ("check_values", "bool")],
    "child_classic": CHILD_COMMON + [("ei", "mat"), ("days", "float"), ("dt", "float"),
                                     ("check_values", "bool")],
    "child_richardson": CHILD_COMMON + LOGISTIC + [("days", "float"), ("dt", "float"),
                                                   ("check_values", "bool")],
    "mass_reference": [("age", "vec"), ("sex", "vec")],
    "intake_reference": CHILD_COMMON + [("days", "float"), ("dt", "float")],
    "energy_builder": [("values", "mat"), ("times", "vec"), ("method", "str")],
}
FUNCTIONS = list(SIGNATURES)

ADULT_KEYS = ["Time", "Age", "Adaptive_Thermogenesis", "Extracellular_Fluid", "Glycogen",
              "Fat_Mass", "Lean_Mass", "Body_Weight", "Body_Mass_Index", "BMI_Category",
              "Energy_Intake", "Total_Expenditure", "Correct_Values", "Model_Type"]
CHILD_KEYS = ["Time", "Age", "Fat_Free_Mass", "Fat_Mass", "Body_Weight", "Correct_Values",
              "Model_Type"]
BMI_LABELS = {"Underweight", "Normal", "Pre-Obese", "Obese", "Unknown"}


def valid(name, n=2, steps=5):
    """Arguments of a valid call of `name` for n individuals and about `steps` steps."""
    i = np.arange(n, dtype=float)
    if name.startswith("adult"):
        rows = steps + 1
        args = dict(
            body_weight=70.0 + 5.0 * i, height=1.6 + 0.1 * (i % 3), age=30.0 + i,
            sex=i % 2, ei_change=np.linspace(-300.0, 300.0, rows * n).reshape(rows, n),
            na_change=np.full((rows, n), 100.0), pal=np.full(n, 1.6),
            baseline_carb_fraction=np.full(n, 0.5), carb_fraction=np.full(n, 0.45), dt=1.0)
        if name == "adult_baseline":
            return dict(args, days=float(steps), check_values=False)
        if name == "adult_ei":
            return dict(args, baseline_value=2400.0 + 50.0 * i, days=float(steps),
                        check_values=False, value_is_intake=True)
        return dict(args, baseline_ei=2400.0 + 50.0 * i, baseline_fat=20.0 + i,
                    days=float(steps), check_values=False)
    kids = dict(age=6.0 + 1.5 * i, sex=i % 2, ffm=20.0 + 2.0 * i, fm=4.0 + 0.5 * i)
    if name == "child_classic":
        return dict(kids, ei=np.full((steps + 1, n), 1800.0) + np.arange(n) * 25.0,
                    days=float(steps), dt=1.0, check_values=False)
    if name == "child_richardson":
        return dict(kids, logistic_k=2400.0, logistic_q=1.3, logistic_a=900.0,
                    logistic_b=0.35, logistic_nu=1.7, logistic_c=1.1, days=float(steps),
                    dt=1.0, check_values=False)
    if name == "mass_reference":
        return dict(age=kids["age"], sex=kids["sex"])
    if name == "intake_reference":
        return dict(kids, days=float(steps), dt=1.0)
    return dict(values=np.linspace(1800.0, 2600.0, 3 * n).reshape(n, 3),
                times=np.array([0.0, 2.0, float(steps)]), method="Linear")


def call(name, args):
    """Calls `name` with the values of `args` in signature order."""
    return getattr(m, name)(*(args[p] for p, _ in SIGNATURES[name]))


def population(name, args):
    """Number of individuals: the length of the first argument."""
    return np.shape(args[SIGNATURES[name][0][0]])[0]


def check_array(a, shape):
    assert isinstance(a, np.ndarray) and a.dtype == np.float64, type(a)
    assert a.shape == shape, (a.shape, shape)
    assert a.flags.c_contiguous and a.flags.owndata and a.flags.writeable


def expected_columns(name, args):
    """Time points or days of a successful call, by the step-count rules, in doubles."""
    days, dt = (float(args[k]) if k in args else None for k in ("days", "dt"))
    if name.startswith("adult"):
        last_row = np.shape(args["ei_change"])[0] - 1
        q = days / dt
        return (min(last_row, math.ceil(q)) if math.isfinite(q) else last_row) + 1
    if name.startswith("child"):
        return math.floor((days - 1.0) / dt) + 1
    if name == "intake_reference":
        return int(np.floor(days / dt) + 1.0)
    if name == "energy_builder":
        return math.floor(np.asarray(args["times"], dtype=float)[-1]) + 1
    return None


def check_result(name, args, r):
    """The result has the documented structure, shapes and dtypes."""
    n = population(name, args)
    ncol = expected_columns(name, args)
    if name == "mass_reference":
        assert list(r) == ["FM", "FFM"]
        for k in r:
            check_array(r[k], (n,))
    elif name in ("intake_reference", "energy_builder"):
        check_array(r, (n, ncol))
    else:
        keys = ADULT_KEYS if name.startswith("adult") else CHILD_KEYS
        assert list(r) == keys
        check_array(r["Time"], (ncol,))
        for k in keys[1:-2]:
            if k == "BMI_Category":
                assert len(r[k]) == n and all(len(row) == ncol for row in r[k])
                assert all(label in BMI_LABELS for row in r[k] for label in row)
            else:
                check_array(r[k], (n, ncol))
        assert r["Correct_Values"] is True
        assert r["Model_Type"] == ("Adult" if name.startswith("adult") else "Children")


def assert_same(a, b):
    """Two results are equal to the bit (NaN equal to NaN), keys and types included."""
    assert type(a) is type(b)
    if isinstance(a, dict):
        assert list(a) == list(b)
        for k in a:
            assert_same(a[k], b[k])
    elif isinstance(a, np.ndarray):
        assert a.shape == b.shape and a.dtype == b.dtype
        assert a.tobytes() == b.tobytes() or np.array_equal(a, b, equal_nan=True)
    else:
        assert a == b
