"""The bracketing root finder that plans and estimates solve small populations with."""

import math

import numpy as np
import pytest

from qel import _balance as balance


def cubic(x, i):
    # Increasing, with roots 2 ** (1/3), 1000 and -50 for i = 0, 1, 2.
    return x ** 3 - np.array([2.0, 1e9, -125000.0])[i]


def test_roots_are_found_from_far_brackets_within_the_tolerance():
    roots, slopes = balance.one_by_one(cubic, np.array([0.0, 0.0, 0.0]),
                                       np.array([1.0, 1.0, 1.0]), None, 1e-10, 0.0)
    np.testing.assert_allclose(roots, [2.0 ** (1 / 3), 1000.0, -50.0], rtol=0, atol=1e-10)
    assert (slopes > 0).all()


def test_the_function_tolerance_stops_early():
    root = balance.one_by_one(cubic, np.array([0.0]), np.array([10.0]), None, 1e-12, 1e-3)[0]
    assert abs(root[0] ** 3 - 2.0) <= 1e-3


def test_no_root_above_the_lowest_value_or_where_the_function_fails_is_nan():
    lowest = np.array([-10.0, 0.0, -49.0])
    roots = balance.one_by_one(cubic, lowest, lowest + 1.0, lowest, 1e-10, 0.0)[0]
    assert math.isclose(roots[0], 2.0 ** (1 / 3), abs_tol=1e-10)
    assert roots[1] == pytest.approx(1000.0)
    assert np.isnan(roots[2])  # -50 lies below -49

    def broken(x, i):
        return np.where(x > 3.0, np.nan, x - 5.0)

    assert np.isnan(balance.one_by_one(broken, np.array([0.0]), np.array([1.0]), None,
                                       1e-10, 0.0)[0]).all()


@pytest.mark.parametrize("n", [1, balance.ONE_BY_ONE, balance.ONE_BY_ONE + 1])
def test_root_agrees_one_at_a_time_and_together(n):
    # `root` solves up to ONE_BY_ONE at a time and more with SciPy's elementwise solvers.
    target = np.linspace(-3.0, 40.0, n)

    def f(x, i):
        return np.tanh(x - target[i]) + 0.01 * (x - target[i])

    roots, slopes = balance.root(f, np.zeros(n), np.ones(n))
    np.testing.assert_allclose(roots, target, rtol=0, atol=1e-6)
    assert (slopes > 0).all()
