"""Population runs that meet faults: lost workers, interrupted runs, bad rows, bad outputs."""

import csv
import errno
import json
import os
import re
import subprocess
import sys

import numpy as np
import pytest
from outputs import adults_frame, zarr_frame

import qel
from qel import population
from qel._population import chunks as _chunks
from qel._population import runner as _runner
from qel._population.sinks import base as _base
from qel._population.sinks import zarr as _zarr
from qel.cli import main

pd = pytest.importorskip("pandas")

N = 7
DAYS = 20
HOOK = _chunks.KILL_HOOK


@pytest.fixture(scope="module")
def adults():
    return adults_frame(N, 11, intake_change=True)


@pytest.fixture
def table(adults, tmp_path):
    path = tmp_path / "adults.csv"
    adults.to_csv(path, index=False)
    return path


def clean(table, out, **kwargs):
    """The run without faults, in one process."""
    population(table, days=DAYS, chunk_size=2, workers=1, output=out, progress=False, **kwargs)
    return out


def same_output(a, b):
    if a.suffix == ".zarr":
        got, want = zarr_frame(a), zarr_frame(b)
        pd.testing.assert_frame_equal(got, want, check_exact=True)
    else:
        assert a.read_bytes() == b.read_bytes()


def test_killed_local_worker_is_replaced_and_its_chunk_rerun(table, tmp_path, monkeypatch):
    monkeypatch.setenv(HOOK, f"1:{tmp_path / 'killed'}")
    out = tmp_path / "out.parquet"
    population(table, days=DAYS, chunk_size=2, workers=2, executor="processes", output=out,
               progress=False)
    assert (tmp_path / "killed").exists()
    same_output(out, clean(table, tmp_path / "clean.parquet"))


def test_chunk_whose_worker_dies_three_times_stops_the_run(table, tmp_path, monkeypatch):
    monkeypatch.setenv(HOOK, "2:")
    out = tmp_path / "out.csv"
    message = (re.escape(f"the run stopped: the chunk of rows 6 to 7 of {table} (ids p4 to p5) "
                         "failed: its worker process was killed by SIGKILL, 3 times; the ")
               + r"\d chunks written are kept in " + re.escape(f"{out}.partial: run again with "
                                                           "resume=True to continue"))
    with pytest.raises(_runner.RunError, match=message):
        population(table, days=DAYS, chunk_size=2, workers=2, executor="processes", output=out,
                   progress=False)
    assert not out.exists()


def test_model_error_names_the_rows_without_a_traceback(table, tmp_path, monkeypatch, capsys):
    def fail(job):
        raise ValueError("the kernel refused")

    monkeypatch.setattr(_chunks, "_run_chunk", fail)
    with pytest.raises(SystemExit) as exit:
        main(["population", str(table), "--days", "5", "--chunk-size", "3", "--workers", "1",
              "--csv", str(tmp_path / "o.csv"), "--no-progress"])
    assert exit.value.code == 1
    err = capsys.readouterr().err
    assert err == (f"qel population: error: the run stopped: the chunk of rows 2 to 4 of {table} "
                   "(ids p0 to p2) failed: ValueError: the kernel refused\n")
    with pytest.raises(_runner.RunError, match="the kernel refused"):
        main(["population", str(table), "--days", "5", "--chunk-size", "3", "--workers", "1",
              "--csv", str(tmp_path / "o.csv"), "--no-progress", "--debug"])
    assert "Traceback" in capsys.readouterr().err


