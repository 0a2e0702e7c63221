"""A bare install (NumPy, SciPy, tqdm) runs every model, plan and population to CSV; each
optional feature stops with one line naming the extra that brings it.

The messages are tested with the feature's packages hidden, so they run with or without
the extras installed; in an environment without extras they are simply missing.
"""

import re
import sys
import tomllib
from pathlib import Path

import numpy as np
import pytest

import qel
from qel import _csvfile as csvfile, extras, growth
from qel.cli import main
from qel.extras import MissingExtra

ROOT = Path(__file__).resolve().parents[2]
ADULT = ["--weight", "80", "--height", "1.8", "--age", "40", "--sex", "male", "--days", "30"]
CHILD = ["--age", "10", "--sex", "female", "--fat-free-mass", "27", "--fat-mass", "7",
         "--days", "30"]
# The distributions of pyproject.toml whose import name differs.
IMPORT_NAME = {"python-multipart": "multipart"}


def hide(monkeypatch, *modules):
    """Make `modules` look not installed for the rest of the test."""
    for m in modules:
        monkeypatch.setitem(sys.modules, m, None)


def message(extra):
    return extras.message(extra)


def test_messages_name_the_extra_and_the_command():
    assert message("parquet") == 'install qel[parquet] for Parquet files: pip install "qel[parquet]"'
    assert message("uk-who").startswith("install qel[uk-who] for the UK-WHO reference")


def test_extras_modules_are_those_pyproject_installs():
    with open(ROOT / "pyproject.toml", "rb") as f:
        optional = tomllib.load(f)["project"]["optional-dependencies"]
    for extra, modules in extras.MODULES.items():
        names = {re.match(r"[\w.-]+", r).group().lower() for r in optional[extra]}
        assert {IMPORT_NAME.get(n, n) for n in names} <= set(modules), extra
        assert set(modules) - {IMPORT_NAME.get(n, n) for n in names} <= {"starlette", "pydantic"}
    assert set(extras.MODULES) == set(optional) - {"all", "docs", "test"}


@pytest.fixture(scope="module")
def adult():
    return qel.adult(weight=[80, 95], height=[1.8, 1.65], age=[40, 55], sex=["male", "female"],
                     days=60, intake_change=-250)


@pytest.fixture(scope="module")
def child():
    return qel.child(age=[8.0, 11.0], sex=[0, 1], fat_free_mass=[20.0, 30.0],
                     fat_mass=[6.0, 9.0], days=60)


FEATURES = [
    ("plot", ("matplotlib",), lambda r, c, tmp: r.plot()),
    ("plot", ("matplotlib",), lambda r, c, tmp: growth.bmi_chart(c, [0, 1])),
    ("frame", ("pandas",), lambda r, c, tmp: r.to_frame()),
    ("frame", ("pandas",), lambda r, c, tmp: qel.plan(
        weight=95, height=1.75, age=45, sex="female", goal_weight=85, goal_day=180,
        progress=False).to_frame()),
    ("xarray", ("xarray",), lambda r, c, tmp: r.to_xarray()),
    ("parquet", ("pyarrow",), lambda r, c, tmp: qel.population(
        {"weight": [80.0], "height": [1.8], "age": [40.0], "sex": ["male"]}, days=10,
        output=tmp / "out.parquet", progress=False)),
    ("parquet", ("pyarrow",), lambda r, c, tmp: qel.population(tmp / "in.parquet", days=10)),
    ("xarray", ("zarr",), lambda r, c, tmp: qel.population(
        {"weight": [80.0], "height": [1.8], "age": [40.0], "sex": ["male"]}, days=10,
        output=tmp / "out.zarr", progress=False)),
    ("dask", ("distributed",), lambda r, c, tmp: qel.population(
        {"weight": [80.0], "height": [1.8], "age": [40.0], "sex": ["male"]}, days=10,
        scheduler="tcp://127.0.0.1:1", progress=False)),
    ("web", ("fastapi",), lambda r, c, tmp: qel.web.create_app),
    ("web", ("uvicorn",), lambda r, c, tmp: qel.web.serve()),
    ("uk-who", ("rcpchgrowth",), lambda r, c, tmp: qel.child(
        age=8, sex=0, fat_free_mass=20, fat_mass=6, reference="uk-who")),
]


