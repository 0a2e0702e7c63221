"""Population runs as people start them: scripts of any shape, every executor and output
option (with scenarios too), tables saved by spreadsheets, and outputs that cannot be
written."""

import os
import re
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import qel
from qel import population, tables
from qel._population import chunks as _chunks
from qel.cli import main

from outputs import adults_frame, zarr_frame

pd = pytest.importorskip("pandas")

N = 7
DAYS = 12
SCENARIOS = {"baseline": {}, "cut": {"intake_change": -300}}


@pytest.fixture(scope="module")
def adults():
    return adults_frame(N, 5)


@pytest.fixture
def table(adults, tmp_path):
    path = tmp_path / "adults.csv"
    adults.to_csv(path, index=False)
    return path


SCRIPT = textwrap.dedent("""\
    import qel
    r = qel.population({{"weight": [80.0, 95, 70, 61, 88], "height": [1.8, 1.7, 1.6, 1.5, 1.9],
                         "age": [40, 50, 30, 60, 45], "sex": ["male", "female"] * 2 + ["male"]}},
                       days=20, chunk_size=2, workers=2, progress=False)
    print(r.body_weight[:, -1].round(6).tolist())
    """)


@pytest.mark.parametrize("how", ["file", "stdin", "-c"])
def test_scripts_without_main_guard_run_many_chunks(how, tmp_path):
    code = SCRIPT.format()
    script = tmp_path / "quick.py"
    script.write_text(code)
    args = {"file": [str(script)], "stdin": ["-"], "-c": ["-c", code]}[how]
    proc = subprocess.run([sys.executable, *args], input=code if how == "stdin" else None,
                          capture_output=True, text=True, cwd=tmp_path, timeout=300)
    assert proc.returncode == 0, proc.stderr
    want = qel.adult(weight=[80.0, 95, 70, 61, 88], height=[1.8, 1.7, 1.6, 1.5, 1.9],
                     age=[40, 50, 30, 60, 45], sex=["male", "female"] * 2 + ["male"], days=20)
    assert proc.stdout.strip() == str(want.body_weight[:, -1].round(6).tolist())


@pytest.mark.parametrize("suffix", ["csv", "parquet", "zarr"])
def test_threads_processes_and_one_thread_write_identical_files(table, tmp_path, suffix):
    if suffix == "zarr":
        pytest.importorskip("zarr")
    runs = {"one": dict(workers=1), "threads": dict(workers=2),
            "processes": dict(workers=2, executor="processes")}
    for name, kwargs in runs.items():
        population(table, days=DAYS, chunk_size=2, output=tmp_path / f"{name}.{suffix}",
                   progress=False, series=["Body_Weight", "BMI_Category"], **kwargs)
    for name in ("threads", "processes"):
        got, want = tmp_path / f"{name}.{suffix}", tmp_path / f"one.{suffix}"
        if suffix == "zarr":
            pd.testing.assert_frame_equal(zarr_frame(got), zarr_frame(want), check_exact=True)
        else:
            assert got.read_bytes() == want.read_bytes(), name


def test_executor_is_checked(table):
    with pytest.raises(ValueError, match=re.escape(
            "executor must be 'threads' or 'processes', got 'dask'")):
        population(table, executor="dask")


def test_progress_function_sees_each_chunk_and_may_stop_the_run(table, tmp_path):
    seen = []
    population(table, days=DAYS, chunk_size=3, progress=lambda done, total: seen.append(
        (done, total)))
    # Chunks of 3, 3 and 1 people, in the order they finish.
    assert len(seen) == 3 and seen[-1] == (N, N) and all(t == N for _, t in seen)

    def cancel(done, total):
        raise InterruptedError("cancelled")

    out = tmp_path / "out.parquet"
    with pytest.raises(InterruptedError, match="cancelled"):
        population(table, days=DAYS, chunk_size=3, workers=1, output=out, progress=cancel)
    assert not out.exists() and (tmp_path / "out.parquet.partial").is_dir()
    population(table, days=DAYS, chunk_size=3, output=out, resume=True, progress=False)
    same = population(table, days=DAYS, chunk_size=3, output=tmp_path / "clean.parquet",
                      progress=False)
    assert out.read_bytes() == same.path.read_bytes()


@pytest.fixture(scope="module")
def separate(adults):
    return {name: population(adults, days=DAYS, progress=False, **over)
            for name, over in SCENARIOS.items()}