@pytest.mark.parametrize("suffix", ["csv", "parquet", "zarr"])
def test_killed_run_resumes_to_the_same_output(table, tmp_path, suffix):
    if suffix == "zarr":
        pytest.importorskip("zarr")
    out = tmp_path / f"out.{suffix}"
    argv = ["population", str(table), "--days", str(DAYS), "--chunk-size", "2", "--workers",
            "1", f"--{suffix}", str(out), "--no-progress"]
    env = {**os.environ, HOOK: f"2:{tmp_path / 'killed'}"}
    code = "import sys; from qel.cli import main; main(sys.argv[1:])"
    proc = subprocess.run([sys.executable, "-c", code, *argv], env=env, capture_output=True)
    assert proc.returncode == -9, proc.stderr.decode()
    assert not out.exists() and (tmp_path / f"out.{suffix}.partial").is_dir()
    # The table changed since: refused, and the partial output stays.
    changed = tmp_path / "changed.csv"
    pd.read_csv(table).assign(age=lambda t: t.age + 1).to_csv(changed, index=False)
    with pytest.raises(ValueError, match=f"cannot resume {re.escape(str(out))}: the table has "
                       "changed since the interrupted run"):
        population(changed, days=DAYS, chunk_size=2, workers=1, output=out, resume=True,
                   progress=False)
    summary = population(table, days=DAYS, chunk_size=2, workers=1, output=out, resume=True,
                         progress=False)
    want = population(table, days=DAYS, chunk_size=2, workers=1, progress=False,
                      output=tmp_path / f"clean.{suffix}")
    same_output(out, want.path)
    assert not (tmp_path / f"out.{suffix}.partial").exists()
    for name in want.mean:  # chunks written before the kill are read back in order
        np.testing.assert_array_equal(summary.mean[name], want.mean[name])
        np.testing.assert_array_equal(summary.sd(name), want.sd(name))
    for name in want.categories:
        np.testing.assert_array_equal(summary.categories[name], want.categories[name])
    # The percentiles count the chunks read back too: without them, the 5th centile of
    # the last day would read about 59.9 kg.
    np.testing.assert_array_equal(summary.percentile("Body_Weight", [5, 50, 95]),
                                  want.percentile("Body_Weight", [5, 50, 95]))
    assert summary.percentile("Body_Weight", 5)[-1].round(2) == 56.76


@pytest.mark.parametrize("suffix", ["csv", "parquet"])
def test_run_killed_while_writing_a_chunk_resumes_to_the_same_file(table, tmp_path, suffix):
    out = tmp_path / f"out.{suffix}"
    argv = ["population", str(table), "--days", str(DAYS), "--chunk-size", "2", "--workers",
            "2", f"--{suffix}", str(out), "--no-progress"]
    env = {**os.environ, _base.KILL_WRITING_HOOK: "2"}
    code = "import sys; from qel.cli import main; main(sys.argv[1:])"
    proc = subprocess.run([sys.executable, "-c", code, *argv], env=env, capture_output=True)
    assert proc.returncode == -9, proc.stderr.decode()
    partial = tmp_path / f"out.{suffix}.partial"
    manifest = json.loads((partial / "manifest.json").read_text())
    # Killed half way through the third chunk's part, after the end of the second.
    assert manifest["done"] == [0, 1]
    assert (partial / f"data.{suffix}").stat().st_size > manifest["ends"][-1][0]
    assert main([*argv, "--resume"]) == 0
    assert not partial.exists()
    same_output(out, clean(table, tmp_path / f"clean.{suffix}"))


def test_interrupted_run_says_how_to_resume_and_a_new_run_starts_over(
        table, tmp_path, monkeypatch, caplog):
    out = tmp_path / "out.parquet"
    run_chunk = _chunks._run_chunk

    def interrupt(job):
        if job.number == 2:
            raise KeyboardInterrupt
        return run_chunk(job)

    monkeypatch.setattr(_chunks, "_run_chunk", interrupt)
    with pytest.raises(KeyboardInterrupt, match=re.escape(
            f"stopped after 2 of 4 chunks; the partial output is kept in {out}.partial: run "
            "again with resume=True to continue")):
        clean(table, out)
    with pytest.raises(ValueError, match="cannot resume .*: days was 20.0 in the interrupted "
                       "run and is 21.0 now"):
        population(table, days=DAYS + 1, chunk_size=2, workers=1, output=out, resume=True)
    monkeypatch.undo()
    clean(table, out)
    assert "held an interrupted run; starting over" in caplog.text
    same_output(out, clean(table, tmp_path / "clean.parquet"))


def test_full_disk_keeps_the_partial_output_resumable(table, tmp_path, monkeypatch):
    out = tmp_path / "out.csv"
    put = _base.Stream._put

    def full(self, index, part, first):
        if index == 3:
            raise OSError(errno.ENOSPC, os.strerror(errno.ENOSPC), str(self.partial))
        put(self, index, part, first)

    monkeypatch.setattr(_base.Stream, "_put", full)
    with pytest.raises(_runner.RunError, match=re.escape(
            f"cannot write {out}: the disk is full. The 3 chunks written so far are kept in "
            f"{out}.partial; make room and run again with resume=True to continue")):
        clean(table, out)
    monkeypatch.undo()
    population(table, days=DAYS, chunk_size=2, workers=1, output=out, resume=True)
    same_output(out, clean(table, tmp_path / "clean.csv"))


