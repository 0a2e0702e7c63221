"""Child plans: a change from each child's own baseline that reaches a BMI centile on a
goal day, what keeps the child there, and when a plan is not feasible."""

import re
import warnings

import numpy as np
import pytest

import qel
from qel import _balance as balance, child_plans, growth

# A girl of 4 is among the children; the note that the model was calibrated from 5 years
# is held in test_child_defaults.py.
pytestmark = pytest.mark.filterwarnings("ignore::qel.YoungChildWarning")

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
    np.testing.assert_allclose(r.bmi_z[rows, day], p.goal_bmi_z, atol=1e-6)
    # The plan is run as it was solved: to the solver's tolerance.
    np.testing.assert_allclose(r.body_weight[rows, day], p.goal_weight,
                               atol=balance.WEIGHT_TOL)
    # Then the new baseline keeps the centile reached.
    for i in rows:
        after = r.bmi_z[i, day[i]:day[i] + 180]
        np.testing.assert_allclose(after, p.goal_bmi_z[i], atol=0.01)
    np.testing.assert_array_equal(r.energy_intake[rows, 0], p.intake)
    np.testing.assert_array_equal(r.energy_intake[rows, day], p.maintenance_intake)


def test_a_plan_for_many_equals_each_plan_alone():
    together = qel.child_plan(**KIDS, goal_centile=88, goal_day=[200, 300, 300, 100])
    for i in range(4):
        alone = qel.child_plan(**{k: v[i] for k, v in KIDS.items()}, goal_centile=88,
                               goal_day=[200, 300, 300, 100][i])
        # Each child eats its own path, step by step, whoever it is run with.
        assert together.intake_change[i] == alone.intake_change[0]
        np.testing.assert_allclose(together.goal_weight[i], alone.goal_weight[0], rtol=1e-12)


def test_the_goal_of_todays_centile_is_the_baseline():
    start = qel.child_plan(age=9, sex="male", weight=38, height=1.36, goal_centile=50,
                           goal_day=365).bmi_z
    p = qel.child_plan(age=9, sex="male", weight=38, height=1.36, goal_bmi_z=start,
                       goal_day=365)
    assert p.intake_change[0] == 0 and p.intake[0] == p.baseline_intake[0]


@pytest.mark.parametrize("reference", ["cdc", UK_WHO])
def test_a_plan_that_changes_nothing_is_the_own_baseline_to_the_bit(reference):
    # The first and third children aim at their own centile; the others are planned
    # alongside, with other goal days.
    now = qel.child_plan(**KIDS, goal_centile=50, goal_day=1, reference=reference).bmi_z
    p = qel.child_plan(**KIDS, goal_bmi_z=np.where([True, False, True, False], now, 0.5),
                       goal_day=[200, 365, 40, 100], reference=reference)
    kept = [0, 2]
    assert (p.intake_change[kept] == 0).all() and (p.intake_change[[1, 3]] < -300).all()
    r = p.simulate()
    own = qel.child(**KIDS, days=365 + 365, intake="maintenance", reference=reference)
    np.testing.assert_array_equal(r.time, own.time)
    assert r.series.keys() == own.series.keys()
    for name, values in r.series.items():
        np.testing.assert_array_equal(values[kept], own.series[name][kept], err_msg=name)
    np.testing.assert_array_equal(p.maintenance_intake[kept],
                                  own.energy_intake[kept, [200, 40]])


@pytest.mark.extra("uk-who")
@pytest.mark.parametrize("day", [10, 30])
def test_a_plan_ending_where_the_growth_reference_joins_reaches_its_goal(day):
    # UK-WHO passes from one table to the next at 4 years, 20 days after the start; the
    # baseline spreads the step from 15 days before the join, past the goal day of 10.
    p = qel.child_plan(age=4 - 20 / 365, sex="male", weight=19, goal_centile=80,
                       goal_day=day, reference="uk-who")
    r = p.simulate()
    assert abs(r.body_weight[0, day] - p.goal_weight[0]) <= balance.WEIGHT_TOL
    assert r.energy_intake[0, day] == p.maintenance_intake[0]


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
    assert child_plans.stages(np.array([age]), z)[1][0] == stage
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
     "child_plan needs an age of at least 2 years, got 1.5: the child model "
     "was not built for infants"),
    ({"goal_centile": [90, 80], "goal_day": [100, 200, 300]},
     "goal_centile has 2 values but goal_day has 3"),
], ids=["neither", "both", "centile", "day", "young", "lengths"])
def test_bad_arguments_are_refused(arguments, message):
    kid = {"age": 9, "sex": "male", "weight": 38, "goal_day": 365, **arguments}
    with pytest.raises(ValueError, match=f"^{re.escape(message)}"):
        qel.child_plan(**kid)


