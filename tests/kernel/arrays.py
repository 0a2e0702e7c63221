"""Arrays in the memory layouts callers produce, and comparisons of result dictionaries."""

import numpy as np


def unaligned(a):
    """A float64 copy of `a` whose elements start one byte past an 8-byte boundary."""
    a = np.asarray(a, dtype=np.float64)
    buf = np.zeros(a.nbytes + 1, dtype=np.uint8)
    out = buf[1:].view(np.float64).reshape(a.shape)
    out[...] = a
    return out


# Memory layouts of the same content, for relayout.
LAYOUTS = ["c", "list", "reversed", "strided", "fortran", "unaligned", "read-only"]


def relayout(a, how):
    """`a` in the layout `how` of LAYOUTS, with the same elements (float64 if unaligned)."""
    if how == "list":
        nested = a.tolist()
        return nested if np.shape(nested) == a.shape else a  # [] cannot be 0 x 2
    if a.ndim == 0 or how == "c":
        return a
    if how == "reversed":
        rev = (slice(None, None, -1),) * a.ndim
        return np.ascontiguousarray(a[rev])[rev]
    if how == "strided":
        wide = np.zeros(tuple(2 * s for s in a.shape), dtype=a.dtype)
        view = wide[(slice(None, None, 2),) * a.ndim]
        view[...] = a
        return view
    if how == "fortran":
        return np.asfortranarray(a)
    if how == "unaligned":
        return unaligned(a)
    a = a.copy()
    a.flags.writeable = False
    return a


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


def assert_same_result(a, b):
    """Two result dictionaries with the same keys, in order, and the same values to the bit."""
    assert list(a) == list(b)
    for k in a:
        if isinstance(a[k], np.ndarray):
            np.testing.assert_array_equal(a[k], b[k], err_msg=k)
        else:
            assert a[k] == b[k], k
