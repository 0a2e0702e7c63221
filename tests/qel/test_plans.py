import re

import numpy as np
import pytest
from people import BODY, PEOPLE, VARIANTS, adult

import qel
from qel import _balance as balance


@pytest.mark.parametrize("variant", VARIANTS, ids=str)
def test_plan_reaches_the_goal_on_the_goal_day_and_holds_it(variant):
    v = VARIANTS[variant]
    p = qel.plan(**PEOPLE, goal_weight=[90.0, 72.0], goal_day=[60, 30], **v)
    assert p.feasible.all() and (p.reason == "").all()
    r = adult(60, p.intake_change, **v)
    step = r.time[1]
    reached = r.body_weight[[0, 1], [round(60 / step), round(30 / step)]]
    np.testing.assert_allclose(reached, [90.0, 72.0], atol=1e-3, rtol=0)
    np.testing.assert_array_equal(p.baseline_intake, r.energy_intake[:, 0])
    np.testing.assert_array_equal(p.intake, p.baseline_intake + p.intake_change)
    # The maintenance intake, eaten from day 0, settles the model on the goal.
    held = adult(7300, p.maintenance_intake - p.baseline_intake, **v)
    np.testing.assert_allclose(held.body_weight[:, -1], [90.0, 72.0], atol=0.01, rtol=0)


def test_a_goal_of_todays_weight_needs_no_change():
    p = qel.plan(**PEOPLE, goal_weight=PEOPLE["weight"], goal_day=[30, 0])
    np.testing.assert_array_equal(p.intake_change, [0.0, 0.0])
    np.testing.assert_array_equal(p.maintenance_intake, p.baseline_intake)
    assert p.feasible.all()


def test_population_mixes_feasible_and_infeasible_plans():
    p = qel.plan(weight=[95.0, 95.0, 95.0, 60.0], height=[1.75, 1.75, 1.75, 1.85], age=45,
                 sex="female", goal_weight=[90.0, 85.0, 70.0, 60.0], goal_day=[120, 60, 20, 30])
    assert p.feasible.tolist() == [True, False, False, False]
    assert p.reason.tolist() == ["", "intake below min_intake", "goal not reachable",
                                 "goal BMI below 18.5"]
    # Eating nothing does not lose 25 kg in 20 days: no intake, no change.
    assert np.isnan(p.intake_change[2]) and np.isnan(p.intake[2])
    assert 0 < p.intake[1] < 1000
    # The same people solved one by one get the same plans.
    alone = qel.plan(weight=95.0, height=1.75, age=45, sex="female", goal_weight=85.0,
                     goal_day=60)
    np.testing.assert_allclose(alone.intake, p.intake[1], rtol=0, atol=1e-3)
    lower = qel.plan(weight=95.0, height=1.75, age=45, sex="female", goal_weight=85.0,
                     goal_day=60, min_intake=500)
    assert lower.feasible.all()


def test_intake_gives_the_first_day_the_goal_is_reached():
    # The third eats a little more than holds 90 kg, so never gets there.
    p = qel.plan(weight=[95.0, 70.0, 95.0], height=[1.75, 1.6, 1.75], age=[45, 30, 45],
                 sex=["female", "male", "female"], goal_weight=[90.0, 72.0, 90.0],
                 intake=[1800.0, 3300.0, 2600.0], max_days=400)
    np.testing.assert_array_equal(p.intake, [1800.0, 3300.0, 2600.0])
    assert p.feasible.tolist() == [True, True, False]
    assert p.reason[2] == "goal not reachable" and np.isnan(p.goal_day[2])
    r = qel.adult(**PEOPLE, days=400, intake_change=p.intake_change[:2, None])
    # One loses weight to the goal, the other gains it.
    for i, (goal, sign) in enumerate([(90.0, 1), (72.0, -1)]):
        day = int(p.goal_day[i])
        before, on = r.body_weight[i, day - 1: day + 1]
        assert sign * (on - goal) <= 0 < sign * (before - goal)


def test_simulate_eats_the_plan_then_the_maintenance_intake():
    p = qel.plan(**PEOPLE, goal_weight=[90.0, 72.0], goal_day=[60, 30])
    r = p.simulate()
    assert r.time[-1] == 60 + 365
    np.testing.assert_allclose(r.body_weight[[0, 1], [60, 30]], [90.0, 72.0], atol=1e-3,
                               rtol=0)
    np.testing.assert_array_equal(r.energy_intake[:, 1], p.intake)
    np.testing.assert_array_equal(r.energy_intake[[0, 1], [61, 31]], p.maintenance_intake)
    np.testing.assert_allclose(r.body_weight[:, -1], [90.0, 72.0], atol=1.0, rtol=0)
    assert p.simulate(days=10).time[-1] == 10


