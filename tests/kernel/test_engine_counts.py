"""The engine's counts for a population's statistics: label counts per group and weighted
bins equal NumPy's integer sums exactly, and what is out of range is refused before
anything is counted."""

import numpy as np
import pytest

from qel import _runtime as qel_engine

engine = qel_engine.extension()


@pytest.fixture
def chunk():
    rng = np.random.default_rng(4)
    n, points = 37, 11
    return {"codes": rng.integers(0, 5, (n, points)).astype(np.uint8),
            "units": rng.integers(0, 2**56, n).astype(np.int64),  # sums stay below 2**62
            "groups": rng.integers(0, 3, n).astype(np.int32)}


@pytest.mark.parametrize("weighted", [False, True])
@pytest.mark.parametrize("grouped", [False, True])
def test_label_counts_are_numpys_per_group(chunk, weighted, grouped):
    units = chunk["units"] if weighted else None
    groups = chunk["groups"] if grouped else None
    got = engine.label_counts(chunk["codes"], units, groups, 5, 3 if grouped else 1)
    each = np.ones(len(chunk["codes"]), np.int64) if units is None else units
    member = np.zeros(len(each), np.int32) if groups is None else groups
    for g in range(got.shape[0]):
        for label in range(5):
            want = each[member == g] @ (chunk["codes"][member == g] == label)
            np.testing.assert_array_equal(got[g, :, label], want)


def test_label_counts_of_no_individuals_are_zero():
    got = engine.label_counts(np.zeros((0, 4), np.uint8), None, None, 5, 1)
    assert got.shape == (1, 4, 5) and not got.any()


@pytest.mark.parametrize(("change", "message"), [
    ({"codes": np.full((2, 3), 5, np.uint8)}, "codes must be label codes below n_labels (5)"),
    ({"codes": np.zeros(3, np.uint8)}, "codes must be 2-D (individuals x time points), got 1-D"),
    ({"groups": np.array([0, 3], np.int32)}, "groups must be group numbers from 0 to 2, got 3"),
    ({"groups": np.array([0, -1], np.int32)}, "groups must be group numbers from 0 to 2, got -1"),
    ({"groups": np.array([0], np.int32)}, "groups must hold one value per individual (2)"),
    ({"units": np.ones(3, np.int64)}, "units must hold one value per individual (2)"),
    ({"n_labels": 0}, "n_labels must be from 1 to 256, got 0"),
])
def test_label_counts_refuse_what_is_out_of_range(change, message):
    given = {"codes": np.zeros((2, 3), np.uint8), "units": None,
             "groups": np.array([0, 1], np.int32), "n_labels": 5, "n_groups": 3, **change}
    with pytest.raises(ValueError, match=f"^{message.replace('(', '[(]').replace(')', '[)]')}$"):
        engine.label_counts(*given.values())


def test_add_units_equals_numpys_sums_and_counts_in_place(chunk):
    rng = np.random.default_rng(5)
    n, points, width = 37, 11, 9
    keys = rng.integers(0, width, (n, points)) + np.arange(points) * width
    counts = np.zeros(points * width, np.int64)
    counts[3] = 7  # added to, not replaced
    want = counts.copy()
    np.add.at(want, keys.reshape(-1), np.repeat(chunk["units"], points))
    engine.add_units(counts, keys, chunk["units"])
    np.testing.assert_array_equal(counts, want)


@pytest.mark.parametrize(("counts", "keys", "message"), [
    (np.zeros(10, np.int64), np.array([[0, 10]]), "keys must be indices into counts, from 0 "
                                                  "to 10 - 1"),
    (np.zeros(10, np.int64), np.array([[-1, 0]]), "keys must be indices into counts, from 0 "
                                                  "to 10 - 1"),
    (np.zeros(10, np.int32), np.array([[0, 1]]), "counts must be a writable C-contiguous "
                                                 "int64 array"),
    (np.zeros((10, 2), np.int64)[:, 0], np.array([[0, 1]]), "counts must be a writable "
                                                            "C-contiguous int64 array"),
])
def test_add_units_refuses_before_adding_anything(counts, keys, message):
    before = counts.copy()
    with pytest.raises(ValueError, match=f"^{message}$"):
        engine.add_units(counts, keys, np.array([5], np.int64))
    np.testing.assert_array_equal(counts, before)


def test_add_units_refuses_a_read_only_array():
    counts = np.zeros(4, np.int64)
    counts.flags.writeable = False
    with pytest.raises(ValueError, match="counts must be a writable C-contiguous int64 array"):
        engine.add_units(counts, np.array([[0]]), np.array([1], np.int64))
