"""The command line for children: the own baseline, a body from weight and height, child
populations, and child plans."""

import numpy as np
import pytest

import qel
from qel.cli import main

pd = pytest.importorskip("pandas")

BOY = ["--age", "8", "--sex", "male", "--weight", "30", "--height", "1.30"]


def run(capsys, *argv):
    assert main(list(argv)) == 0
    return capsys.readouterr()


def rows(out, first):
    """The table rows that start with `first`, split into cells."""
    return [line.split() for line in out.splitlines() if line.split()[:1] == [first]]


def test_child_on_its_baseline_with_a_change(capsys, tmp_path):
    csv = tmp_path / "boy.csv"
    out = run(capsys, "child", *BOY, "--intake", "maintenance", "--intake-change", "250",
              "--csv", str(csv)).out
    r = qel.child(age=8, sex="male", weight=30, height=1.30, intake="maintenance",
                  intake_change=250)
    day_0 = rows(out, "0")[0]
    assert day_0[-2:] == [f"{r.bmi_centile[0, 0]:.2f}", f"{r.energy_intake[0, 0]:.2f}"]
    frame = pd.read_csv(csv)
    np.testing.assert_allclose(frame["Energy_Intake"], r.energy_intake[0], rtol=1e-12)
    np.testing.assert_allclose(frame["BMI_Z"], r.bmi_z[0], rtol=1e-12)



def test_a_height_in_feet_and_inches_is_shown_in_inches(capsys, tmp_path):
    # 4 ft 7 in is 55 in, 1.397 m; 70 lb is 31.7514659 kg. Given in pounds, the table
    # answers in pounds and inches; the file holds kilograms and metres.
    csv = tmp_path / "girl.csv"
    out = run(capsys, "child", "--age", "10", "--sex", "female", "--weight", "70lb",
              "--height", "4ft7in", "--intake", "maintenance", "--days", "10",
              "--csv", str(csv)).out
    header = out.splitlines()[0]
    assert "Body weight (lb)" in header and "Height (in)" in header
    cells = dict(zip([h.strip() for h in header.split("  ") if h.strip()], rows(out, "0")[0]))
    assert (cells["Body weight (lb)"], cells["Height (in)"]) == ("70.00", "55.00")
    day_0 = pd.read_csv(csv).iloc[0]
    assert day_0["Height"] == pytest.approx(1.397, rel=1e-12)
    assert day_0["Body_Weight"] == pytest.approx(31.7514659, rel=1e-12)

def test_intake_words_may_differ_from_child_to_child(capsys):
    out = run(capsys, "child", "--age", "8", "9", "--sex", "male", "female", "--weight", "30",
              "31", "--intake", "maintenance", "reference", "--days", "30",
              "--keep-days", "30").out
    r = qel.child(age=[8, 9], sex=["male", "female"], weight=[30, 31],
                  intake=[["maintenance"], ["reference"]], days=30)
    assert [row[2] for row in rows(out, "0") + rows(out, "1") if row[1] == "30"] == [
        f"{w:.2f}" for w in r.body_weight[:, -1]]


@pytest.mark.parametrize(("extra", "message"), [
    (["--fat-mass", "6"], "weight and fat_mass are both given; give weight (and height) or "
                          "fat_free_mass and fat_mass, not both"),
    (["--intake", "usual"], "--intake must be numbers, one per individual, or day:value "
                            "points or the words reference and maintenance, got 'usual'"),
])
def test_child_refusals_are_messages(capsys, extra, message):
    with pytest.raises(SystemExit) as exit:
        main(["child", *BOY, *extra])
    assert exit.value.code == 2
    assert message in capsys.readouterr().err


