"""The benchmark's NumPy models compute what the kernel computes, so its timings compare
like with like. They keep the kernel's order of operations; only NumPy's SIMD exp, log
and pow may round differently in the last place, so values agree to RTOL."""

import functools
import sys
from pathlib import Path

import numpy as np
import pytest

import _qel_cpp as m

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "bench"))
import inputs  # noqa: E402
import numpy_models as nm  # noqa: E402

RTOL = 1e-12
N = 24
BLOCK = 16  # a full block and a partial one
BMI_BOUNDS = np.array([18.5, 25.0, 30.0])
ADULTS = ["adult_baseline", "adult_ei", "adult_ei_fat"]

all_cases = pytest.mark.parametrize("case", inputs.CASES)


@functools.cache
def results(case):
    """The kernel's result and the NumPy model's, computed in blocks of BLOCK."""
    args = inputs.make(case, N)
    name = inputs.entry_point(case)
    return getattr(m, name)(*args), getattr(nm, name)(*args, block=BLOCK)


def arrays(result):
    return result.items() if isinstance(result, dict) else [("", result)]


@all_cases
def test_same_structure(case):
    kernel, numpy = results(case)
    assert type(numpy) is type(kernel)
    if isinstance(kernel, dict):
        assert list(numpy) == list(kernel)
    for (key, k), (_, v) in zip(arrays(kernel), arrays(numpy)):
        assert type(v) is type(k), key
        if isinstance(k, np.ndarray):
            assert (v.shape, v.dtype) == (k.shape, k.dtype), key
            assert v.flags.c_contiguous, key
        elif isinstance(k, list):
            assert [len(row) for row in v] == [len(row) for row in k]
            assert {type(s) for row in v for s in row} == {str}
        else:
            assert v == k, key


@all_cases
def test_values_agree(case):
    kernel, numpy = results(case)
    for (key, k), (_, v) in zip(arrays(kernel), arrays(numpy)):
        if isinstance(k, np.ndarray):
            np.testing.assert_allclose(v, k, rtol=RTOL, atol=0, err_msg=key)


@pytest.mark.parametrize("case", ADULTS)
def test_bmi_categories_agree(case):
    kernel, numpy = results(case)
    differ = np.array(numpy["BMI_Category"]) != np.array(kernel["BMI_Category"])
    bmi = kernel["Body_Mass_Index"][differ]
    # A label may differ only where the BMI lies within rounding of a bound.
    near = np.abs(bmi[:, None] - BMI_BOUNDS).min(axis=1) <= RTOL * 30.0
    assert near.all(), bmi[~near]


@all_cases
def test_blocks_do_not_change_results(case):
    small = results(case)[1]
    whole = getattr(nm, inputs.entry_point(case))(*inputs.make(case, N))
    for (key, a), (_, b) in zip(arrays(small), arrays(whole)):
        if isinstance(a, np.ndarray):
            np.testing.assert_array_equal(a, b, err_msg=key)
        else:
            assert a == b, key


@pytest.mark.parametrize("case", ["adult_ei", "child_classic", "child_richardson"])
@pytest.mark.parametrize(("chunk", "term_elements"), [(5, 1), (7, 3 * BLOCK)], ids=str)
def test_work_array_sizes_do_not_change_results(case, chunk, term_elements, monkeypatch):
    # Chunks that end mid-run and age-only terms formed one or three rows at a time.
    monkeypatch.setattr(nm, "CHUNK", chunk)
    monkeypatch.setattr(nm, "TERM_ELEMENTS", term_elements)
    pieces = getattr(nm, inputs.entry_point(case))(*inputs.make(case, N), block=BLOCK)
    for (key, a), (_, b) in zip(arrays(results(case)[1]), arrays(pieces)):
        if isinstance(a, np.ndarray):
            np.testing.assert_array_equal(a, b, err_msg=key)
        else:
            assert a == b, key
