"""The engine's intake path that holds children to target weights."""

import re

import numpy as np
import pytest

import _qel_cpp
from qel import _engine

AGE = np.array([4.0, 9.5, 13.0])
SEX = np.array([0.0, 1.0, 0.0])
FFM = np.array([14.0, 24.0, 38.0])
FM = np.array([3.5, 9.0, 9.0])


def targets(days, dt, gain):
    """Weights rising from the start by `gain` kg per year, one row per time point."""
    steps = int(np.floor((days - 1.0) / dt))
    years = np.arange(steps + 1)[:, None] * dt / 365
    return (FFM + FM) + gain * years


@pytest.mark.parametrize(("days", "dt"), [(366.0, 1.0), (101.0, 0.5), (61.0, 3.0)], ids=str)
@pytest.mark.parametrize("gain", [np.array([2.0, 3.5, 5.0]), np.array([-1.0, 0.0, 1.0])],
                         ids=["growing", "mixed"])
def test_the_models_run_on_the_path_reaches_the_targets(days, dt, gain):
    goal = targets(days, dt, gain)
    path = _engine.child_maintenance(AGE, SEX, FFM, FM, goal, days, dt, 1)
    assert path.shape == goal.shape and path.flags.c_contiguous
    run = _qel_cpp.child_classic(AGE, SEX, FFM, FM, path, days, dt, False)
    # Row j - 1 is eaten at every stage of step j while the path is found; a run reads
    # row j at its last stage (or row j - 2 at its first, where the added-up age falls
    # short), so it lands a few grams off. The engine's child_classic eats it step by
    # step instead (test_engine_steps.py).
    np.testing.assert_allclose(run["Body_Weight"], goal.T, atol=5e-3)
    np.testing.assert_array_equal(path[-1], path[-2])


def test_more_weight_takes_more_intake():
    low = _engine.child_maintenance(AGE, SEX, FFM, FM, targets(31.0, 1.0, 0.0), 31.0, 1.0, 1)
    high = _engine.child_maintenance(AGE, SEX, FFM, FM, targets(31.0, 1.0, 3.0), 31.0, 1.0, 1)
    assert (high > low).all()


def test_threads_and_layouts_give_the_same_path():
    goal = targets(200.0, 1.0, np.array([2.0, 3.0, 4.0]))
    ages = np.repeat(AGE, 70)
    args = (ages, np.repeat(SEX, 70), np.repeat(FFM, 70), np.repeat(FM, 70))
    wide = np.repeat(goal, 70, axis=1)
    one = _engine.child_maintenance(*args, wide, 200.0, 1.0, 1)
    np.testing.assert_array_equal(_engine.child_maintenance(*args, wide, 200.0, 1.0, 3), one)
    np.testing.assert_array_equal(
        _engine.child_maintenance(*args, np.asfortranarray(wide), 200.0, 1.0, 2), one)


def test_no_step_gives_the_reference_intake_as_its_one_row():
    path = _engine.child_maintenance(AGE, SEX, FFM, FM, targets(1.0, 1.0, 0.0), 1.0, 1.0, 1)
    reference = _qel_cpp.intake_reference(AGE, SEX, FFM, FM, 0.0, 1.0)
    np.testing.assert_array_equal(path, reference.T)


@pytest.mark.parametrize(("change", "message"), [
    ({"target": np.zeros((5, 2))}, "target must have one column per individual (3), got 2"),
    ({"target": np.zeros((4, 3))},
     "target must have one row per time point (5, floor((days - 1) / dt) + 1), got 4"),
    ({"target": np.zeros(5)}, "array has incorrect number of dimensions: 1; expected 2"),
    ({"days": 0.5}, "days must be at least 1 (the start is the first day), got 0.5"),
    ({"threads": 0}, "threads must be at least 1, got 0"),
    ({"fm": FM[:2]}, "fm must have at least 3 elements (one per individual), got 2"),
], ids=["columns", "rows", "ndim", "days", "threads", "short"])
def test_bad_arguments_are_refused(change, message):
    args = {"age": AGE, "sex": SEX, "ffm": FFM, "fm": FM, "target": np.zeros((5, 3)),
            "days": 5.0, "dt": 1.0, "threads": 1, **change}
    with pytest.raises(ValueError, match=f"^{re.escape(message)}$"):
        _engine.child_maintenance(*args.values())


def test_each_childs_path_is_the_same_alone_and_in_any_company():
    # Children whose targets rise, hold or fall at different rates take different numbers
    # of secant passes; each stops on its own, so its path does not depend on the others
    # of its block of 64 (or of its thread's range).
    rng = np.random.default_rng(7)
    n = 67
    pick = rng.integers(0, 3, n)
    age, sex, ffm, fm = AGE[pick], SEX[pick], FFM[pick], FM[pick]
    days, dt = 120.0, 1.0
    years = np.arange(int(days))[:, None] * dt / 365
    goal = (ffm + fm) + rng.uniform(-3.0, 8.0, n) * years
    together = _engine.child_maintenance(age, sex, ffm, fm, goal, days, dt, 2)
    for i in range(n):
        alone = _engine.child_maintenance(age[i:i + 1], sex[i:i + 1], ffm[i:i + 1],
                                          fm[i:i + 1], goal[:, i:i + 1], days, dt, 1)
        np.testing.assert_array_equal(alone[:, 0], together[:, i], err_msg=f"child {i}")
