import importlib.metadata
import shutil
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

import qel
from qel.units import KG_PER_LB, M_PER_IN
from qel.cli import main



@pytest.fixture
def pd():
    """pandas, to read the files written; the tests that take it skip without it."""
    return pytest.importorskip("pandas")

ADULT = ["adult", "--weight", "80", "95", "--height", "1.8", "1.65", "--age", "40", "--sex",
         "male", "female", "--days", "60"]


def run(capsys, *argv):
    assert main(list(argv)) == 0
    return capsys.readouterr()


@pytest.mark.parametrize("command", ["adult", "child", "population"])
def test_help_shows_an_example(command, capsys):
    with pytest.raises(SystemExit) as exit:
        main([command, "--help"])
    assert exit.value.code == 0
    out = capsys.readouterr().out
    assert "example:" in out and f"qel {command}" in out


def test_console_script_is_installed():
    qel_script = shutil.which("qel", path=str(Path(sys.executable).parent))
    out = subprocess.run([qel_script, "--help"], capture_output=True, text=True, check=True)
    assert "adult" in out.stdout and "population" in out.stdout


def test_version_prints_the_installed_version(capsys):
    with pytest.raises(SystemExit) as exit:
        main(["--version"])
    assert exit.value.code == 0
    assert capsys.readouterr().out == f"qel {importlib.metadata.version('qel')}\n"


@pytest.mark.parametrize(("weight", "height", "kg", "m"), [
    ("80", "1.8", 80, 1.8), ("210lb", "5ft9in", 210 * KG_PER_LB, 69 * M_PER_IN),
    ("210LBS", "69in", 210 * KG_PER_LB, 69 * M_PER_IN), ("95kg", "180cm", 95, 1.8),
    ("150.5lb", "6ft", 150.5 * KG_PER_LB, 72 * M_PER_IN),
    ("1e2", "5 ft 9.5 in", 100, 69.5 * M_PER_IN),
], ids=str)
def test_weight_and_height_take_imperial_units(weight, height, kg, m, tmp_path, capsys, pd):
    run(capsys, "adult", "--weight", weight, "--height", height, "--age", "40", "--sex", "male",
        "--days", "3", "--csv", str(tmp_path / "a.csv"))
    want = qel.adult(weight=kg, height=m, age=40, sex="male", days=3)
    got = pd.read_csv(tmp_path / "a.csv")
    np.testing.assert_array_equal(got["Body_Mass_Index"], want.body_mass_index[0])



# A pound is 0.45359237 kg and an inch 0.0254 m, exactly (the international yard and pound,
# 1959): the numbers below are worked out by hand from those, not from qel's constants.
@pytest.mark.parametrize(("weight", "height", "kg", "bmi"), [
    ("210lb", "5ft9in", 95.2543977, 31.01126060),       # 1.7526 m
    ("150.5lb", "6ft", 68.265651685, 20.41125998),      # 1.8288 m
    ("95kg", "5 ft 9.5 in", 95.0, 30.48502552),         # 1.7653 m
], ids=["lb-ft-in", "lb-ft", "kg-ft-in"])
def test_pounds_and_inches_are_the_international_ones(weight, height, kg, bmi, tmp_path,
                                                      capsys, pd):
    run(capsys, "adult", "--weight", weight, "--height", height, "--age", "40", "--sex", "male",
        "--days", "3", "--csv", str(tmp_path / "a.csv"))
    day_0 = pd.read_csv(tmp_path / "a.csv").iloc[0]
    assert day_0["Body_Weight"] == pytest.approx(kg, rel=1e-12)
    assert day_0["Body_Mass_Index"] == pytest.approx(bmi, rel=1e-9)

def test_keep_days_every_n_keeps_the_last_day(tmp_path, capsys, pd):
    run(capsys, *ADULT[:-1], "10", "--keep-days", "4", "--series", "Body_Weight",
        "--csv", str(tmp_path / "a.csv"))
    np.testing.assert_array_equal(pd.read_csv(tmp_path / "a.csv")["Time"].unique(), [0, 4, 8, 10])


