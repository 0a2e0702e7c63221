"""Requests too large for memory fail before allocating, and nothing leaks."""
import ctypes
import gc
import re
import sys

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


def refused(name):
    """A call of `name` that is refused once its arguments are converted, all given as lists
    so that each call makes new arrays: its second argument is too short."""
    args = calls.valid(name, n=64)
    second = calls.SIGNATURES[name][1][0]
    args[second] = args[second][:2]
    return {k: v.tolist() if isinstance(v, np.ndarray) else v for k, v in args.items()}


def heap_in_use():
    """Bytes in use: the sanitizer allocator's count under the sanitizers (whose quarantine of
    freed blocks swells the resident set), else the resident set of the process."""
    try:
        count = ctypes.CDLL(None).__sanitizer_get_current_allocated_bytes
    except AttributeError:
        pass
    else:
        count.restype = ctypes.c_size_t
        return count()
    with open("/proc/self/status") as f:
        kib = next(int(line.split()[1]) for line in f if line.startswith("VmRSS:"))
    return kib * 1024


@pytest.mark.parametrize("name", calls.FUNCTIONS)
def test_repeated_calls_do_not_grow_memory(name):
    good, bad = calls.valid(name, n=8, steps=20), refused(name)

    def calls_(k):
        for _ in range(k):
            calls.call(name, good)
            with pytest.raises(ValueError):
                calls.call(name, bad)

    calls_(200)  # warm-up: caches, the allocator's pools
    gc.collect()
    before = heap_in_use()
    calls_(5000)
    gc.collect()
    # Anything left behind per call, a result or a converted argument, adds up to megabytes.
    assert heap_in_use() - before < 1024 * 1024


@pytest.mark.parametrize("name", calls.FUNCTIONS)
@pytest.mark.parametrize("outcome", ["returns", "raises"])
def test_reference_counts_unchanged(name, outcome):
    args = calls.valid(name) if outcome == "returns" else refused(name)
    args = {k: v.tolist() if k == "age" and isinstance(v, np.ndarray) else v
            for k, v in args.items()}  # a list is converted, an array is not
    owned = {k: v for k, v in args.items() if isinstance(v, (np.ndarray, list))}
    gc.disable()
    try:
        before = {k: sys.getrefcount(v) for k, v in owned.items()}
        try:
            result = calls.call(name, args)
        except ValueError:
            assert outcome == "raises"
        else:
            # Held by `result` and getrefcount's argument only, and so is each part. (Counted
            # outside the assert, whose rewriting keeps references of its own.)
            count = sys.getrefcount(result)
            parts = list(result) if isinstance(result, dict) else []
            counts = {k: sys.getrefcount(result[k]) for k in parts if k != "Correct_Values"}
            assert count == 2
            assert counts == dict.fromkeys(counts, 2)
        assert {k: sys.getrefcount(v) for k, v in owned.items()} == before
    finally:
        gc.enable()


# The adult entry points pause the garbage collector while they build the category lists:
# it must come back on, and stay off for a caller who turned it off.
@pytest.mark.parametrize("name", ["adult_baseline", "adult_ei", "adult_ei_fat"])
@pytest.mark.parametrize("enabled", [True, False])
def test_garbage_collector_state_is_restored(name, enabled):
    (gc.enable if enabled else gc.disable)()
    try:
        result = calls.call(name, calls.valid(name))
        assert len(result["BMI_Category"]) > 0
        assert gc.isenabled() is enabled
    finally:
        gc.enable()
