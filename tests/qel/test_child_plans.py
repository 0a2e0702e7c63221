"""Child plans: a change from each child's own baseline that reaches a BMI centile on a
goal day, what keeps the child there, and when a plan is not feasible."""

import re

import numpy as np
import pytest

import qel
from qel import child_plans, growth

# Its tables come with qel[uk-who].
UK_WHO = pytest.param("uk-who", marks=pytest.mark.extra("uk-who"))
KIDS = {"age": [4.0, 9.0, 10.0, 15.0], "sex": ["female", "male", "female", "male"],
        "weight": [20.0, 38.0, 45.0, 85.0], "height": [1.02, 1.36, 1.40, 1.72]}


@pytest.mark.parametrize("reference", ["cdc", UK_WHO])
@pytest.mark.parametrize(("goal", "days"), [
    ({"goal_centile": [85, 90, 90, 95]}, [180, 365, 365, 365]),
    ({"goal_bmi_z": 1.0}, [120, 400, 200, 730]),
    ({"goal_centile": 99}, 90),
], ids=["lower-centiles", "one-z", "higher"])
def test_plans_reach_their_goal_when_simulated_and_stay_there(reference, goal, days):
    p = qel.child_plan(**KIDS, **goal, goal_day=days, reference=reference)
    assert np.isfinite(p.intake_change).all()
    r = p.simulate()
    day = p.goal_day.astype(int)
    rows = np.arange(4)
    np.testing.assert_allclose(r.bmi_z[rows, day], p.goal_bmi_z, atol=0.005)
    # The goal day's last stage reads the new baseline's first day, a few grams' worth.
    np.testing.assert_allclose(r.body_weight[rows, day], p.goal_weight, atol=0.05)
    # Then the new baseline keeps the centile reached.
    for i in rows:
        after = r.bmi_z[i, day[i]:day[i] + 180]
        np.testing.assert_allclose(after, p.goal_bmi_z[i], atol=0.01)
    np.testing.assert_allclose(r.energy_intake[rows, 0], p.intake, rtol=1e-12)
    np.testing.assert_allclose(r.energy_intake[rows, day], p.maintenance_intake, atol=0.5)


def test_a_plan_for_many_equals_each_plan_alone():
    together = qel.child_plan(**KIDS, goal_centile=88, goal_day=[200, 300, 300, 100])
    for i in range(4):
        alone = qel.child_plan(**{k: v[i] for k, v in KIDS.items()}, goal_centile=88,
                               goal_day=[200, 300, 300, 100][i])
        # Alone, a child leads its own run; the stages then read other rows of its path.
        np.testing.assert_allclose(together.intake_change[i], alone.intake_change[0],
                                   atol=0.5)
        np.testing.assert_allclose(together.goal_weight[i], alone.goal_weight[0], rtol=1e-12)


def test_the_goal_of_todays_centile_is_the_baseline():
    start = qel.child_plan(age=9, sex="male", weight=38, height=1.36, goal_centile=50,
                           goal_day=365).bmi_z
    p = qel.child_plan(age=9, sex="male", weight=38, height=1.36, goal_bmi_z=start,
                       goal_day=365)
    assert p.intake_change[0] == 0 and p.intake[0] == p.baseline_intake[0]


@pytest.mark.parametrize(("arguments", "reason"), [
    ({"goal_centile": 50, "goal_day": 30}, child_plans.TOO_FAST),
    ({"goal_centile": 85, "goal_day": 365, "max_loss": 0.0}, child_plans.TOO_FAST),
    ({"goal_centile": 85, "goal_day": 365, "min_intake": 2400.0}, child_plans.BELOW_MINIMUM),
    ({"goal_centile": 3, "goal_day": 3650}, child_plans.UNDERWEIGHT),
], ids=["guidance", "max-loss", "floor", "underweight"])
def test_plans_that_cannot_be_followed_say_why(arguments, reason):
    # A boy of 7 at the 99.7th centile.
    p = qel.child_plan(age=7, sex="male", weight=40, height=1.24, **arguments)
    assert not p.feasible[0] and reason in p.reason[0].split("; ")


def test_a_goal_out_of_reach_has_no_intake():
    p = qel.child_plan(age=7, sex="male", weight=40, height=1.24, goal_centile=20,
                       goal_day=10)
    assert np.isnan(p.intake_change[0]) and np.isnan(p.intake[0])
    assert p.reason[0] == "; ".join([child_plans.TOO_FAST, child_plans.UNREACHABLE])


# Each stage at its age and centile edges: 6 and 12 years belong to the older band, and a
# centile exactly on a cut-off to the higher stage.
@pytest.mark.parametrize(("age", "centile", "limit", "stage"), [
    (2.0, 84.99, 0.0, "maintenance"), (2.0, 94.99, 0.0, "maintenance"),
    (2.0, 95.0, child_plans.SLOW_LOSS, "1 lb a month"),
    (5.99, 99.9, child_plans.SLOW_LOSS, "1 lb a month"),
    (6.0, 94.99, 0.0, "maintenance"), (6.0, 95.0, child_plans.SLOW_LOSS, "1 lb a month"),
    (6.0, 98.99, child_plans.SLOW_LOSS, "1 lb a month"),
    (6.0, 99.0, child_plans.FAST_LOSS, "2 lb a week"),
    (11.99, 97.0, child_plans.SLOW_LOSS, "1 lb a month"),
    (11.99, 99.9, child_plans.FAST_LOSS, "2 lb a week"),
    (12.0, 86.0, 0.0, "maintenance"), (12.0, 94.99, 0.0, "maintenance"),
    (12.0, 95.0, child_plans.FAST_LOSS, "2 lb a week"),
    (17.9, 50.0, 0.0, "maintenance"),
], ids=str)
def test_guidance_loss_follows_the_expert_committee(age, centile, limit, stage):
    assert child_plans.guidance_loss(age, centile) == limit
    z = growth.z_for_centile(np.array([centile]))
    assert child_plans._stages(np.array([age]), z)[1][0] == stage
    assert child_plans.SLOW_LOSS == pytest.approx(0.4536 / 4.348, rel=1e-3)  # 1 lb a month
    assert child_plans.FAST_LOSS == pytest.approx(0.9072, rel=1e-4)  # 2 lb a week


@pytest.mark.parametrize(("arguments", "message"), [
    ({}, "child_plan needs one of goal_centile and goal_bmi_z, got neither"),
    ({"goal_centile": 90, "goal_bmi_z": 1.2},
     "child_plan needs one of goal_centile and goal_bmi_z, got both"),
    ({"goal_centile": 100}, "goal_centile must be a centile above 0 and below 100, got 100"),
    ({"goal_centile": 90, "goal_day": 0},
     "goal_day must be a whole number of days of at least 1, got 0"),
    ({"goal_centile": 90, "age": 1.5},
     'intake="maintenance" keeps the BMI centile a child starts on, and the CDC 2000 BMI '
     "reference starts at 2 years: got age 1.5 for individual 0"),
    ({"goal_centile": [90, 80], "goal_day": [100, 200, 300]},
     "goal_centile has 2 values but goal_day has 3"),
], ids=["neither", "both", "centile", "day", "young", "lengths"])
def test_bad_arguments_are_refused(arguments, message):
    kid = {"age": 9, "sex": "male", "weight": 38, "goal_day": 365, **arguments}
    with pytest.raises(ValueError, match=f"^{re.escape(message)}"):
        qel.child_plan(**kid)
