import importlib.util
import multiprocessing.process
import re
import threading

import numpy as np
import pytest

import qel
from qel import population
from qel._population import chunks as _chunks
from qel._population import runner as _runner
from qel._population.sinks import base as _base

from outputs import adults_frame, zarr_frame

ZARR = all(importlib.util.find_spec(name) for name in ("xarray", "zarr"))

pd = pytest.importorskip("pandas")

N = 7


@pytest.fixture(scope="module")
def adults():
    return adults_frame(N, 7, intake_change=True)


@pytest.fixture(scope="module")
def one_call(adults):
    """Everybody in one kernel call, with the same shared arguments as the runs below."""
    return qel.adult(weight=adults.weight, height=adults.height, age=adults.age,
                     sex=list(adults.sex), intake_change=adults.intake_change.to_numpy()[:, None],
                     days=40, pal=1.6)


def assert_frames_equal(a, b):
    pd.testing.assert_frame_equal(a.reset_index(drop=True), b.reset_index(drop=True),
                                  check_exact=True, check_categorical=False)


@pytest.mark.parametrize(("chunk_size", "workers"), [(None, 1), (3, 1), (2, 2)], ids=str)
def test_chunked_runs_equal_one_call(adults, one_call, chunk_size, workers):
    r = population(adults, days=40, pal=1.6, chunk_size=chunk_size, workers=workers,
                   progress=False)
    for key in one_call.series:
        np.testing.assert_array_equal(r[key], one_call[key], err_msg=key)
    np.testing.assert_array_equal(r.individuals, np.arange(N))
    assert list(r.ids) == list(adults.id)


@pytest.mark.parametrize("suffix", ["csv", "parquet"])
def test_files_hold_the_kept_series_and_days(adults, one_call, tmp_path, suffix):
    path = tmp_path / f"adults.{suffix}"
    getattr(adults, f"to_{suffix}")(path, index=False)
    out = tmp_path / f"out.{suffix}"
    summary = population(path, days=40, pal=1.6, chunk_size=3, workers=1, output=out,
                         series=["Body_Weight", "BMI_Category"], keep_days=10, progress=False)
    got = getattr(pd, f"read_{suffix}")(out)
    got["BMI_Category"] = pd.Categorical(got["BMI_Category"], categories=qel.series.CATEGORIES)
    want = one_call.select(["Body_Weight", "BMI_Category"], 10)
    want.ids = adults.id.to_numpy()
    assert_frames_equal(got, want.to_frame())
    assert summary.path == out and not (tmp_path / f"out.{suffix}.partial").exists()
    np.testing.assert_allclose(summary.mean["Body_Weight"], want.body_weight.mean(axis=0),
                               rtol=1e-13)
    np.testing.assert_allclose(summary.sd("Body_Weight"), want.body_weight.std(axis=0, ddof=1),
                               rtol=1e-10)


def test_dask_cluster_gives_the_same_file(adults, tmp_path, monkeypatch):
    distributed = pytest.importorskip("distributed")
    local = tmp_path / "local.parquet"
    monkeypatch.setattr(_runner, "EXACT_BYTES", 0)  # percentiles counted in bins
    here = population(adults, days=40, chunk_size=2, workers=1, output=local, progress=False,
                      percentiles="all")
    # The worker that takes chunk 1 first is killed; the scheduler runs it again.
    monkeypatch.setenv(_chunks.KILL_HOOK, f"1:{tmp_path / 'killed'}")
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                                  dashboard_address=None) as cluster:
        with distributed.Client(cluster) as client:
            there = population(adults, days=40, chunk_size=2, client=client,
                               output=tmp_path / "client.parquet", progress=False,
                               percentiles="all")
            # The workers' bins, counted here, give the same percentiles to the bit.
            assert not there.exact
            for name in here.mean:
                np.testing.assert_array_equal(there.percentile(name, [5, 50, 95]),
                                              here.percentile(name, [5, 50, 95]))
                np.testing.assert_array_equal(there.sd(name), here.sd(name))
            if ZARR:  # written by the workers, not here
                accept = _base.Sink.accept

                def written_by_workers(self, index, part, time, pieces=None):
                    assert part is not None, "not written by the workers"
                    accept(self, index, part, time, pieces)

                monkeypatch.setattr(_base.Sink, "accept", written_by_workers)
                population(adults, days=40, chunk_size=2, client=client,
                           output=tmp_path / "client.zarr", progress=False)
        population(adults, days=40, chunk_size=3, scheduler=cluster.scheduler_address,
                   output=tmp_path / "address.parquet", progress=False)
    assert (tmp_path / "killed").exists()
    want = pd.read_parquet(local)
    for name in ("client", "address"):
        assert_frames_equal(pd.read_parquet(tmp_path / f"{name}.parquet"), want)
    if ZARR:
        assert_frames_equal(zarr_frame(tmp_path / "client.zarr")[want.columns], want)


@pytest.mark.parametrize("intake", [None, "reference", np.linspace(1500, 2600, 31)],
                         ids=["baseline", "reference", "daily"])
