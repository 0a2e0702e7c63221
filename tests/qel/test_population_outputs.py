"""Population outputs through the sinks package: every format records the run that made
it, a run repeated from that record makes the same file, chunks in flight stay within
their bytes, the command line enters through `qel.population`, and the percentiles
counted are those shown and those asked for."""

import inspect
import json
import re
import threading

import numpy as np
import pytest
from outputs import adults_frame, zarr_frame

import qel
from qel.cli import main
from qel.cli import population as cli_population
from qel._population import chunks as _chunks
from qel._population import runner, settings, sinks
from qel._population import table as population_table
from qel.series import UNITS, series_of

pd = pytest.importorskip("pandas")

N = 7
DAYS = 12
FORMATS = ["csv", "parquet", "zarr"]


@pytest.fixture(scope="module")
def adults():
    return adults_frame(N, 13)


@pytest.fixture
def table(adults, tmp_path):
    path = tmp_path / "adults.csv"
    adults.to_csv(path, index=False)
    return path


def same(a, b):
    if a.suffix == ".zarr":
        xr = pytest.importorskip("xarray")
        xr.testing.assert_identical(xr.open_zarr(a).load(), xr.open_zarr(b).load())
        assert json.loads((a / ".zattrs").read_text()) == json.loads((b / ".zattrs").read_text())
    else:
        assert a.read_bytes() == b.read_bytes()
        if a.suffix == ".csv":
            assert settings.sidecar(a).read_text() == settings.sidecar(b).read_text()


@pytest.mark.parametrize("suffix", FORMATS)
def test_a_run_repeated_from_its_record_makes_the_same_output(table, tmp_path, suffix):
    if suffix == "zarr":
        pytest.importorskip("zarr")
    first = tmp_path / f"first.{suffix}"
    qel.population(table, days=DAYS, chunk_size=3, output=first, progress=False,
                   intake_change={0: 0, 6: -300}, keep_days=[0, 6, 12],
                   series=["Body_Weight", "BMI_Category"],
                   scenarios={"baseline": {}, "walk": {"activity_change": 0.2}})
    run = qel.read_run(first)
    assert (run.version, run.model, run.source, run.rows) == (
        settings.version(), "adult", str(table), N)
    assert run.settings["intake_change"] == {0.0: 0.0, 6.0: -300.0}
    assert run.settings["scenarios"] == {"baseline": {}, "walk": {"activity_change": 0.2}}
    again = tmp_path / f"again.{suffix}"
    qel.population(run.source, output=again, progress=False, **run.settings)
    same(again, first)


@pytest.mark.parametrize("suffix", FORMATS)
def test_every_output_gives_the_units_of_its_columns(table, tmp_path, suffix):
    if suffix == "zarr":
        pytest.importorskip("zarr")
    out = tmp_path / f"out.{suffix}"
    qel.population(table, days=DAYS, output=out, progress=False)
    series = [s for s in series_of("adult") if s in UNITS]
    if suffix == "parquet":
        pq = pytest.importorskip("pyarrow.parquet")
        schema = pq.read_schema(out)
        units = {f.name: f.metadata[b"units"].decode() for f in schema if f.metadata
                 and b"units" in f.metadata}
    elif suffix == "zarr":
        xr = pytest.importorskip("xarray")
        ds = xr.open_zarr(out, decode_timedelta=False)
        units = {name: ds[name].attrs["units"] for name in [*ds.data_vars, "time"]
                 if "units" in ds[name].attrs}
        units["Time"] = units.pop("time")
    else:
        record = json.loads(settings.sidecar(out).read_text())
        units = {name: attrs["units"] for name, attrs in record["columns"].items()
                 if "units" in attrs}
        assert record["qel"]["model"] == "adult"
    assert units == {name: UNITS[name] for name in ["Time", *series]}


def output_units(out):
    """The units an output file states for its columns, by column."""
    if out.suffix == ".parquet":
        pq = pytest.importorskip("pyarrow.parquet")
        return {f.name: f.metadata[b"units"].decode() for f in pq.read_schema(out)
                if f.metadata and b"units" in f.metadata}
    if out.suffix == ".zarr":
        xr = pytest.importorskip("xarray")
        ds = xr.open_zarr(out, decode_timedelta=False)
        units = {name: ds[name].attrs["units"] for name in [*ds.data_vars, "time"]
                 if "units" in ds[name].attrs}
        units["Time"] = units.pop("time")
        return units
    record = json.loads(settings.sidecar(out).read_text())
    return {name: attrs["units"] for name, attrs in record["columns"].items()
            if "units" in attrs}


@pytest.mark.parametrize("suffix", FORMATS)
def test_a_childrens_output_states_the_units_its_values_are_in(tmp_path, suffix):
    if suffix == "zarr":
        pytest.importorskip("zarr")
    out = tmp_path / f"out.{suffix}"
    kids = {"id": ["a", "b"], "age": [7.0, 12.0], "sex": ["female", "male"],
            "weight": [23.0, 40.0], "height": [1.22, 1.50]}
    qel.population(kids, "child", days=DAYS, intake="maintenance", output=out,
                   keep_days="last", progress=False)
    assert output_units(out) == {
        "Time": "days", "Age": "years", "Fat_Free_Mass": "kg", "Fat_Mass": "kg",
        "Body_Weight": "kg", "Energy_Intake": "kcal/day", "Height": "m",
        "Body_Mass_Index": "kg/m²", "BMI_Centile": "%"}
    # The values are in those units: heights in metres, a BMI in kg/m².
    frame = (pd.read_csv(out) if suffix == "csv" else pd.read_parquet(out)
             if suffix == "parquet" else zarr_frame(out))
    last = frame[frame.Time == DAYS]
    np.testing.assert_allclose(last.Height, [1.22, 1.50], atol=0.01)
    np.testing.assert_allclose(last.Body_Mass_Index, last.Body_Weight / last.Height**2)