def _on_centile(age, sex, centile, **plan):
    """Children of the median height on a BMI centile (given as a z-score where exact)."""
    age = np.asarray(age, dtype=np.float64)
    sex = np.broadcast_to(np.asarray(sex, dtype=np.float64), age.shape)
    z = np.broadcast_to(growth.z_for_centile(np.asarray(centile, dtype=np.float64)), age.shape)
    height = growth.value_for_z("height", np.zeros(age.shape), age, sex, "cdc")
    weight = growth.value_for_z("bmi", z, age, sex, "cdc") * height * height
    return qel.child_plan(age=age, sex=sex, weight=weight, height=height, progress=False,
                          **plan)


def _windows(weight, day):
    """The largest loss (kg) over 28 days of one path, from day 0 to `day`."""
    if day < 28:
        return weight[0] - weight[day]
    return (weight[:day - 27] - weight[28:day + 1]).max()


# The grid of the targets: ages at and around the stages' edges, centiles from overweight
# to the highest, goals down to the median, a season and a year.
GRID = [(a, c, g, d) for a in (2, 3, 5.9, 6, 9, 11.9, 12, 16)
        for c in (86, 94.9, 95, 97, 99, 99.9) for g in (50, 85, 90) for d in (90, 365)]


@pytest.fixture(scope="module")
def grid():
    age, centile, goal, day = (np.array(v, dtype=np.float64) for v in zip(*GRID))
    sex = np.arange(len(GRID)) % 2
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", qel.YoungChildWarning)
        p = _on_centile(age, sex, centile, goal_centile=goal, goal_day=day)
        return p, p.simulate(days=366)


def test_no_feasible_plan_loses_faster_than_its_stage_or_reverses_growth(grid):
    p, r = grid
    day = p.goal_day.astype(int)
    limit = child_plans.guidance_loss(p.age, growth.centile(p.bmi_z))
    # Maintenance: no net loss, and a dip on the way of at most 1 lb a month.
    dip = np.where(limit == 0, child_plans.SLOW_LOSS, limit)
    for i in np.flatnonzero(p.feasible):
        w = r.body_weight[i]
        weeks = min(day[i], 28) / 7
        # Up to the day before the goal, the path is the plan's to the bit; on the goal
        # day the new baseline's first row moves the weight by a few grams.
        assert _windows(w[:day[i]], day[i] - 1) <= dip[i] * weeks + 1e-6
        assert _windows(w, day[i]) <= dip[i] * weeks + 0.005
        assert p.max_window_loss[i] * weeks <= dip[i] * weeks + 1e-6
        assert w[0] - w[day[i]] <= limit[i] * day[i] / 7 + 0.005
        if p.age[i] < 12:
            assert p.fat_free_mass_change[i] >= 0
            assert r.fat_free_mass[i, day[i]] >= r.fat_free_mass[i, 0] - 1e-3
    # Every stage keeps feasible plans: the rules do not refuse everything.
    assert set(p.stage[p.feasible]) == {"maintenance", "1 lb a month", "2 lb a week"}


def test_every_refusal_in_the_grid_has_its_cause(grid):
    # The converse: a plan is refused only where its path breaks a rule.
    p, r = grid
    day = p.goal_day.astype(int)
    for i in np.flatnonzero(~p.feasible):
        why = p.reason[i].split("; ")
        weeks = min(day[i], 28) / 7
        if child_plans.NO_LOSS in why or child_plans.TOO_FAST in why:
            dip = child_plans.SLOW_LOSS if p.max_loss[i] == 0 else p.max_loss[i]
            assert (_windows(r.body_weight[i], day[i]) / weeks > dip - 1e-3
                    or p.weekly_loss[i] > p.max_loss[i] - 1e-3)
        if child_plans.FAT_FREE_LOST in why:
            assert p.age[i] < 12 and r.fat_free_mass[i, day[i]] < r.fat_free_mass[i, 0]
        # From the 86th to the 90th is the grid's only goal up.
        assert (child_plans.GOAL_UP in why) == (p.goal_centile[i] > growth.centile(p.bmi_z[i]))
        assert child_plans.UNDERWEIGHT not in why