@pytest.mark.parametrize(("extra", "modules", "call"), FEATURES,
                         ids=[f"{e}-{i}" for i, (e, _, _) in enumerate(FEATURES)])
def test_each_optional_feature_names_its_extra(extra, modules, call, adult, child, tmp_path,
                                               monkeypatch):
    import qel.web  # noqa: F401  (needs no extra itself)

    hide(monkeypatch, *modules)
    with pytest.raises(MissingExtra, match=f"^{re.escape(message(extra))}$"):
        call(adult, child, tmp_path)
    assert list(tmp_path.iterdir()) == []  # nothing written


CLI = [
    ("plot", ("matplotlib",), ["adult", *ADULT, "--plot", "{tmp}/w.png"]),
    ("parquet", ("pyarrow",), ["adult", *ADULT, "--parquet", "{tmp}/w.parquet"]),
    ("parquet", ("pandas",), ["child", *CHILD, "--parquet", "{tmp}/w.parquet"]),
    ("parquet", ("pyarrow",), ["population", "{tmp}/people.csv", "--days", "10",
                               "--parquet", "{tmp}/out.parquet"]),
    ("xarray", ("zarr",), ["population", "{tmp}/people.csv", "--days", "10",
                           "--zarr", "{tmp}/out.zarr"]),
    ("dask", ("distributed",), ["population", "{tmp}/people.csv", "--days", "10",
                                "--scheduler", "tcp://127.0.0.1:1"]),
    ("web", ("fastapi",), ["serve"]),
    ("uk-who", ("rcpchgrowth",), ["child", *CHILD, "--reference", "uk-who"]),
]


@pytest.mark.parametrize(("extra", "modules", "argv"), CLI,
                         ids=[f"{e}-{a[0]}-{i}" for i, (e, _, a) in enumerate(CLI)])
def test_command_line_says_which_extra_in_one_line(extra, modules, argv, tmp_path,
                                                   monkeypatch, capsys):
    (tmp_path / "people.csv").write_text("weight,height,age,sex\n80,1.8,40,male\n")
    hide(monkeypatch, *modules)
    with pytest.raises(SystemExit) as exit:
        main([a.format(tmp=tmp_path) for a in argv])
    assert exit.value.code == 2
    err = capsys.readouterr().err
    assert err == f"qel {argv[0]}: error: {message(extra)}\n"
    assert {p.name for p in tmp_path.iterdir()} == {"people.csv"}


def read_csv(path):
    """Header and rows of a CSV file, by the standard library."""
    import csv

    with open(path, newline="") as f:
        header, *rows = list(csv.reader(f))
    return header, rows


@pytest.mark.parametrize("command", ["adult", "child"])
def test_models_write_csv_without_pandas(command, tmp_path, monkeypatch, capsys):
    hide(monkeypatch, "pandas", "pyarrow")
    assert main([command, *(ADULT if command == "adult" else CHILD), "--csv",
                 str(tmp_path / "out.csv")]) == 0
    result = (qel.adult(weight=80, height=1.8, age=40, sex="male", days=30) if command == "adult"
              else qel.child(age=10, sex="female", fat_free_mass=27, fat_mass=7, days=30))
    header, rows = read_csv(tmp_path / "out.csv")
    assert header == list(result.columns())
    assert len(rows) == 31
    weight = [float(r[header.index("Body_Weight")]) for r in rows]
    np.testing.assert_array_equal(weight, result.body_weight[0])  # every digit kept


