import numpy as np
import pytest
from people import BODIES, BODY, PEOPLE

import qel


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


BOY = ["--age", "9", "--sex", "male", "--weight", "38", "--height", "1.36",
       "--goal-day", "365"]


@pytest.mark.parametrize(("goal", "shown"), [
    ("92", ["  maintenance  yes", "the 80.1th to the 95.7th centile (5-95 %)",
            "about 70 kcal/day less than what keeps them where they are",
            "about 2,310 kcal/day on day 0 instead of about 2,380, the model's estimate",
            "Fat-free mass gained: 2.04 kg", "Then eat about 80 kcal/day more than now"]),
    ("50", ["no: weight loss where the guidance asks for weight maintenance; fat-free mass",
            "fastest 4 weeks: a loss of 0.37 kg/week (stage: maintenance)",
            "Fat-free mass lost: 2.69 kg",
            "Not feasible: weight loss where the guidance asks for weight maintenance; "
            "fat-free mass lost (growth reversed)."]),
], ids=["feasible", "maintenance"])
def test_child_plan_shows_stage_range_and_reasons(goal, shown, capsys, tmp_path):
    pd = pytest.importorskip("pandas")
    out = cli(capsys, "child-plan", *BOY, "--goal-centile", goal, "--csv",
              str(tmp_path / "plan.csv"))
    words = " ".join(out.split())
    for text in shown:
        assert " ".join(text.split()) in words
    # The table says the change to the nearest 10; the file keeps it exact.
    p = qel.child_plan(age=9, sex="male", weight=38, height=1.36, goal_centile=float(goal),
                       goal_day=365)
    row = out.splitlines()[7].split()
    assert row[7] == f"{round(p.intake_change[0], -1):+.0f}"
    frame = pd.read_csv(tmp_path / "plan.csv")
    np.testing.assert_allclose(frame["intake_change"], p.intake_change, rtol=1e-12)
    np.testing.assert_allclose(frame[["centile_low", "centile_high"]], p.centile_range,
                               rtol=1e-12)
    np.testing.assert_allclose(frame["fat_free_mass_change"], p.fat_free_mass_change,
                               rtol=1e-12)
    assert frame["stage"].tolist() == ["maintenance"]
    # An empty reason reads back as a missing value.
    assert [r if isinstance(r, str) else "" for r in frame["reason"]] == p.reason.tolist()


def test_child_plan_max_loss_overrides_the_stage(capsys):
    out = cli(capsys, "child-plan", *BOY, "--goal-centile", "90", "--max-loss", "0.1")
    assert "  maintenance  yes" in out
