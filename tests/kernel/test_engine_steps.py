"""The engine's child run on an intake given per step, as child_maintenance finds it."""

import numpy as np
import pytest

import _qel_cpp
from qel import _engine

AGE = np.array([4.0, 9.5, 13.0])
SEX = np.array([0.0, 1.0, 0.0])
FFM = np.array([14.0, 24.0, 38.0])
FM = np.array([3.5, 9.0, 9.0])
SERIES = ["Age", "Fat_Free_Mass", "Fat_Mass", "Body_Weight"]


def run(ei, days, dt, step=None, threads=1):
    steps = int(np.floor((days - 1.0) / dt))
    extra = () if step is None else (step,)
    return _engine.child_classic(AGE, SEX, FFM, FM, ei, days, dt, False, np.arange(steps + 1),
                                 SERIES, threads, *extra)


@pytest.mark.parametrize(("days", "dt"), [(366.0, 1.0), (101.0, 0.5), (61.0, 3.0)], ids=str)
def test_a_path_eaten_step_by_step_reaches_its_targets(days, dt):
    steps = int(np.floor((days - 1.0) / dt))
    goal = (FFM + FM) + np.array([2.0, -1.0, 4.0]) * (np.arange(steps + 1)[:, None] * dt / 365)
    path = _engine.child_maintenance(AGE, SEX, FFM, FM, goal, days, dt, 1)
    out = run(np.zeros_like(path), days, dt, path)
    # Within the microgram the path is found to, at every step, with nothing built up.
    np.testing.assert_allclose(out["Body_Weight"], goal.T, rtol=0, atol=1.5e-6)


def test_what_the_stages_read_is_eaten_as_the_kernel_reads_it():
    # Given intake in the matrix and nothing per step: the kernel's run, to the bit, for
    # each child, whether or not another child eats per step.
    rng = np.random.default_rng(5)
    ei = rng.uniform(1200.0, 2600.0, (91, 3))
    kernel = _qel_cpp.child_classic(AGE, SEX, FFM, FM, ei, 91.0, 1.0, False)
    for step in (np.zeros_like(ei), np.c_[np.zeros((91, 2)), np.full(91, 150.0)]):
        out = run(np.where(step != 0, 0.0, ei), 91.0, 1.0, step)
        for name in SERIES:
            np.testing.assert_array_equal(out[name][:2], kernel[name][:2])
    # The one eating per step eats exactly that: a constant per step is a constant.
    alone = run(np.zeros((91, 3)), 91.0, 1.0, np.full((91, 3), 150.0))
    constant = _qel_cpp.child_classic(AGE, SEX, FFM, FM, np.full((91, 3), 150.0), 91.0, 1.0,
                                      False)
    np.testing.assert_array_equal(alone["Body_Weight"], constant["Body_Weight"])


def test_threads_give_the_same_run():
    rng = np.random.default_rng(6)
    step = rng.uniform(1500.0, 2000.0, (200, 3))
    ei = rng.uniform(-50.0, 50.0, (200, 3))
    one = run(ei, 200.0, 1.0, step, threads=1)
    np.testing.assert_array_equal(run(ei, 200.0, 1.0, step, threads=2)["Fat_Mass"],
                                  one["Fat_Mass"])


@pytest.mark.parametrize(("shape", "message"), [
    ((89, 3), r"step_intake must have a row for every step \(90\), got 89"),
    ((91, 2), "step_intake"),
])
def test_a_short_or_narrow_step_intake_is_refused(shape, message):
    with pytest.raises(ValueError, match=message):
        run(np.zeros((91, 3)), 91.0, 1.0, np.zeros(shape))