def test_scenarios_write_zarr_with_a_scenario_dimension(table, separate, tmp_path):
    xr = pytest.importorskip("xarray")
    pytest.importorskip("zarr")
    out = tmp_path / "runs.zarr"
    assert main(["population", str(table), "--days", str(DAYS), "--chunk-size", "3",
                 "--scenario", "baseline:", "--scenario", "cut:intake_change=-300",
                 "--zarr", str(out), "--no-progress"]) == 0
    ds = xr.open_zarr(out)
    assert list(ds["scenario"].values) == list(SCENARIOS)
    assert ds["Body_Weight"].dims == ("scenario", "individual", "time")
    for j, name in enumerate(SCENARIOS):
        np.testing.assert_array_equal(ds["Body_Weight"].values[j], separate[name].body_weight)
        np.testing.assert_array_equal(
            ds["BMI_Category"].values[j],
            qel.series.category_codes(separate[name].bmi_category))


@pytest.mark.parametrize("suffix", ["csv", "parquet", "zarr"])
def test_killed_scenario_run_resumes_to_the_same_output(table, tmp_path, suffix):
    if suffix == "zarr":
        pytest.importorskip("zarr")
    out = tmp_path / f"out.{suffix}"
    argv = ["population", str(table), "--days", str(DAYS), "--chunk-size", "2", "--workers",
            "1", "--scenario", "baseline:", "--scenario", "cut:intake_change=-300",
            f"--{suffix}", str(out), "--no-progress"]
    env = {**os.environ, _chunks.KILL_HOOK: f"2:{tmp_path / 'killed'}"}
    code = "import sys; from qel.cli import main; main(sys.argv[1:])"
    proc = subprocess.run([sys.executable, "-c", code, *argv], env=env, capture_output=True)
    assert proc.returncode == -9, proc.stderr.decode()
    assert (tmp_path / f"out.{suffix}.partial").is_dir()
    # Other scenarios than those interrupted: refused, and the partial output stays.
    with pytest.raises(SystemExit):
        main([*argv[:-4], "--scenario", "cut:intake_change=-200", *argv[-3:], "--resume"])
    assert main([*argv, "--resume"]) == 0
    clean = tmp_path / f"clean.{suffix}"
    assert main([*argv[:-2], str(clean), "--no-progress"]) == 0
    if suffix == "zarr":
        xr = pytest.importorskip("xarray")
        xr.testing.assert_identical(xr.open_zarr(out).load(), xr.open_zarr(clean).load())
    else:
        assert out.read_bytes() == clean.read_bytes()


def test_scenarios_skip_rows_that_fail_in_any_scenario(adults, tmp_path, capsys):
    bad = adults.copy()
    bad.loc[2, "weight"] = -5.0  # fails everywhere
    path = tmp_path / "people.csv"
    bad.to_csv(path, index=False)
    out = tmp_path / "runs.parquet"
    assert main(["population", str(path), "--days", str(DAYS), "--scenario", "baseline:",
                 "--scenario", "cut:intake_change=-300", "--parquet", str(out),
                 "--skip-invalid", "--no-progress"]) == 0
    assert f"left out 1 row that failed their checks; see {out}.rejected.csv" in \
        capsys.readouterr().err
    frame = pd.read_parquet(out)
    assert sorted(set(frame.id)) == [f"p{i}" for i in range(N) if i != 2]
    rejected = pd.read_csv(f"{out}.rejected.csv")
    assert list(rejected.row) == [4] and list(rejected.id) == ["p2"]


def test_scenario_output_is_checked_before_any_chunk(table, tmp_path, monkeypatch):
    monkeypatch.setattr(_chunks, "_run_chunk", lambda job: pytest.fail("a chunk ran"))
    (tmp_path / "out.csv").mkdir()
    with pytest.raises(ValueError, match=re.escape(
            f"cannot write {tmp_path / 'out.csv'}: it exists and is not a file")):
        population(table, output=tmp_path / "out.csv", scenarios=SCENARIOS)