@pytest.mark.parametrize(("name", "content", "message"), [
    ("plain.parquet", "parquet", "holds no record of a qel population run"),
    ("plain.csv", None, "cannot read {path}: No such file or directory"),
    ("out.txt", "", "path must be a .csv, .parquet or .zarr output, got"),
], ids=["parquet-of-another", "csv-without-record", "suffix"])
def test_read_run_says_when_there_is_no_record(tmp_path, name, content, message):
    path = tmp_path / name
    if content == "parquet":
        pd.DataFrame({"x": [1.0]}).to_parquet(path)
    elif content is not None:
        path.write_text(content)
    with pytest.raises(ValueError, match=re.escape(message.format(path=path))):
        qel.read_run(path)


@pytest.mark.parametrize("value", [
    None, True, "Linear", 3.5, {0: 0, 30: -250.0}, qel.Logistic(2700, 1, 1400, 0.3, 1, 1),
    np.array([[1.0], [2.5]]), ["male", "female"]], ids=str)
def test_settings_read_back_as_they_were_given(value):
    back = settings.from_json(json.loads(json.dumps(settings.to_json(value))))
    if isinstance(value, np.ndarray):
        np.testing.assert_array_equal(back, value)
    else:
        assert back == value


def test_outputs_are_chosen_by_suffix():
    assert [type(sinks.sink(f"x{s}")).__name__ for s in (".csv", ".PARQUET", ".pq", ".zarr")] \
        == ["CsvSink", "ParquetSink", "ParquetSink", "ZarrSink"]
    with pytest.raises(ValueError, match=re.escape(
            "output must end in .csv, .parquet or .zarr, got 'x.json'")):
        sinks.sink("x.json")


@pytest.mark.parametrize("budget", [1, 2], ids=["one-chunk", "two-chunks"])
def test_chunks_in_flight_stay_within_their_bytes(table, monkeypatch, budget):
    running, most = [0], [0]
    lock = threading.Lock()
    run_chunk = _chunks._run_chunk

    def counted(job):
        with lock:
            running[0] += 1
            most[0] = max(most[0], running[0])
        try:
            return run_chunk(job)
        finally:
            with lock:
                running[0] -= 1

    monkeypatch.setattr(_chunks, "_run_chunk", counted)
    chunk_bytes = _chunks.Chunks(population_table.prepare_population(
        table, "adult", {"days": DAYS}).run, 1, _chunks.Work(qel.Selection("adult"))).bytes(0)
    monkeypatch.setattr(_chunks, "FLIGHT_BYTES", budget * chunk_bytes)
    r = qel.population(table, days=DAYS, chunk_size=1, workers=6, progress=False)
    assert r.n_individuals == N and 1 <= most[0] <= budget


def test_the_command_line_enters_through_qel_population(table, tmp_path, monkeypatch, capsys):
    assert "_cli" not in inspect.signature(runner.run).parameters
    calls = []

    def spy(*args, **kwargs):
        calls.append(kwargs)
        return qel.population(*args, **kwargs)

    monkeypatch.setattr(cli_population, "population", spy)
    out = tmp_path / "out.parquet"
    argv = ["population", str(table), "--days", str(DAYS), "--chunk-size", "2", "--workers",
            "2", "--percentiles", "Fat_Mass", "--parquet", str(out), "--no-progress"]
    assert main(argv) == 0
    assert calls[0] == {"series": None, "keep_days": "all", "percentiles": ["Fat_Mass"],
                        "output": str(out), "keep": False, "chunk_size": 2, "workers": 2,
                        "executor": "threads", "scheduler": None, "progress": False,
                        "resume": False, "skip_invalid": False, "days": float(DAYS), "dt": 1.0,
                        "interpolation": "Linear"}
    capsys.readouterr()
    # Notes and messages of the library in the command line's words.
    (tmp_path / "out.parquet.partial").mkdir()
    (tmp_path / "out.parquet.partial" / "manifest.json").write_text(
        json.dumps({"mark": sinks.base.MARK}))
    assert main(argv) == 0
    assert (f"{out}.partial held an interrupted run; starting over (pass --resume to continue "
            "such a run instead)") in capsys.readouterr().err


def test_percentiles_counted_are_those_shown_and_those_asked_for(table):
    s = qel.population(table, days=DAYS, keep=False, progress=False)
    assert s.counted() == ["Body_Weight"]
    s = qel.population(table, days=DAYS, keep=False, progress=False,
                       percentiles=["Fat_Mass", "Energy_Intake"])
    assert s.counted() == ["Fat_Mass", "Body_Weight", "Energy_Intake"]
    s = qel.population(table, days=DAYS, keep=False, progress=False, percentiles="all")
    assert s.counted() == list(s.mean)
    s = qel.population(table, days=DAYS, keep=False, progress=False, series=["Fat_Mass", "Age"])
    assert s.counted() == ["Age", "Fat_Mass"]  # all shown when Body_Weight is not kept
    with pytest.raises(ValueError, match=re.escape(
            "percentiles must name kept numeric series (Age, Fat_Mass) or be 'all', got "
            "'BMI_Category'")):
        qel.population(table, days=DAYS, series=["Fat_Mass", "Age"], percentiles="BMI_Category")
