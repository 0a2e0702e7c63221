import math
import re

import numpy as np
import pytest

import _qel_cpp as m
from arrays import layouts

METHODS = ["Linear", "Exponential", "Logarithmic", "Stepwise_L", "Stepwise_R"]
LOG_5000 = 8.517193191416238


def _exp(x):
    try:
        return math.exp(x)
    except OverflowError:
        return math.inf


def _log(x):
    # The C library's log, as the kernel calls it, with its answers outside the domain.
    if x > 0 or math.isnan(x) or math.isinf(x):
        return math.log(x) if not math.isnan(x) else x
    return -math.inf if x == 0 else math.nan


def reference(values, times, method):
    """The builder written out day by day for one individual at a time, in plain floats."""
    last = math.floor(times[-1])
    out = np.empty((len(values), last + 1))
    for i, v in enumerate(values):
        k = 0
        for d in range(last):
            t0, t1 = times[k], times[k + 1]
            a, b, x, h = v[k], v[k + 1], d - t0, t1 - t0
            with np.errstate(all="ignore"):
                # NumPy scalars divide by zero the IEEE way; exp and log come from math,
                # which calls the C library as the kernel does.
                a, b, x, h = map(np.float64, (a, b, x, h))
                out[i, d] = {
                    "Linear": lambda: (b - a) / h * x + a,
                    "Exponential": lambda: _exp((_log(b - a + 5000) - LOG_5000) / h * x
                                                + LOG_5000) - 5000 + a,
                    "Logarithmic": lambda: _log((_exp((b - a) / 1000) - 1) / h * x + 1)
                                           * 1000 + a,
                    "Stepwise_L": lambda: a,
                    "Stepwise_R": lambda: b,
                }[method]()
            if d + 1 >= t1:
                k += 1
        out[i, last] = v[-1]
    return out


def build(values, times, method):
    return m.energy_builder(np.array(values, dtype=float), np.array(times, dtype=float), method)


@pytest.mark.parametrize(("method", "expected"), [
    ("Linear", [2000 + 50 * d for d in range(10)] + [2500]),
    ("Stepwise_L", [2000] * 10 + [2500]),
    ("Stepwise_R", [2500] * 11),
], ids=str)
def test_worked_trajectories(method, expected):
    np.testing.assert_array_equal(build([[2000, 2500]], [0, 10], method), [expected])


@pytest.mark.parametrize(("method", "day", "value"), [
    ("Exponential", 0, 2000.0000000000036),
    ("Exponential", 1, 2047.8829138844376),
    ("Exponential", 5, 2244.0442408507643),
    ("Logarithmic", 0, 2000.0),
    ("Logarithmic", 5, 2280.9298036201612),
], ids=str)
def test_worked_curve_values(method, day, value):
    assert build([[2000, 2500]], [0, 10], method)[0, day] == value


@pytest.mark.parametrize("method", METHODS)
@pytest.mark.parametrize("times", [
    [0, 10], [0, 10.5], [2, 5], [0, 0.3, 0.6, 5], [0, 10, 5], [0, 4, 4, 9], [0, 3, 7.25, 12],
    [-3, 2.5, 6], [0.5], [0], [0, np.nan, 6],
], ids=str)
def test_matches_day_by_day_reference(method, times):
    rng = np.random.default_rng(len(times))
    values = rng.uniform(1500, 3500, size=(3, len(times)))
    with np.errstate(all="ignore"):
        np.testing.assert_array_equal(build(values, times, method),
                                      reference(values, times, method))


def test_last_time_point_not_whole():
    out = build([[2000, 2500]], [0, 10.5], "Linear")
    assert out.shape == (1, 11)
    assert out[0, 9] == (2500 - 2000) / 10.5 * 9 + 2000
    assert out[0, 10] == 2500


def test_first_time_point_after_day_zero_extrapolates_backward():
    np.testing.assert_array_equal(build([[2000, 2300]], [2, 5], "Linear"),
                                  [[1800, 1900, 2000, 2100, 2200, 2300]])


def test_equal_time_points_give_nan_and_run_on():
    out = build([[2000, 2000, 2500, 2600]], [0, 2, 2, 4], "Linear")
    assert np.isnan(out[0, 2])
    assert out[0, 4] == 2600
    np.testing.assert_array_equal(build([[2000, 2000, 2500, 2600]], [0, 2, 2, 4], "Stepwise_L"),
                                  [[2000, 2000, 2000, 2500, 2600]])


def test_single_time_point_gives_one_day():
    np.testing.assert_array_equal(build([[2100.0], [1900.0]], [0.5], "Exponential"),
                                  [[2100.0], [1900.0]])