@pytest.mark.extra("plot")
def test_adult_prints_a_table_and_summary_and_writes_files(capsys, tmp_path, pd):
    out = run(capsys, *ADULT, "--intake-change", "-250", "-400", "--csv", str(tmp_path / "a.csv"),
              "--plot", str(tmp_path / "a.png")).out
    want = qel.adult(weight=[80, 95], height=[1.8, 1.65], age=40, sex=["male", "female"],
                     days=60, intake_change=[[-250], [-400]])
    assert "Individual  Day  Body weight (kg)" in out
    assert f"{want.body_weight[1, -1]:.2f}" in out.splitlines()[-1]
    frame = pd.read_csv(tmp_path / "a.csv")
    np.testing.assert_array_equal(frame["Body_Weight"], want.body_weight.reshape(-1))
    assert (tmp_path / "a.png").read_bytes()[:4] == b"\x89PNG"


@pytest.mark.extra("parquet")
def test_points_series_and_days_reach_the_model(capsys, tmp_path, pd):
    run(capsys, *ADULT, "--intake-change", "0:0,30:-300", "--interpolation", "stepwise_r",
        "--series", "body_weight", "--keep-days", "0,60", "--parquet", str(tmp_path / "a.parquet"))
    want = qel.adult(weight=[80, 95], height=[1.8, 1.65], age=40, sex=[0, 1], days=60,
                     intake_change={0: 0, 30: -300}, interpolation="Stepwise_R")
    got = pd.read_parquet(tmp_path / "a.parquet")
    assert list(got.columns) == ["Individual", "Time", "Body_Weight"]
    np.testing.assert_array_equal(got["Body_Weight"], want.body_weight[:, [0, 60]].reshape(-1))


def test_child_with_logistic_intake(capsys):
    out = run(capsys, "child", "--age", "10", "--sex", "female", "--fat-free-mass", "27",
              "--fat-mass", "7", "--days", "30", "--logistic", "2500", "1", "1200", "0.4", "1",
              "1").out
    want = qel.child(age=10, sex="female", fat_free_mass=27, fat_mass=7, days=30,
                     intake=qel.Logistic(2500, 1, 1200, 0.4, 1, 1))
    # The summary's row, above the line that says which cut-offs the statuses are by.
    assert f"{want.body_weight[0, -1]:.2f}" in out.splitlines()[-2]
    assert out.splitlines()[-1].startswith("Weight status by CDC 2000, CDC cut-offs")


@pytest.mark.extra("plot")
def test_population_writes_file_and_prints_statistics(capsys, tmp_path, pd):
    table = pd.DataFrame({"weight": [70.0, 90.0, 110.0], "height": [1.7, 1.8, 1.75],
                          "age": [30, 45, 60], "sex": ["female", "male", "male"]})
    table.to_csv(tmp_path / "people.csv", index=False)
    out = run(capsys, "population", str(tmp_path / "people.csv"), "--days", "20",
              "--intake-change", "-300", "--keep-days", "last", "--csv", str(tmp_path / "o.csv"),
              "--chunk-size", "2", "--workers", "1", "--plot", str(tmp_path / "p.png")).out
    want = qel.adult(weight=table.weight, height=table.height, age=table.age,
                     sex=list(table.sex), days=20, intake_change=-300)
    got = pd.read_csv(tmp_path / "o.csv")
    np.testing.assert_array_equal(got["Body_Weight"], want.body_weight[:, -1])
    assert "Adult model: 3 individuals, written to" in out
    assert f"{want.body_weight[:, -1].mean():.2f}" in out
    assert (tmp_path / "p.png").exists()