def test_population_of_children_on_their_baseline(capsys, tmp_path):
    table = tmp_path / "kids.csv"
    pd.DataFrame({"age": [6, 9], "sex": ["male", "female"], "weight": [21, 35],
                  "height": [1.16, 1.33]}).to_csv(table, index=False)
    out = run(capsys, "population", str(table), "--model", "child", "--intake", "maintenance",
              "--intake-change", "250", "--days", "365", "--keep-days", "365",
              "--no-progress").out
    s = qel.population(str(table), "child", intake="maintenance", intake_change=250,
                       days=365, keep_days=365, progress=False, output=tmp_path / "k.parquet")
    assert rows(out, "365")[0][1] == f"{s.mean['Body_Weight'][-1]:.2f}"
    assert "Unknown (n)" in out


def test_child_plan_prints_and_writes_the_plan(capsys, tmp_path):
    csv = tmp_path / "plan.csv"
    out = run(capsys, "child-plan", "--age", "9", "--sex", "male", "--weight", "38",
              "--height", "1.36", "--goal-centile", "90", "--goal-day", "365", "--csv",
              str(csv)).out
    p = qel.child_plan(age=9, sex="male", weight=38, height=1.36, goal_centile=90,
                       goal_day=365)
    assert out == p.summary() + "\n"
    frame = pd.read_csv(csv)
    np.testing.assert_allclose(frame["intake_change"], p.intake_change, rtol=1e-12)


def test_child_plans_from_a_table(capsys, tmp_path):
    table = tmp_path / "kids.csv"
    pd.DataFrame({"id": ["a", "b"], "age": [9, 12], "sex": ["male", "female"],
                  "weight": [38, 60], "height": [1.36, 1.55]}).to_csv(table, index=False)
    out = run(capsys, "child-plan", str(table), "--goal-centile", "85", "--goal-day", "365",
              "--max-loss", "0.2", "--reference", "uk-who").out
    p = qel.child_plan(age=[9, 12], sex=["male", "female"], weight=[38, 60],
                       height=[1.36, 1.55], goal_centile=85, goal_day=365, max_loss=0.2,
                       reference="uk-who")
    assert [row[0] for row in rows(out, "a") + rows(out, "b")] == ["a", "b"]
    assert f"{p.intake_change[1]:.0f}" in " ".join(rows(out, "b")[0])


@pytest.mark.parametrize(("argv", "message"), [
    (["--age", "9", "--sex", "male", "--weight", "38", "--goal-day", "365"],
     "--goal-centile or --goal-bmi-z is needed"),
    (["--age", "9", "--sex", "male", "--goal-centile", "90", "--goal-day", "365"],
     "--weight is needed"),
])
def test_child_plan_needs_its_options(capsys, argv, message):
    with pytest.raises(SystemExit):
        main(["child-plan", *argv])
    assert message in capsys.readouterr().err


@pytest.mark.extra("uk-who")
def test_cutoffs_for_one_child_on_the_command_line(capsys, tmp_path):
    # A girl of 10 just below the 98th centile of UK-WHO: obesity by the cut-offs of
    # population monitoring, overweight by the clinical ones, and each says which it used.
    girl = ["--age", "10", "--sex", "female", "--weight", "44.7", "--height", "1.39",
            "--reference", "uk-who", "--intake", "maintenance", "--days", "30"]
    for cutoffs, status in (("population", "Obesity"), ("clinical", "Overweight")):
        csv = tmp_path / f"{cutoffs}.csv"
        out = run(capsys, "child", *girl, "--cutoffs", cutoffs, "--csv", str(csv)).out
        assert out.splitlines()[-1].startswith(
            "Weight status by UK-WHO, " + qel.growth.CUTOFF_LABELS["uk-who", cutoffs])
        assert set(pd.read_csv(csv)["Weight_Status"]) == {status}
    table = tmp_path / "girls.csv"
    pd.DataFrame({"age": [10.0], "sex": ["female"], "weight": [44.7],
                  "height": [1.39]}).to_csv(table, index=False)
    out = run(capsys, "population", str(table), "--model", "child", "--reference", "uk-who",
              "--cutoffs", "clinical", "--intake", "maintenance", "--days", "30",
              "--no-progress").out
    assert ("Weight status by UK-WHO, UK clinical cut-offs for one child (91st and 98th "
            "centiles)") in out