@pytest.mark.filterwarnings("ignore::qel.YoungChildWarning")
def test_child_chunks_led_by_other_ages_equal_one_call(intake):
    # Different start ages: a chunk's first child differs from the population's first.
    kids = {"age": [3.3, 7.9, 12.1, 15.7, 9.2], "sex": [0, 1, 1, 0, 1],
            "fat_free_mass": [12.0, 19.0, 33.0, 50.0, 23.0], "fat_mass": [2.6, 3.7, 9.0, 7.4, 5.0]}
    one = qel.child(**kids, days=30, intake=intake)
    r = population(kids, "child", days=30, intake=intake, chunk_size=2, workers=1,
                   progress=False)
    for key in one.series:
        np.testing.assert_array_equal(r[key], one[key], err_msg=key)



@pytest.mark.parametrize("executor", ["threads", "processes"])
def test_one_worker_runs_every_chunk_in_the_calling_thread(adults, one_call, executor,
                                                            monkeypatch):
    # workers=1 is for machines (or schedulers) that allow one thread: no pool at all,
    # of threads or of processes.
    started = []
    for kind in (threading.Thread, multiprocessing.process.BaseProcess):
        def record(self, start=kind.start):
            started.append(self.name)
            start(self)

        monkeypatch.setattr(kind, "start", record)
    r = population(adults, days=40, pal=1.6, chunk_size=2, workers=1, executor=executor,
                   progress=False)
    monkeypatch.undo()
    assert started == []
    np.testing.assert_array_equal(r["Body_Weight"], one_call["Body_Weight"])

def test_progress_bar_counts_people(adults, capsys):
    population(adults, days=5, chunk_size=3, workers=1, progress=True)
    assert f"{N}/{N}" in capsys.readouterr().err


@pytest.mark.parametrize(("table", "kwargs", "message"), [
    ({"weight": [80], "height": [1.8], "age": [40], "sex": ["male"], "wieght": [1]}, {},
     "unknown column 'wieght' for the adult model; a population table may hold id, weight,"),
    ({"weight": [80], "height": [1.8], "age": [40], "sex": ["male"]}, {"weight": 70},
     "weight is given both as a column and as an argument; give it once"),
    ({"weight": ["80", "x"], "height": [1.8, 1.7], "age": [40, 41], "sex": ["male", "male"]}, {},
     "column weight must hold numbers, got 'x' for individual 1"),
    ({"weight": [80], "height": [1.8], "age": [40], "sex": ["male"]}, {"keep_days": [400]},
     "keep_days asks for day 400, which is not a time point of this run"),
    ({"weight": [80], "height": [1.8], "age": [40], "sex": ["male"]}, {"chunk_size": 0},
     "chunk_size must be a whole number of at least 1, got 0"),
], ids=["unknown", "twice", "text", "day", "chunk"])
def test_population_errors(table, kwargs, message):
    with pytest.raises(ValueError, match=re.escape(message)):
        population({k: np.array(v, dtype=object) for k, v in table.items()}, **kwargs)



@pytest.mark.parametrize("model", ["adult", "child"])
def test_a_single_value_in_a_dict_holds_for_every_row(model):
    # As a shared argument does: {"sex": "female"} is every row's sex.
    if model == "adult":
        lists = {"weight": [80.0, 95.0, 70.0], "height": [1.75] * 3, "age": [40.0] * 3,
                 "sex": ["female"] * 3, "id": ["a", "b", "c"]}
        single = {**lists, "height": 1.75, "age": 40, "sex": "female"}
        options = {}
    else:
        lists = {"age": [9.0, 9.0, 11.5], "sex": ["male"] * 3, "weight": [30.0] * 3,
                 "height": [1.33, 1.38, 1.45], "intake_change": [150.0] * 3}
        single = {**lists, "age": [9, 9, 11.5], "sex": "male", "weight": 30,
                  "intake_change": np.float64(150)}
        options = {"intake": "maintenance"}
    want = population(lists, model, days=30, progress=False, **options)
    got = population(single, model, days=30, progress=False, **options)
    for name in want.series:
        np.testing.assert_array_equal(got[name], want[name], err_msg=name)
    if model == "adult":
        assert list(got.ids) == ["a", "b", "c"]


@pytest.mark.parametrize(("table", "message"), [
    ({"weight": 80, "height": 1.8, "age": 40, "sex": "male"},
     "column weight must be a list of values, one per individual, got 80; a dict of single "
     "values gives no number of individuals"),
    ({"id": "p1", "weight": [80, 90], "height": 1.8, "age": 40, "sex": "male"},
     "column id must be a list of values, one per individual, got 'p1'; ids tell the "
     "individuals apart"),
    ({"weight": [80, 90], "height": [1.8, 1.7, 1.6], "age": 40, "sex": "male"},
     "column height has 3 values but column weight has 2; every column holds one per "
     "individual"),
    ({"weight": [[80, 90], [70, 60]], "height": 1.8, "age": 40, "sex": "male"},
     "column weight must hold one value per individual, got an array of shape (2, 2)"),
], ids=["all single", "single id", "lengths", "2-d"])
def test_dict_columns_that_give_no_rows_are_named(table, message):
    with pytest.raises(ValueError, match="^" + re.escape(message) + "$"):
        population(table, progress=False)

def test_failed_run_leaves_no_file(tmp_path):
    out = tmp_path / "out.csv"
    with pytest.raises(ValueError, match="height must be in metres"):
        population({"weight": [80.0], "height": [180.0], "age": [40.0], "sex": [0.0]}, output=out)
    assert list(tmp_path.iterdir()) == []