@pytest.mark.parametrize(("argv", "message"), [
    (ADULT[:-2] + ["--days", "x"], "argument --days: invalid float value: 'x'"),
    (ADULT + ["--pal", "high"], "qel adult: error: --pal must be numbers, got 'high'"),
    (ADULT + ["--height", "180"], "qel adult: error: height must be in metres"),
    (ADULT + ["--keep-days", "soon"], "--keep-days must be all, last, a number or a list of days"),
    (ADULT + ["--weight", "80", "12stone"], "qel adult: error: argument --weight: expected kg as "
     "a plain number, or a mass with its unit such as 95kg or 210lb, got '12stone'"),
    (ADULT + ["--height", "5ft9"], "qel adult: error: argument --height: expected m as a plain "
     "number, or a height with its units such as 180cm, 5ft9in or 69in, got '5ft9'"),
    (["child", "--age", "6", "--sex", "male", "--fat-free-mass", "20", "--fat-mass", "5kgs"],
     "qel child: error: argument --fat-mass: expected kg"),
    (["population", "x.csv", "--fat-mass", "3"],
     "qel population: error: --fat-mass is not an option of the adult model"),
    (["population", "missing.csv"], "No such file or directory"),
], ids=["type", "numbers", "value", "days", "weight unit", "height unit", "mass unit", "model",
        "file"])
def test_errors_exit_with_a_message(argv, message, capsys):
    with pytest.raises(SystemExit) as exit:
        main(argv)
    assert exit.value.code == 2
    assert message in capsys.readouterr().err


def _last_weight(out, unit):
    """The end weight of the summary line of individual 0, and the unit in its header."""
    header = next(line for line in out.splitlines() if line.startswith("Individual  Weight"))
    assert f"Weight day 0 ({unit})" in header, header
    row = out.splitlines()[out.splitlines().index(header) + 2]
    return float(row.split()[2])


@pytest.mark.parametrize(("weights", "extra", "unit"), [
    (["210lb"], [], "lb"),                        # every mass in pounds: answers in pounds
    (["210lb", "95"], [], "kg"),                  # a mass in kg among them: metric
    (["95"], ["--units", "imperial"], "lb"),      # asked for
    (["210lb"], ["--units", "metric"], "kg"),
], ids=["pounds", "mixed", "asked", "asked-metric"])
def test_tables_answer_in_the_units_the_person_gave(weights, extra, unit, capsys, tmp_path, pd):
    out = run(capsys, "adult", "--weight", *weights, "--height", "1.8", "--age", "40",
              "--sex", "male", "--days", "30", "--intake-change", "-300", *extra,
              "--csv", str(tmp_path / "a.csv")).out
    kg = qel.adult(weight=[210 * KG_PER_LB if w == "210lb" else float(w) for w in weights],
                   height=1.8, age=40, sex="male", days=30, intake_change=-300)
    end = kg.body_weight[0, -1]
    assert _last_weight(out, unit) == round(end / KG_PER_LB if unit == "lb" else end, 2)
    assert f"Body weight ({unit})" in out
    # Files hold the model's units whatever the terminal shows.
    np.testing.assert_array_equal(pd.read_csv(tmp_path / "a.csv")["Body_Weight"],
                                  kg.body_weight.reshape(-1))


@pytest.mark.extra("plot")
def test_plan_in_pounds_answers_in_pounds(capsys, tmp_path):
    out = run(capsys, "plan", "--weight", "210lb", "--height", "5ft9in", "--age", "40",
              "--sex", "male", "--goal-weight", "190lb", "--goal-day", "180",
              "--plot", str(tmp_path / "p.png")).out
    assert "Weights in lb" in out
    assert "to weigh 190.0 lb (now 210.0 lb) on day 180" in " ".join(out.split())


@pytest.mark.extra("plot")
def test_figures_follow_the_units():
    r = qel.adult(weight=95, height=1.8, age=40, sex="male", days=30, intake_change=-300)
    ax = r.plot(["Body_Weight", "Energy_Intake"], units="imperial").axes
    assert [a.get_ylabel() for a in ax] == ["Body weight (lb)", "Energy intake (kcal/day)"]
    np.testing.assert_allclose(ax[0].get_lines()[0].get_ydata(), r.body_weight[0] / KG_PER_LB,
                               rtol=1e-15)
    with pytest.raises(ValueError, match='units must be "metric" or "imperial", got \'lb\''):
        r.summary(units="lb")