@pytest.mark.parametrize(("age", "centile", "stage"), [
    (5.999, 97.0, "1 lb a month"), (6.0, 97.0, "1 lb a month"),
    (5.999, 99.5, "1 lb a month"), (6.0, 99.5, "2 lb a week"),
    (11.999, 97.0, "1 lb a month"), (12.0, 97.0, "2 lb a week"),
    (11.999, 90.0, "maintenance"), (12.0, 90.0, "maintenance"), (16.0, 60.0, "maintenance"),
], ids=str)
@pytest.mark.filterwarnings("ignore::qel.YoungChildWarning")
def test_a_plan_has_the_stage_of_its_age_and_centile(age, centile, stage):
    p = _on_centile([age], 0, centile, goal_centile=50, goal_day=365)
    assert p.stage[0] == stage
    assert p.max_loss[0] == child_plans.guidance_loss(age, centile)


@pytest.mark.filterwarnings("ignore::qel.YoungChildWarning")
def test_the_fastest_four_weeks_decide_not_the_average():
    # A boy of 3 on the 99th centile aimed at the median in a year: 0.04 kg a week on
    # average, but 0.27 kg a week in the first four weeks, 2.6 times 1 lb a month.
    p = qel.child_plan(age=3, sex="male", weight=18.6, goal_centile=50, goal_day=365)
    assert p.stage[0] == "1 lb a month"
    assert p.weekly_loss[0] < p.max_loss[0] < p.max_window_loss[0]
    assert p.max_window_loss[0] == pytest.approx(0.27, abs=0.005)
    assert child_plans.TOO_FAST in p.reason[0].split("; ")
    w = p.simulate().body_weight[0]
    assert p.max_window_loss[0] == pytest.approx(_windows(w, 365) / 4, abs=1e-4)
    # max_loss overrides the stage in the windows too.
    assert qel.child_plan(age=3, sex="male", weight=18.6, goal_centile=50, goal_day=365,
                          max_loss=0.3).reason[0] == child_plans.FAT_FREE_LOST


def test_a_plan_shorter_than_four_weeks_is_one_window():
    p = qel.child_plan(age=14, sex="female", weight=80, height=1.60, goal_centile=97,
                       goal_day=20)
    w = p.simulate().body_weight[0]
    assert p.max_window_loss[0] == pytest.approx((w[0] - w[20]) / (20 / 7), abs=2e-3)
    assert p.max_window_loss[0] > 0


@pytest.mark.parametrize(("goal", "day", "feasible", "dips"), [
    # The docs' boy of 9 on the 94th: to the 92nd he gains weight in every 4 weeks...
    (92, 365, True, False),
    # ...to the 90th the cut of 120 kcal/day costs him 85 g in the first four weeks, well
    # within 1 lb a month, and he weighs more on the goal day: maintenance.
    (90, 365, True, True),
    # To the 75th in a season he would weigh less on the goal day: a net loss.
    (75, 90, False, True),
], ids=["gains", "dips", "loses"])
def test_weight_maintenance_allows_no_net_loss(goal, day, feasible, dips):
    p = qel.child_plan(age=9, sex="male", weight=38, height=1.36, goal_centile=goal,
                       goal_day=day)
    assert p.stage[0] == "maintenance" and p.max_loss[0] == 0
    assert p.feasible[0] == feasible
    assert (p.reason[0] == "") == feasible
    assert (child_plans.NO_LOSS in p.reason[0].split("; ")) == (not feasible)
    assert (p.max_window_loss[0] > 0) == dips
    assert (p.weekly_loss[0] > 0) == (not feasible)


@pytest.mark.parametrize(("age", "reason"), [
    (11.999, "; ".join([child_plans.FAT_FREE_LOST])),
    (12.0, ""),
], ids=["under-12", "from-12"])
def test_fat_free_mass_lost_reverses_growth_under_12_only(age, reason):
    # On the 99.5th centile, to the 90th in a year, at most 2 lb a week at both ages.
    p = _on_centile([age], 1, 99.5, goal_centile=90, goal_day=365)
    assert p.fat_free_mass_change[0] < 0 and p.reason[0] == reason
    r = p.simulate()
    assert p.fat_free_mass_change[0] == pytest.approx(
        r.fat_free_mass[0, 365] - r.fat_free_mass[0, 0], abs=1e-3)