def test_plan_and_estimate_from_csv_tables_without_pandas(tmp_path, monkeypatch, capsys):
    hide(monkeypatch, "pandas", "pyarrow")
    (tmp_path / "people.csv").write_text(
        "id,weight,height,age,sex,goal_weight\nann,95,1.75,45,female,85\nbob,90,1.8,50,male,84\n")
    assert main(["plan", str(tmp_path / "people.csv"), "--goal-day", "180", "--no-progress",
                 "--csv", str(tmp_path / "plans.csv")]) == 0
    header, rows = read_csv(tmp_path / "plans.csv")
    want = qel.plan(weight=[95, 90], height=[1.75, 1.8], age=[45, 50], sex=["female", "male"],
                    goal_weight=[85, 84], goal_day=180, progress=False)
    np.testing.assert_array_equal([float(r[header.index("intake")]) for r in rows], want.intake)
    assert [r[header.index("id")] for r in rows] == ["ann", "bob"]
    # A weight not measured is an empty cell.
    (tmp_path / "trial.csv").write_text("height,age,sex,weight_day_0,weight_day_28,weight_day_91\n"
                                        "1.75,45,female,95,,91.4\n")
    assert main(["estimate", str(tmp_path / "trial.csv"), "--no-progress"]) == 0
    want = qel.estimate_intake(days=[0, 28, 91], weight=[[95, np.nan, 91.4]], height=1.75,
                               age=45, sex="female", progress=False)
    assert f"{want.intake[0, 0]:.0f}" in capsys.readouterr().out


def test_population_writes_csv_without_pandas(tmp_path, monkeypatch, capsys):
    hide(monkeypatch, "pandas", "pyarrow")
    (tmp_path / "people.csv").write_text(
        "id,weight,height,age,sex\na,80,1.8,40,male\n\"b, c\",70,1.6,30,female\n")
    assert main(["population", str(tmp_path / "people.csv"), "--days", "20", "--no-progress",
                 "--chunk-size", "1", "--csv", str(tmp_path / "out.csv")]) == 0
    header, rows = read_csv(tmp_path / "out.csv")
    assert header[:3] == ["Individual", "id", "Time"] and len(rows) == 2 * 21
    assert {r[1] for r in rows} == {"a", "b, c"}
    result = qel.adult(weight=[80, 70], height=[1.8, 1.6], age=[40, 30], sex=["male", "female"],
                       days=20)
    np.testing.assert_array_equal([float(r[header.index("Body_Weight")]) for r in rows],
                                  result.body_weight.reshape(-1))


@pytest.mark.extra("frame")
def test_csv_text_is_what_pandas_writes(tmp_path):
    import pandas as pd

    columns = {
        "x": np.array([0.1 + 0.2, 1e-5, 1e16, -0.0, np.nan, np.inf, -np.inf, 5e-324, 80.0, 1e22]),
        "i": np.arange(10),
        "label": np.array(["Healthy weight", "Obesity", "a,b", 'c"d', "e\nf", "", "g", "g",
                           "Obesity", "h"]),
        "id": np.array(["x", None, 3, 2.5, "y, z", np.nan, "w", "v", "u", "t"], dtype=object),
        "flag": np.array([True, False] * 5)}
    csvfile.write(tmp_path / "ours.csv", [columns, {k: v[:3] for k, v in columns.items()}])
    frame = pd.concat([pd.DataFrame(columns), pd.DataFrame({k: v[:3] for k, v in columns.items()})])
    assert (tmp_path / "ours.csv").read_text() == frame.to_csv(index=False)


@pytest.mark.extra("frame")
def test_cli_csv_equals_the_frame_written_by_pandas(tmp_path, adult):
    main(["child", *CHILD, "--csv", str(tmp_path / "out.csv")])
    result = qel.child(age=10, sex="female", fat_free_mass=27, fat_mass=7, days=30)
    assert (tmp_path / "out.csv").read_text() == result.to_frame().to_csv(index=False)


def test_getting_started_lists_every_extra_and_its_message():
    text = (ROOT / "docs" / "getting-started.md").read_text(encoding="utf-8")
    section = text.split("### What `pip install qel` gives", 1)[1].split("\n## ", 1)[0]
    listed = re.findall(r"^\| `([\w-]+)` \|", section, re.M)
    assert listed == [*extras.MODULES, "all"]
    assert f"qel adult: error: {message('parquet')}\n" in section
