import numpy as np
import pytest


@pytest.fixture
def two_by_two():
    """Two individuals, intake at days 0 and 10."""
    return np.array([[2000.0, 2500.0], [2600.0, 2100.0]])


def layouts(a):
    """The same 2-D float64 content in the layouts callers produce, each with an id."""
    a = np.asarray(a, dtype=np.float64)
    wide = np.zeros((a.shape[0], 2 * a.shape[1]))
    wide[:, ::2] = a
    return [
        ("list", a.tolist()),
        ("fortran", np.asfortranarray(a)),
        ("transposed", np.ascontiguousarray(a.T).T),
        ("column-slice", wide[:, ::2]),
        ("reversed", np.ascontiguousarray(a[::-1, ::-1])[::-1, ::-1]),
    ]


def assert_same_result(a, b):
    """Two result dictionaries with the same keys, in order, and the same values to the bit."""
    assert list(a) == list(b)
    for k in a:
        if isinstance(a[k], np.ndarray):
            np.testing.assert_array_equal(a[k], b[k], err_msg=k)
        else:
            assert a[k] == b[k], k