def test_plan_prints_frames_and_plots(tmp_path):
    pytest.importorskip("pandas")
    pytest.importorskip("matplotlib")
    p = qel.plan(**PEOPLE, goal_weight=[90.0, 46.0], goal_day=[60, 365])
    text = " ".join(p.summary().split())
    assert "Plan: 2 individuals, 1 feasible" in text
    assert f"eat {p.intake[0]:,.0f} kcal/day" in text
    assert f"{-p.intake_change[0]:,.0f} kcal/day less" in text
    assert f"Then eat {p.maintenance_intake[0]:,.0f} kcal/day" in text
    assert f"Not feasible: {p.reason[1]}." in text
    frame = p.to_frame()
    assert frame.shape[0] == 2 and "goal BMI below 18.5" in frame.loc[1, "reason"]
    np.testing.assert_array_equal(frame["intake"], p.intake)
    p.plot(individuals=[1]).savefig(tmp_path / "p.png")
    assert (tmp_path / "p.png").read_bytes()[:4] == b"\x89PNG"


@pytest.mark.parametrize(("call", "message"), [
    (lambda: qel.plan(weight=95, **BODY, goal_weight=85, goal_day=0),
     "goal_day must be more than 0 where goal_weight differs from weight (95 kg), got 0"),
    (lambda: qel.plan(weight=95, **BODY, goal_weight=85),
     "plan needs one of goal_day (the day to reach the goal) and intake"),
    (lambda: qel.plan(weight=95, **BODY, goal_weight=85, goal_day=9, intake=1900),
     "got both"),
    (lambda: qel.plan(weight=95, **BODY, goal_weight=85, goal_day=9, days=9),
     "plan has no argument 'days'; it takes weight, height"),
    (lambda: qel.plan(weight=95, **BODY, goal_weight=85, goal_day=9.5),
     "goal_day must be a whole number of days of at least 0, got 9.5"),
    (lambda: qel.plan(weight=95, **BODY, goal_weight=[85, 80, 75], goal_day=[9, 10]),
     "goal_day has 2 values but there are 3 individuals (from goal_weight)"),
    (lambda: qel.plan(weight=95, **BODY, goal_weight=-1, goal_day=9),
     "goal_weight must be more than 0 kg, got -1"),
    (lambda: qel.plan(weight=95, **BODY, goal_weight=85, goal_day=9, dt=2),
     "goal_day must fall on a step of dt (2 days), got 9"),
    (lambda: qel.plan(weight=95, height=175, age=45, sex="female", goal_weight=85,
                      goal_day=9), "height must be in metres"),
    (lambda: qel.estimate_intake(days=[0, 28, 28], weight=[95, 93, 92], **BODY),
     "days must increase by at least one day from point to point, got 28.0 then 28.0"),
    (lambda: qel.estimate_intake(days=[7, 28], weight=[95, 93], **BODY),
     "days must start at day 0, got 7"),
    (lambda: qel.estimate_intake(days=[0, 28, 91], weight=[[95, 93], [80, 79]], **BODY),
     "weight must have one value per day in days (3), or one row of them per individual, "
     "got an array of shape (2, 2)"),
    (lambda: qel.estimate_intake(days=[0, 28], weight=[np.nan, 93], **BODY),
     "weight on day 0 (the start) must be measured, got nan"),
    (lambda: qel.estimate_intake(days=[0, 28], weight=[95, 93], **BODY, intake_change=5),
     "estimate_intake has no argument 'intake_change'"),
], ids=["goal-day-0", "neither", "both", "unknown", "fraction", "lengths", "goal", "dt",
        "height", "days-order", "days-start", "row-length", "day-0", "estimate-unknown"])
def test_nonsense_input_is_named(call, message):
    with pytest.raises(ValueError, match=re.escape(message)):
        call()


def test_small_and_large_populations_get_the_same_plans():
    # Up to balance.ONE_BY_ONE people are solved one at a time, more together: the two
    # agree within the solvers' tolerance, unreachable goals included.
    n = balance.ONE_BY_ONE + 4
    rng = np.random.default_rng(11)
    height = rng.uniform(1.5, 1.95, n)
    weight = rng.uniform(22.0, 40.0, n) * height * height
    goal = np.round(weight * rng.uniform(0.8, 1.1, n), 1)
    goal[0] = weight[0] - 25.0
    day = rng.integers(20, 400, n).astype(float)
    day[0] = 20.0
    people = dict(weight=weight, height=height, age=rng.uniform(20, 75, n),
                  sex=rng.integers(0, 2, n).astype(float))
    together = qel.plan(**people, goal_weight=goal, goal_day=day)
    alone = [qel.plan(**{k: v[i] for k, v in people.items()}, goal_weight=goal[i],
                      goal_day=day[i]) for i in range(n)]
    for name in ("intake_change", "maintenance_intake"):
        one = np.array([getattr(p, name)[0] for p in alone])
        np.testing.assert_allclose(one, getattr(together, name), rtol=0, atol=1e-3,
                                   err_msg=name)
    assert np.isnan(together.intake_change[0]) and together.reason[0] == "goal not reachable"
    assert np.isfinite(together.intake_change[1:]).all()