@pytest.mark.parametrize(("centile", "goal", "up"), [
    (50.0, 97.0, True), (90.0, 92.0, True), (60.0, 85.0, True),
    (60.0, 84.9, False), (90.0, 85.0, False), (97.0, 95.0, False),
], ids=str)
def test_a_goal_up_into_overweight_is_never_a_plan(centile, goal, up):
    p = _on_centile([10.0], 1, centile, goal_bmi_z=growth.z_for_centile(goal),
                    goal_day=365)
    assert (child_plans.GOAL_UP in p.reason[0].split("; ")) == up


@pytest.mark.parametrize(("reference", "goal", "under"), [
    ("cdc", 5.0, False), ("cdc", 4.99, True),
    pytest.param("uk-who", 2.0, True, marks=pytest.mark.extra("uk-who")),
    pytest.param("uk-who", 2.01, False, marks=pytest.mark.extra("uk-who")),
], ids=str)
def test_an_underweight_goal_is_judged_in_z(reference, goal, under):
    # Exactly the 5th centile is not underweight under CDC, though its centile computes
    # as 4.999999999999997; UK-WHO's underweight includes the 2nd.
    p = qel.child_plan(age=9, sex="male", weight=28, height=1.33, goal_centile=goal,
                       goal_day=730, reference=reference)
    assert (child_plans.UNDERWEIGHT in p.reason[0].split("; ")) == under


def test_an_intake_below_the_floor_on_day_0_only_is_refused():
    # A growing child's baseline rises, so day 0 has the plan's lowest intake.
    p = qel.child_plan(age=9, sex="male", weight=38, height=1.36, goal_centile=92,
                       goal_day=365)
    eaten = p.simulate().energy_intake[0]
    later = min(eaten[1:366].min(), p.maintenance_intake[0])
    assert eaten[0] == p.intake[0] < later
    floor = (p.intake[0] + later) / 2
    q = qel.child_plan(age=9, sex="male", weight=38, height=1.36, goal_centile=92,
                       goal_day=365, min_intake=floor)
    assert q.reason[0] == child_plans.BELOW_MINIMUM


@pytest.mark.parametrize(("sex", "sd"), [("male", 124.0), ("female", 155.0)])
def test_the_centile_range_is_the_plan_with_the_intake_uncertain(sex, sd):
    p = qel.child_plan(age=10, sex=sex, weight=45, height=1.40, goal_centile=90,
                       goal_day=365)
    low, high = p.centile_range[0]
    assert p.centile_range.shape == (1, 2) and low <= high
    assert low < growth.centile(p.goal_bmi_z)[0] < high
    assert low < p.simulate().bmi_centile[0, 365] < high
    # A child who needs more than the model says eats, in effect, less, and ends lower.
    for shift, end in [(-child_plans.Z95 * sd, low), (child_plans.Z95 * sd, high)]:
        r = p.simulate(intake_shift=shift)
        assert r.bmi_centile[0, 365] == end
        np.testing.assert_allclose(r.energy_intake[0, :365] - p.simulate().energy_intake[0, :365],
                                   shift, rtol=1e-9)


def test_a_goal_out_of_reach_has_no_range_nor_fastest_loss():
    p = qel.child_plan(age=7, sex="male", weight=40, height=1.24, goal_centile=20,
                       goal_day=10)
    assert np.isnan(p.centile_range).all() and np.isnan(p.max_window_loss[0])
    assert np.isnan(p.fat_free_mass_change[0])


@pytest.mark.parametrize(("shift", "message"), [
    (np.nan, "intake_shift must be a finite change of intake in kcal/day, got nan"),
    ([0.0, 1.0, 2.0], "intake_shift must be one number or one per child (4), got 3 values"),
], ids=["nan", "length"])
@pytest.mark.filterwarnings("ignore::qel.YoungChildWarning")
def test_a_bad_intake_shift_is_refused(shift, message):
    p = qel.child_plan(**KIDS, goal_centile=90, goal_day=30)
    with pytest.raises(ValueError, match=f"^{re.escape(message)}"):
        p.simulate(intake_shift=shift)


def test_the_summary_says_intakes_to_the_nearest_ten():
    p = qel.child_plan(age=9, sex="male", weight=38, height=1.36, goal_centile=90,
                       goal_day=365)
    text = " ".join(p.summary().split())
    assert p.intake_change[0] == pytest.approx(-118.610, abs=5e-4)  # exact underneath
    assert "about 120 kcal/day less" in text
    assert "about 2,260 kcal/day on day 0 instead of about 2,380, the model's estimate" in text
    assert "the 74.4th to the 95.3th centile" in text and "(stage: maintenance)" in text
    assert "Not feasible" not in text
