import re

import numpy as np
import pytest

import qel

# Two adults; each variant below changes how the model starts or what it eats.
PEOPLE = dict(weight=[95.0, 70.0], height=[1.75, 1.6], age=[45.0, 30.0],
              sex=["female", "male"])
BODIES = {k: v for k, v in PEOPLE.items() if k != "weight"}
VARIANTS = {
    "default": {},
    "given": dict(baseline_intake=[2300.0, 2600.0], baseline_fat=[38.0, 15.0], pal=1.7,
                  carb_fraction=0.35, baseline_carb_fraction=0.5, sodium_change=[400.0, 0.0]),
    "half-day": dict(dt=0.5, carb_fraction=[0.6, 0.5]),
    "active": dict(activity_change=0.2),
}


def adult(days, change, **variant):
    """`qel.adult` for PEOPLE with one constant change each, or one value per day."""
    change = np.asarray(change, dtype=float)
    sodium = np.asarray(variant.pop("sodium_change", 0.0)).reshape(-1, 1)
    activity = np.asarray(variant.pop("activity_change", 0.0)).reshape(-1, 1)
    return qel.adult(**PEOPLE, **variant, days=days, sodium_change=sodium,
                     activity_change=activity, intake_change=change.reshape(2, -1))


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


def intake_per_day(days, changes):
    """One value per day: interval j's change from days[j], the last day the last one."""
    out = np.repeat(changes, np.diff(days), axis=1)
    return np.concatenate([out, changes[:, -1:]], axis=1)


@pytest.mark.parametrize("variant", ["default", "given", "active"], ids=str)
def test_estimate_recovers_piecewise_constant_intake(variant):
    rng = np.random.default_rng(12)
    days = np.array([0, 3, 10, 38, 45])
    true = rng.uniform(-800, 500, (2, len(days) - 1))
    v = VARIANTS[variant]
    measured = adult(45, intake_per_day(days, true), **v).body_weight[:, days]
    e = qel.estimate_intake(days=days, weight=measured, **BODIES, **v)
    long = np.diff(days) >= 7
    np.testing.assert_allclose(e.intake_change[:, long], true[:, long], atol=0.5, rtol=0)
    np.testing.assert_array_equal(e.intake, e.baseline_intake[:, None] + e.intake_change)
    np.testing.assert_allclose(e.simulate().body_weight[:, days], measured, atol=1e-3, rtol=0)


def test_a_missing_weight_merges_its_interval_with_the_next():
    days = [0, 14, 28, 42]
    true = np.array([[-500.0, 200.0, 200.0], [300.0, 300.0, -200.0]])
    measured = adult(42, intake_per_day(np.array(days), true)).body_weight[:, days]
    gaps = measured.copy()
    gaps[0, 2] = np.nan    # days 14 to 42 share one change
    gaps[1, 1] = np.nan    # days 0 to 28
    e = qel.estimate_intake(days=days, weight=gaps, **BODIES)
    assert e.intake_change[0, 1] == e.intake_change[0, 2]
    assert e.intake_change[1, 0] == e.intake_change[1, 1]
    np.testing.assert_allclose(e.intake_change, true, atol=0.5, rtol=0)
    measured_days = np.isfinite(gaps)
    got = e.simulate().body_weight[:, days]
    np.testing.assert_allclose(got[measured_days], gaps[measured_days], atol=1e-3, rtol=0)


@pytest.mark.parametrize(("days", "documented"), [(7, 32.0), (28, 14.0)], ids=["week", "month"])
def test_rounding_weights_moves_the_estimate_as_documented(days, documented):
    rng = np.random.default_rng(7 * days)
    true = rng.uniform(-800, 500, 200)
    body = dict(height=1.75, age=45, sex="female")
    r = qel.adult(weight=np.full(200, 95.0), **body, days=days, intake_change=true[:, None])
    rounded = np.round(r.body_weight[:, [0, days]], 1)
    e = qel.estimate_intake(days=[0, days], weight=rounded, **body)
    moved = np.abs(e.intake_change[:, 0] - true).max()
    assert documented / 2 < moved <= documented
    assert f"up to about {documented:.0f} kcal/day" in qel.estimate_intake.__doc__.replace(
        "\n    ", " ")


BODY = dict(height=1.75, age=45, sex="female")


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


def cli(capsys, *argv):
    from qel.cli import main

    assert main(list(argv)) == 0
    return capsys.readouterr().out


WOMAN = ["--weight", "95", "--height", "1.75", "--age", "45", "--sex", "female"]


