import numpy as np
import pytest


@pytest.fixture
def two_by_two():
    """Two individuals, intake at days 0 and 10."""
    return np.array([[2000.0, 2500.0], [2600.0, 2100.0]])


def unaligned(a):
    """A float64 copy of `a` whose elements start one byte past an 8-byte boundary."""
    a = np.asarray(a, dtype=np.float64)
    buf = np.zeros(a.nbytes + 1, dtype=np.uint8)
    out = buf[1:].view(np.float64).reshape(a.shape)
    out[...] = a
    return out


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
        ("unaligned", unaligned(a)),
    ]