@pytest.mark.parametrize(("argv", "message"), [
    (["adult", "--weight", "80", "--height", "1.8", "--age", "40", "--sex", "male",
      "--csv", "{tmp}/missing/x.csv"],
     "cannot write {tmp}/missing/x.csv: the directory {tmp}/missing does not exist"),
    (["adult", "--weight", "80", "--height", "1.8", "--age", "40", "--sex", "male",
      "--parquet", "{tmp}/dir"],
     "cannot write {tmp}/dir: it exists and is not a file; remove it or choose another name"),
    (["population", "{tmp}/dir.csv"], "cannot read {tmp}/dir.csv: it is a directory, not a file"),
    (["population", "{tmp}/dir.parquet"],
     "cannot read {tmp}/dir.parquet: it is a directory, not a file"),
    (["population", "{tmp}/people.csv", "--plot", "{tmp}/dir"],
     "cannot write {tmp}/dir: it exists and is not a file; remove it or choose another name"),
    (["plan", "{tmp}/people.csv", "--goal-day", "180", "--csv", "{tmp}/missing/x.csv"],
     "cannot write {tmp}/missing/x.csv: the directory {tmp}/missing does not exist"),
], ids=["no-directory", "directory-output", "directory-csv", "directory-parquet", "plot",
        "plan"])
def test_unusable_paths_give_messages_before_any_work(adults, tmp_path, capsys, argv, message):
    for name in ("dir", "dir.csv", "dir.parquet"):
        (tmp_path / name).mkdir()
    adults.to_csv(tmp_path / "people.csv", index=False)
    with pytest.raises(SystemExit) as exit:
        main([a.format(tmp=tmp_path) for a in argv])
    out, err = capsys.readouterr()
    assert exit.value.code == 2 and out == ""
    assert err.endswith(f"error: {message.format(tmp=tmp_path)}\n")


def test_write_error_during_a_command_is_a_message(tmp_path, capsys, monkeypatch):
    def full(*args, **kwargs):
        raise OSError(28, "No space left on device", str(tmp_path / "x.csv"))

    monkeypatch.setattr(tables, "write_csv", full)
    with pytest.raises(SystemExit) as exit:
        main(["adult", "--weight", "80", "--height", "1.8", "--age", "40", "--sex", "male",
              "--days", "3", "--csv", str(tmp_path / "x.csv")])
    assert exit.value.code == 2
    assert capsys.readouterr().err == (f"qel adult: error: cannot write {tmp_path / 'x.csv'}: "
                                       "No space left on device\n")


@pytest.mark.parametrize(("content", "weights"), [
    (b"\xef\xbb\xbfweight,height,age,sex\n80,1.8,40,male\n90.5,1.7,50,female\n", [80, 90.5]),
    (b"weight;height;age;sex;id\n80;1,8;40;male;a,1\n90,5;1,7;50;female;b\n", [80, 90.5]),
    (b"\xef\xbb\xbfweight;height;age;sex\r\n80;1,8;40;male\r\n90,5;1,7;50;female\r\n", [80, 90.5]),
], ids=["byte-order-mark", "semicolons", "both"])
def test_tables_saved_by_spreadsheets_are_read(tmp_path, content, weights):
    path = tmp_path / "people.csv"
    path.write_bytes(content)
    r = population(path, days=2, progress=False)
    np.testing.assert_array_equal(r.body_weight[:, 0], weights)
    np.testing.assert_array_equal(r.body_weight, qel.adult(
        weight=weights, height=[1.8, 1.7], age=[40, 50], sex=["male", "female"],
        days=2).body_weight)
    if b"id" in content:
        assert list(r.ids) == ["a,1", "b"]


def test_undecodable_table_names_its_encoding_problem(tmp_path):
    path = tmp_path / "people.csv"
    path.write_bytes(b"weight,height,age,sex,id\n80,1.8,40,male,Ren\xe9\n")
    with pytest.raises(ValueError, match=re.escape(
            f"cannot read {path}: it is not UTF-8 text (byte 0xe9 at position 43 is not "
            'valid UTF-8); save it as "CSV UTF-8"')):
        population(path)


def test_parquet_keeps_dictionaries_to_columns_with_few_values(table, tmp_path):
    pq = pytest.importorskip("pyarrow.parquet")
    out = tmp_path / "out.parquet"
    population(table, days=DAYS, chunk_size=3, output=out, progress=False,
               series=["Body_Weight", "BMI_Category"])
    meta = pq.ParquetFile(out).metadata
    assert meta.num_row_groups == 3
    for g in range(meta.num_row_groups):
        group = meta.row_group(g)
        pages = {group.column(i).path_in_schema: group.column(i).has_dictionary_page
                 for i in range(group.num_columns)}
        assert pages == {"Individual": True, "id": True, "Time": True, "Body_Weight": False,
                         "BMI_Category": True}