@pytest.mark.parametrize("command", ["plan", "estimate"])
def test_help_shows_an_example(command, capsys):
    from qel.cli import main

    with pytest.raises(SystemExit) as exit:
        main([command, "--help"])
    assert exit.value.code == 0
    assert "example:" in capsys.readouterr().out


def test_plan_command_prints_the_plan_in_words_and_numbers(capsys, tmp_path):
    pytest.importorskip("matplotlib")
    out = " ".join(cli(capsys, "plan", *WOMAN, "--goal-weight", "85", "--goal-day", "180",
                       "--plot", str(tmp_path / "p.png")).split())
    p = qel.plan(weight=95, **BODY, goal_weight=85, goal_day=180)
    assert f"on day 180, eat {p.intake[0]:,.0f} kcal/day" in out
    assert f"Then eat {p.maintenance_intake[0]:,.0f} kcal/day" in out
    assert (tmp_path / "p.png").read_bytes()[:4] == b"\x89PNG"
    out = " ".join(cli(capsys, "plan", *WOMAN, "--goal-weight", "85", "--intake", "1900").split())
    day = qel.plan(weight=95, **BODY, goal_weight=85, intake=1900).goal_day[0]
    assert f"to 85.0 kg by day {day:g}" in out


def test_estimate_command_prints_the_intake_per_interval(capsys):
    out = cli(capsys, "estimate", "--days", "0,28,91", "--weight", "95,93.1,91.4",
              "--height", "1.75", "--age", "45", "--sex", "female")
    e = qel.estimate_intake(days=[0, 28, 91], weight=[95, 93.1, 91.4], **BODY)
    row = out.splitlines()[-1].split()
    assert row[2] == str(round(e.intake[0, 0])) and row[4] == str(round(e.intake[0, 1]))


def test_table_commands_write_one_row_per_person(capsys, tmp_path):
    pd = pytest.importorskip("pandas")
    pytest.importorskip("pyarrow")
    people = pd.DataFrame({"id": ["a", "b"], "weight": [95.0, 70.0], "height": [1.75, 1.6],
                           "age": [45, 30], "sex": ["female", "male"],
                           "goal_weight": [90.0, 72.0], "goal_day": [60, 30]})
    people.to_csv(tmp_path / "people.csv", index=False)
    out = cli(capsys, "plan", str(tmp_path / "people.csv"), "--pal", "1.6", "--csv",
              str(tmp_path / "plans.csv"), "--no-progress")
    want = qel.plan(**PEOPLE, goal_weight=[90.0, 72.0], goal_day=[60, 30], pal=1.6)
    got = pd.read_csv(tmp_path / "plans.csv")
    assert got["id"].tolist() == ["a", "b"] and "Plan: 2 individuals" in out
    np.testing.assert_allclose(got["intake"], want.intake, rtol=1e-12)

    trial = pd.DataFrame({"id": [1, 2], "height": [1.75, 1.6], "age": [45, 30],
                          "sex": [1, 0], "weight_day_0": [95.0, 70.0],
                          "weight_day_28": [93.1, np.nan], "weight_day_91": [91.4, 71.0]})
    trial.to_parquet(tmp_path / "trial.parquet")
    cli(capsys, "estimate", str(tmp_path / "trial.parquet"), "--parquet",
        str(tmp_path / "intake.parquet"))
    want = qel.estimate_intake(days=[0, 28, 91], weight=[[95.0, 93.1, 91.4],
                                                         [70.0, np.nan, 71.0]], **BODIES)
    got = pd.read_parquet(tmp_path / "intake.parquet")
    assert got.columns.tolist()[:3] == ["id", "baseline_intake", "intake_change_0_28"]
    np.testing.assert_allclose(got[["intake_0_28", "intake_28_91"]], want.intake, rtol=1e-12)


@pytest.mark.parametrize(("argv", "message"), [
    (["plan", *WOMAN, "--goal-weight", "85"], "--goal-day or --intake is needed"),
    (["plan", *WOMAN[2:], "--goal-weight", "85", "--goal-day", "9"], "--weight is needed"),
    (["plan", *WOMAN, "--goal-weight", "85", "--goal-day", "0"],
     "qel plan: error: goal_day must be more than 0"),
    (["estimate", "--days", "0,28", "--weight", "95,x", *WOMAN[2:]],
     "--weight must be comma-separated numbers, got '95,x'"),
], ids=["when", "weight", "goal-day", "weights"])
def test_command_errors_exit_with_a_message(argv, message, capsys):
    from qel.cli import main

    with pytest.raises(SystemExit) as exit:
        main(argv)
    assert exit.value.code == 2
    assert message in capsys.readouterr().err
