"""Requests too large for memory fail before allocating, and nothing leaks."""
import re

import numpy as np
import pytest

import calls

# Zero-stride arrays: as many rows or individuals as needed, at no cost in memory.
MANY = 10**4


def many_adults(name):
    args = calls.valid(name, n=MANY)
    for k in ("ei_change", "na_change"):
        args[k] = np.broadcast_to(0.0, (2**31, MANY))
    return dict(args, days=1e15)


def many_children(name):
    args = calls.valid(name, n=MANY)
    if name == "child_classic":
        args["ei"] = np.broadcast_to(1800.0, (2, MANY))
    return dict(args, days=2.0**31)


def many_days(name):
    if name == "intake_reference":
        return dict(calls.valid(name, n=1), days=1e15)
    return dict(values=np.broadcast_to(2000.0, (MANY, 2)), times=np.array([0.0, 2e9]),
                method="Linear")


ADULT_EXTENTS = r"individuals x time points, days / dt but at most the rows of ei_change"
CHILD_EXTENTS = r"individuals x time points, floor\(\(days - 1\) / dt\) \+ 1"


# Each result below takes more than a petabyte.
@pytest.mark.parametrize(("name", "args", "shape", "extents"), [
    pytest.param(name, many_adults, (MANY, 2**31), ADULT_EXTENTS, id=name)
    for name in ("adult_baseline", "adult_ei", "adult_ei_fat")
] + [
    pytest.param(name, many_children, (MANY, 2**31), CHILD_EXTENTS, id=name)
    for name in ("child_classic", "child_richardson")
] + [
    pytest.param("intake_reference", many_days, (1, 10**15 + 1),
                 r"individuals x columns, floor\(days / dt\) \+ 1", id="intake_reference"),
    pytest.param("energy_builder", many_days, (MANY, 2 * 10**9 + 1),
                 r"individuals x days, floor\(times\[-1\]\) \+ 1", id="energy_builder"),
])
def test_results_too_large_for_memory_fail_before_allocating(name, args, shape, extents):
    # Under the sanitizers an attempt to allocate this much aborts the run, so passing
    # there also shows that nothing was allocated.
    pattern = (re.escape(f"a result of shape {shape} (") + extents +
               r"\) needs \d+ bytes, more than the \d+ bytes of memory of this machine")
    with pytest.raises(MemoryError, match=f"^{pattern}$"):
        calls.call(name, args(name))