def test_failed_zarr_run_leaves_no_store(table, tmp_path, monkeypatch):
    pytest.importorskip("zarr")
    monkeypatch.setattr(_chunks, "_run_chunk", lambda job: 1 / 0)
    with pytest.raises(_runner.RunError, match="ZeroDivisionError"):
        clean(table, tmp_path / "out.zarr")
    assert sorted(p.name for p in tmp_path.iterdir()) == ["adults.csv"]


BAD = [  # (column, value, reason)
    ("weight", "heavy", "column weight must hold numbers, got 'heavy'"),
    ("height", 180, "height must be in metres, above 0 and at most 3 (not centimetres), got 180.0"),
    ("sex", "M", 'sex must be "male", "female" or a code from 0 (male) to 1 (female), got \'M\''),
    ("age", -3, "age must be an age of at least 0 years, got -3.0"),
]


def test_skip_invalid_leaves_out_bad_rows_and_lists_them(adults, tmp_path, capsys):
    rows = pd.concat([adults.iloc[:2], adults.iloc[:4], adults.iloc[2:]], ignore_index=True)
    rows = rows.astype(object)
    bad = [2, 3, 4, 5]  # table positions of the broken copies
    for i, (column, value, _) in zip(bad, BAD):
        rows.loc[i, column] = value
        rows.loc[i, "id"] = f"bad-{column}"
    path = tmp_path / "mixed.csv"
    rows.to_csv(path, index=False)
    out = tmp_path / "out.parquet"
    assert main(["population", str(path), "--days", "10", "--chunk-size", "3", "--workers", "1",
                 "--parquet", str(out), "--skip-invalid", "--no-progress"]) == 0
    printed = capsys.readouterr()
    assert f"left out 4 rows that failed their checks; see {out}.rejected.csv" in printed.err
    assert f"Adult model: {N} individuals (4 rows left out, listed in {out}.rejected.csv)" \
        in printed.out
    with open(f"{out}.rejected.csv", newline="") as f:
        rejected = list(csv.reader(f))
    assert rejected[0] == ["row", "id", "reason"]
    assert rejected[1:] == [
        [str(i + 2), f"bad-{column}", reason]
        for i, (column, _, reason) in zip(bad, BAD)]
    got = pd.read_parquet(out)
    want = population(adults, days=10, workers=1, progress=False).to_frame()
    want["id"] = want["id"].astype(str)
    assert sorted(set(got.Individual)) == [0, 1, 6, 7, 8, 9, 10]
    pd.testing.assert_frame_equal(got.drop(columns="Individual"),
                                  want.drop(columns="Individual"), check_exact=True)


@pytest.mark.parametrize(("column", "value", "message"), [
    ("height", 175, "row 4 (id p2): height must be in metres, above 0 and at most 3 (not "
     "centimetres), got 175.0"),
    ("weight", "x", "row 4 (id p2): column weight must hold numbers, got 'x'"),
], ids=["check", "text"])
def test_rows_are_named_as_a_spreadsheet_shows_them(adults, tmp_path, column, value, message):
    rows = adults.astype(object)
    rows.loc[2, column] = value
    path = tmp_path / "adults.csv"
    rows.to_csv(path, index=False)
    with pytest.raises(ValueError, match=re.escape(f"{path} {message}")):
        population(path, days=5)


@pytest.mark.parametrize(("model", "drop", "cli", "message"), [
    ("adult", "sex", True, "{path} has no column sex and no --sex was given; an adult "
     "population needs weight, height, age and sex"),
    ("adult", "sex", False, "{path} has no column sex and no sex= argument was given; an adult "
     "population needs weight, height, age and sex"),
    ("child", "fat_free_mass", True, "{path} has no column fat_free_mass and no "
     "--fat-free-mass was given; a child population needs age, sex, and weight or "
     "fat_free_mass and fat_mass"),
    ("child", ["fat_free_mass", "fat_mass"], False, "{path} has no column weight and no "
     "weight= argument was given; a child population needs age, sex, and weight or "
     "fat_free_mass and fat_mass"),
], ids=["cli", "python", "child", "child-body"])
def test_missing_column_in_the_users_words(tmp_path, capsys, model, drop, cli, message):
    columns = {"adult": {"weight": [80], "height": [1.8], "age": [40], "sex": ["male"]},
               "child": {"age": [8], "sex": ["male"], "fat_free_mass": [20], "fat_mass": [4]}}
    path = tmp_path / "people.csv"
    pd.DataFrame(columns[model]).drop(columns=drop).to_csv(path, index=False)
    message = message.format(path=path)
    if not cli:
        with pytest.raises(ValueError, match=re.escape(message)):
            population(path, model)
        return
    with pytest.raises(SystemExit):
        main(["population", str(path), "--model", model])
    assert capsys.readouterr().err == f"qel population: error: {message}\n"