@pytest.mark.parametrize("n_days", [1, 11])
def test_zero_individuals(n_days):
    out = m.energy_builder(np.zeros((0, 2)), np.array([0.0, n_days - 1.0]), "Linear")
    assert out.shape == (0, n_days)
    assert out.dtype == np.float64


def test_two_individuals_last_column_is_last_values(two_by_two):
    out = m.energy_builder(two_by_two, np.array([0.0, 10.0]), "Linear")
    assert out.shape == (2, 11)
    np.testing.assert_array_equal(out[:, 10], two_by_two[:, 1])


@pytest.mark.parametrize("method", METHODS)
def test_layouts_give_the_same_result(method):
    values = np.array([[2000.0, 2500.0, 2100.0], [2600.0, 2100.0, 3000.0]])
    times = np.array([0.0, 4.0, 9.0])
    expected = m.energy_builder(values, times, method)
    for name, arr in layouts(values) + [("int", values.astype(np.int64)),
                                        ("float32", values.astype(np.float32))]:
        want = expected if name not in ("int", "float32") else m.energy_builder(
            np.asarray(arr, dtype=np.float64), times, method)
        got = m.energy_builder(arr, times.tolist(), method)
        np.testing.assert_array_equal(got, want, err_msg=name)
    np.testing.assert_array_equal(m.energy_builder(values, times[::-1][::-1], method), expected)


def test_result_is_new_c_contiguous_array(two_by_two):
    times = np.array([0.0, 10.0])
    before = two_by_two.copy()
    out = m.energy_builder(two_by_two, times, "Linear")
    assert out.flags.c_contiguous and out.flags.owndata
    assert not np.shares_memory(out, two_by_two)
    np.testing.assert_array_equal(two_by_two, before)


@pytest.mark.parametrize("name", ["linear", "LINEAR", "Linear ", "", "Linear\x00x"])
def test_unknown_method(name, two_by_two):
    with pytest.raises(ValueError) as excinfo:
        m.energy_builder(two_by_two, np.array([0.0, 10.0]), name)
    # Python's exception text ends at a NUL, so the name is exact up to the first one.
    assert str(excinfo.value) == "unknown/unsupported interpolation: " + name.split("\x00")[0]


def test_unknown_method_bytes_that_are_not_utf8(two_by_two):
    with pytest.raises(ValueError) as excinfo:
        m.energy_builder(two_by_two, np.array([0.0, 10.0]), b"Lin\xffear")
    assert type(excinfo.value) is ValueError
    assert str(excinfo.value) == r"unknown/unsupported interpolation: Lin\xffear"


def test_method_accepts_bytes(two_by_two):
    np.testing.assert_array_equal(
        m.energy_builder(two_by_two, np.array([0.0, 10.0]), b"Stepwise_R"),
        m.energy_builder(two_by_two, np.array([0.0, 10.0]), "Stepwise_R"))


@pytest.mark.parametrize(("values", "times", "message"), [
    (np.zeros((2, 0)), [], "times must have at least 1 element, got 0"),
    (np.zeros((2, 3)), [0, 5], "times must have one entry per column of values (3), got 2"),
    (np.zeros((2, 2)), [0, 5, 9], "times must have one entry per column of values (2), got 3"),
    (np.zeros((2, 1)), [1], "times with a single time point must have it below 1, got 1"),
    (np.zeros((2, 1)), [7.5], "times with a single time point must have it below 1, got 7.5"),
    (np.zeros((2, 2)), [0, -1], "times[-1] (the last time point) must be finite and in "
                                "[0, 2147483647), got -1"),
    (np.zeros((2, 2)), [0, np.nan], "got nan"),
    (np.zeros((2, 2)), [0, np.inf], "got inf"),
    (np.zeros((2, 2)), [0, 2147483647.0], "got 2147483647"),
    (np.zeros((0, 2)), [0, 1e300], "got 1.0000000000000001e+300"),
], ids=lambda x: x if isinstance(x, str) else None)
def test_times_outside_the_domain(values, times, message):
    with pytest.raises(ValueError, match=re.escape(message)):
        m.energy_builder(values, np.array(times, dtype=float), "Linear")


def test_accepted_edge_of_time_range():
    out = m.energy_builder(np.zeros((0, 2)), np.array([0.0, 2147483646.5]), "Linear")
    assert out.shape == (0, 2147483647)
    out = m.energy_builder(np.ones((1, 1)), np.array([-0.0]), "Linear")
    np.testing.assert_array_equal(out, [[1.0]])