@pytest.mark.parametrize(("name", "make", "message"), [
    ("missing/out.csv", None, "the directory {dir}/missing does not exist"),
    ("out.csv", "dir", "it exists and is not a file; remove it or choose another name"),
    ("out.zarr", "dir", "it exists and is not a Zarr store written by qel"),
    ("out.parquet", "partial", "{path}.partial exists and is not a partial output of qel"),
], ids=["directory", "not-a-file", "not-our-store", "not-our-partial"])
def test_unwritable_output_fails_before_any_chunk(table, tmp_path, monkeypatch, name, make,
                                                  message):
    monkeypatch.setattr(_chunks, "_run_chunk", lambda job: pytest.fail("a chunk ran"))
    path = tmp_path / name
    if make == "dir":
        (path / "x").mkdir(parents=True)
    elif make == "partial":
        (tmp_path / f"{name}.partial").mkdir()
    with pytest.raises(ValueError, match=re.escape(
            f"cannot write {path}: " + message.format(dir=tmp_path, path=path))):
        population(table, output=path, workers=1)


def as_owner_without_root(path, mode, *args, **kwargs):
    """What access(2) answers the owner of `path` who is not root: its owner bits."""
    try:
        bits = os.stat(path).st_mode >> 6 & 0o7
    except OSError:
        return False
    return mode & ~bits == 0


def test_output_without_permission_fails_before_any_chunk(table, tmp_path, monkeypatch):
    monkeypatch.setattr(_chunks, "_run_chunk", lambda job: pytest.fail("a chunk ran"))
    locked = tmp_path / "locked"
    locked.mkdir(mode=0o500)
    if os.geteuid() == 0:
        # Root may write anywhere, and CI runs as root: the check is asked as the owner
        # of the directory without root's privilege would be answered.
        monkeypatch.setattr(os, "access", as_owner_without_root)
    path = locked / "out.csv"
    with pytest.raises(ValueError, match=re.escape(
            f"cannot write {path}: no permission to write in the directory {locked}")):
        population(table, output=path, workers=1)


def test_zarr_holds_the_parquet_values_lazily_in_run_chunks(table, tmp_path, monkeypatch):
    xr = pytest.importorskip("xarray")
    pytest.importorskip("zarr")
    kwargs = dict(series=["Body_Weight", "BMI_Category"], keep_days=5)
    want = clean(table, tmp_path / "out.parquet", **kwargs)
    # The workers write their chunks into the store themselves, side by side.
    accept = _base.Sink.accept

    def written_by_workers(self, index, part, time, pieces=None):
        assert part is not None, "not parallel"
        accept(self, index, part, time, pieces)

    monkeypatch.setattr(_base.Sink, "accept", written_by_workers)
    population(table, days=DAYS, chunk_size=2, workers=2, output=tmp_path / "out.zarr",
               progress=False, **kwargs)
    frame = pd.read_parquet(want)
    pd.testing.assert_frame_equal(zarr_frame(tmp_path / "out.zarr")[frame.columns], frame,
                                  check_exact=True)
    ds = xr.open_zarr(tmp_path / "out.zarr")
    weight = ds["Body_Weight"]
    assert weight.chunks == ((2, 2, 2, 1), (5,)) and weight.attrs["units"] == "kg"
    assert list(ds["time"].values) == [0, 5, 10, 15, 20]


def test_zarr_chunks_a_worker_cannot_reach_are_written_by_the_main_process(table, tmp_path,
                                                                          monkeypatch):
    pytest.importorskip("zarr")
    want = clean(table, tmp_path / "want.zarr")
    monkeypatch.setattr(_zarr.ZarrWriter, "reachable", lambda self: False)  # a worker elsewhere
    same_output(clean(table, tmp_path / "out.zarr"), want)
