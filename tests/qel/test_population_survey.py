"""Survey weights, subgroups and cases, held against plain NumPy on the written
per-individual output: weighted means and SD, people represented per BMI category,
weighted percentiles, each group's statistics, and the cases and person-years of a
comparison; the same to the bit whatever the chunks, threads and processes."""

import csv
import re

import numpy as np
import pytest

import qel
from qel._population import runner as _runner
from qel._quantiles import ERROR
from qel.series import CATEGORIES

from outputs import adults_frame

pd = pytest.importorskip("pandas")
pytest.importorskip("pyarrow")

N, DAYS, KEEP = 23, 730, 73
BINS = {"age": [18, 40, 65, 120]}


def survey(integer=True):
    """Adults with survey weights and a region; region "south" only in the last five rows,
    so that it is empty in every chunk but the last, and one adult alone in "east"."""
    table = adults_frame(N, 5, intake_change=True)
    rng = np.random.default_rng(6)
    weights = rng.integers(200, 9000, N) if integer else rng.uniform(200, 9000, N)
    table["survey_weight"] = weights.astype(float)
    table["region"] = ["north"] * (N - 6) + ["east"] + ["south"] * 5
    return table


@pytest.fixture(scope="module")
def table():
    return survey()


def written(path, n=N):
    """The written output as arrays of individuals by time points."""
    frame = pd.read_parquet(path)
    t = len(frame) // n
    return {"time": frame.Time.to_numpy()[:t],
            "Body_Weight": frame.Body_Weight.to_numpy().reshape(n, t),
            "BMI_Category": frame.BMI_Category.astype(str).to_numpy().reshape(n, t)}


def weighted_sd(x, w):
    m = np.average(x, axis=0, weights=w)
    return np.sqrt((w[:, None] * (x - m) ** 2).sum(axis=0) / (w.sum() - 1))


def check_against_numpy(s, out, w, binned):
    """Every statistic of Summary `s` against NumPy on the written rows with weights `w`."""
    x = out["Body_Weight"]
    assert s.count == len(w)
    assert s.represented == w.sum()
    np.testing.assert_allclose(s.mean["Body_Weight"], np.average(x, axis=0, weights=w),
                               rtol=1e-9, atol=0)
    np.testing.assert_allclose(s.sd("Body_Weight"), weighted_sd(x, w), rtol=1e-9, atol=0)
    np.testing.assert_array_equal(s.min["Body_Weight"], x.min(axis=0))
    np.testing.assert_array_equal(s.max["Body_Weight"], x.max(axis=0))
    for label in CATEGORIES:
        # Integer weights: the people represented are exact.
        np.testing.assert_array_equal(s.categories[label],
                                      (w[:, None] * (out["BMI_Category"] == label)).sum(axis=0),
                                      err_msg=label)
    q = [0, 5, 25, 50, 75, 95, 100]
    want = np.percentile(x, q, axis=0, weights=w, method="inverted_cdf")
    got = s.percentile("Body_Weight", q)
    if binned:
        assert np.abs(got - want).max() <= ERROR
    else:
        np.testing.assert_array_equal(got, want)


@pytest.mark.parametrize("binned", [False, True], ids=["exact", "binned"])
def test_weighted_statistics_and_groups_are_numpys_on_the_written_rows(table, tmp_path,
                                                                        monkeypatch, binned):
    if binned:
        monkeypatch.setattr(_runner, "EXACT_BYTES", 0)  # percentiles counted in bins
    out = tmp_path / "out.parquet"
    s = qel.population(table, days=DAYS, keep_days=KEEP, output=out, chunk_size=4, workers=2,
                       progress=False, series=["Body_Weight", "BMI_Category"],
                       weights="survey_weight", by=["region", "sex", "age"], bins=BINS)
    rows = written(out)
    w = table.survey_weight.to_numpy()
    check_against_numpy(s, rows, w, binned)
    assert s.by == ("region", "sex", "age")
    # The run's record makes the same run again.
    settings = qel.read_run(out).settings
    assert settings["weights"] == "survey_weight" and settings["by"] == ["region", "sex", "age"]
    assert list(settings["bins"]) == ["age"]
    np.testing.assert_array_equal(settings["bins"]["age"], BINS["age"])
    age = pd.cut(table.age, BINS["age"], right=False, labels=["18-40", "40-65", "65-120"])
    keys = list(zip(table.region, table.sex, age.astype(str)))
    assert sorted(s.groups) == sorted(set(keys)) and list(s.groups) == sorted(s.groups)
    for key, group in s.groups.items():
        mine = np.array([k == key for k in keys])
        check_against_numpy(group, {k: v[mine] for k, v in rows.items() if k != "time"},
                            w[mine], binned)
    # The lone adult of the east is its group's every percentile.
    (east,) = [g for k, g in s.groups.items() if k[0] == "east"]
    np.testing.assert_array_equal(east.percentile("Body_Weight", 50), east.mean["Body_Weight"])


def test_groups_in_tables_frames_and_datasets(table):
    s = qel.population(table, days=DAYS, keep_days=365, keep=False, progress=False,
                       weights="survey_weight", by="region")
    text = str(s)
    assert f"representing {table.survey_weight.sum():,.0f} people (weighted statistics)" in text
    assert "By region on day 730" in text
    lines = text.splitlines()
    south = next(line for line in lines if line.startswith("south"))
    assert south.split()[1] == "5"  # individuals
    assert south.split()[2] == f"{table.survey_weight[-5:].sum():.0f}"  # people represented
    frame = s.to_frame()
    assert list(frame.columns[:3]) == ["region", "day", "statistic"]
    assert set(frame.region) == {"all", "east", "north", "south"}
    south_mean = frame[(frame.region == "south") & (frame.statistic == "mean")].Body_Weight
    np.testing.assert_array_equal(south_mean, s.groups[("south",)].mean["Body_Weight"])
    counts = frame[(frame.region == "all") & (frame.statistic == "count")].Obese
    np.testing.assert_array_equal(counts, s.categories["Obese"])
    xr = pytest.importorskip("xarray")
    ds = s.to_xarray()
    assert isinstance(ds, xr.Dataset)
    assert list(ds.group.values) == ["all", "east", "north", "south"]
    assert ds.Body_Weight.dims == ("group", "statistic", "time")
    np.testing.assert_array_equal(ds.represented.values,
                                  [s.represented, *(g.represented for g in s.groups.values())])
    assert ds.BMI_Category.attrs["units"] == "people represented"
    assert len(s.plot().axes[0].get_lines()) == 2 + 3  # median, mean, and each group's mean


def statistics(s):
    """Everything a Summary gives, for comparing runs to the bit."""
    out = {"count": s.count, "represented": s.represented,
           "mean": s.mean["Body_Weight"], "sd": s.sd("Body_Weight"),
           "p": s.percentile("Body_Weight", [5, 50, 95]),
           **{c: v for c, v in s.categories.items()}}
    for key, g in s.groups.items():
        out.update({f"{key} {k}": v for k, v in statistics(g).items()})
    return out


def assert_same(a, b, means_exact=True):
    assert a.keys() == b.keys()
    for k in a:
        if not means_exact and (k.endswith("mean") or k.endswith("sd")):
            np.testing.assert_allclose(a[k], b[k], rtol=1e-12, err_msg=k)
        else:
            np.testing.assert_array_equal(a[k], b[k], err_msg=k)


@pytest.mark.parametrize("integer", [True, False], ids=["integer-weights", "fractional"])
def test_same_to_the_bit_on_threads_processes_and_any_chunks(tmp_path, monkeypatch, integer):
    table = survey(integer)
    monkeypatch.setattr(_runner, "EXACT_BYTES", 0)  # percentiles counted in bins

    def run(**execution):
        return statistics(qel.population(table, days=DAYS, keep_days=KEEP, keep=False,
                                         progress=False, weights="survey_weight",
                                         by=["region", "sex"], **execution))

    one = run(chunk_size=4, workers=1)
    assert_same(one, run(chunk_size=4, workers=3))
    assert_same(one, run(chunk_size=4, workers=2, executor="processes"))
    # Other chunks: counts and percentiles still to the bit, means to rounding.
    for size in (1, 7, 12):  # a single chunk would keep exact values instead
        assert_same(one, run(chunk_size=size, workers=2), means_exact=False)


def test_dask_cluster_gives_the_same_statistics(table, tmp_path, monkeypatch):
    distributed = pytest.importorskip("distributed")
    monkeypatch.setattr(_runner, "EXACT_BYTES", 0)
    options = dict(days=DAYS, keep_days=KEEP, keep=False, progress=False, chunk_size=4,
                   weights="survey_weight", by="region")
    here = qel.population(table, workers=1, **options)
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                                  dashboard_address=None) as cluster:
        with distributed.Client(cluster) as client:
            there = qel.population(table, client=client, **options)
    assert_same(statistics(here), statistics(there))


def test_weights_of_one_count_as_the_unweighted_run(table):
    plain = table.drop(columns=["survey_weight", "region"])
    ones = table.assign(survey_weight=1.0).drop(columns=["region"])
    a = qel.population(plain, days=DAYS, keep_days=KEEP, keep=False, progress=False)
    b = qel.population(ones, days=DAYS, keep_days=KEEP, keep=False, progress=False,
                       weights="survey_weight")
    assert a.unit is None and a.represented == a.count == b.represented == N
    for label in CATEGORIES:
        np.testing.assert_array_equal(a.categories[label], b.categories[label])
    np.testing.assert_allclose(b.mean["Body_Weight"], a.mean["Body_Weight"], rtol=1e-13)
    np.testing.assert_allclose(b.sd("Body_Weight"), a.sd("Body_Weight"), rtol=1e-11)


BAD = [("-3", "got -3"), ("", "got an empty cell"), ("nan", "got a missing value"),
       ("inf", "got inf"), ("many", "got 'many'")]


@pytest.mark.parametrize(("cell", "why"), BAD, ids=["negative", "empty", "nan", "inf", "text"])
def test_a_bad_weight_stops_the_run_naming_its_row(table, tmp_path, cell, why):
    path = tmp_path / "survey.csv"
    bad = table.astype({"survey_weight": object})
    bad.loc[3, "survey_weight"] = cell
    bad.to_csv(path, index=False)
    message = (f"{path} row 5 (id p3): column survey_weight (the weights) must hold finite "
               f"numbers of at least 0, {why}")
    with pytest.raises(ValueError, match=re.escape(message)):
        qel.population(path, days=30, weights="survey_weight", by="region", progress=False)


def test_bad_weights_and_groups_are_rows_left_out_with_their_reason(table, tmp_path):
    path, out = tmp_path / "survey.csv", tmp_path / "out.parquet"
    bad = table.astype({"survey_weight": object, "age": object})
    for row, (cell, _) in zip((1, 4, 7, 9, 12), BAD):
        bad.loc[row, "survey_weight"] = cell
    bad.loc[15, "age"] = 130  # outside the bins
    bad.loc[16, "region"] = ""
    bad.to_csv(path, index=False)
    s = qel.population(path, days=DAYS, keep_days=KEEP, weights="survey_weight",
                       by=["region", "age"], bins=BINS, skip_invalid=True, output=out,
                       progress=False)
    left = [1, 4, 7, 9, 12, 15, 16]
    assert s.rejected == len(left) and s.count == N - len(left)
    with open(f"{out}.rejected.csv", newline="") as f:
        rejected = list(csv.reader(f))
    assert [r[0] for r in rejected[1:]] == [str(i + 2) for i in left]
    reasons = [r[2] for r in rejected[1:]]
    assert all("column survey_weight (the weights) must hold finite numbers of at least 0"
               in r for r in reasons[:5])
    assert reasons[5] == ("column age must hold numbers within the bins of age (18 to under "
                          "120), got 130")
    assert reasons[6] == "column region (grouped by) has no value"
    kept = np.setdiff1d(np.arange(N), left)
    w = table.survey_weight.to_numpy()[kept]
    rows = written(out, len(kept))
    assert s.represented == w.sum()
    np.testing.assert_allclose(s.mean["Body_Weight"],
                               np.average(rows["Body_Weight"], axis=0, weights=w), rtol=1e-9)


@pytest.mark.parametrize(("options", "message"), [
    ({"weights": "weights"}, "weights must name a column of the table (weight, height, age, "
                             "sex, intake_change, survey_weight, region), got 'weights'"),
    ({"weights": "weight"}, "weights must name a column of survey weights, not one the model "
                            "reads, got 'weight'"),
    ({"by": ["regoin"]}, "by must name columns of the table"),
    ({"by": ["sex", "sex"]}, "by names a column twice"),
    ({"by": "age", "bins": {"age": [65, 40]}}, "bins['age'] must be at least two increasing "
                                               "finite numbers"),
    ({"by": "sex", "bins": {"age": [18, 65]}}, "bins names 'age', which is not a column of "
                                               "by= (sex); name it in by too"),
], ids=["no-column", "model-column", "by-unknown", "by-twice", "bins-order", "bins-not-by"])
def test_weights_and_groups_that_make_no_sense(table, options, message):
    with pytest.raises(ValueError, match=re.escape(message)):
        qel.population(table, days=30, progress=False, **options)


def test_an_unnamed_extra_column_is_still_refused(table):
    with pytest.raises(ValueError, match="unknown column 'region' for the adult model; .* and "
                                         "the columns named as weights or to group by"):
        qel.population(table, days=30, progress=False, weights="survey_weight")


SCENARIOS = {"baseline": {}, "tax": {"intake_change": -150}}


def test_cases_and_person_years_are_numpys_on_the_written_rows(table, tmp_path):
    out = tmp_path / "runs.parquet"
    plain = table.drop(columns=["intake_change"])
    runs = qel.population(plain, days=DAYS, keep_days=KEEP, output=out, chunk_size=5,
                          progress=False, series=["Body_Weight", "BMI_Category"],
                          weights="survey_weight", by="region", scenarios=SCENARIOS)
    c = qel.compare(runs, baseline="baseline")
    frame = pd.read_parquet(out)
    w = table.survey_weight.to_numpy()
    obese = {}
    for name in SCENARIOS:
        labels = frame[frame.scenario == name].BMI_Category.astype(str).to_numpy()
        obese[name] = labels.reshape(N, -1) == "Obese"
    time = frame.Time.to_numpy()[:obese["tax"].shape[1]]
    cases = (w[:, None] * obese["tax"]).sum(axis=0) - (w[:, None] * obese["baseline"]).sum(axis=0)
    np.testing.assert_array_equal(c.cases["tax"]["Obese"], cases)
    assert cases[-1] < 0  # a tax prevents obesity
    years = np.array([np.trapezoid(cases[:j + 1], time[:j + 1]) for j in range(len(time))])
    np.testing.assert_allclose(c.person_years["tax"]["Obese"], years / 365.25, rtol=1e-12)
    assert c.weighted and c.population == w.sum()
    # Each group's own cases, which add up to the whole's.
    north = (table.region == "north").to_numpy()
    np.testing.assert_array_equal(
        c.groups[("north",)].cases["tax"]["Obese"],
        (w[north, None] * obese["tax"][north]).sum(axis=0)
        - (w[north, None] * obese["baseline"][north]).sum(axis=0))
    np.testing.assert_array_equal(sum(g.cases["tax"]["Obese"] for g in c.groups.values()),
                                  cases)
    text = c.cases_table()
    assert "counts of people represented" in text
    assert re.search(rf"tax\s+all\s+{cases[-1]:.0f}\s+{years[-1] / 365.25:.0f}", text)
    frame = c.to_frame()
    assert list(frame.columns[:3]) == ["region", "scenario", "Time"]
    assert "Obese (cases)" in frame and "Obese (person-years)" in frame


def test_command_line_weights_groups_and_cases(table, tmp_path, capsys):
    from qel.cli import main

    path = tmp_path / "survey.csv"
    table.drop(columns=["intake_change"]).to_csv(path, index=False)
    assert main(["population", str(path), "--days", "730", "--keep-days", "73",
                 "--weights", "survey_weight", "--by", "region,age", "--bins",
                 "age=18,40,65,120", "--scenario", "baseline:", "--scenario",
                 "tax:intake_change=-150", "--no-progress"]) == 0
    out = capsys.readouterr().out
    runs = qel.population(table.drop(columns=["intake_change"]), days=730, keep_days=73,
                          weights="survey_weight", by=["region", "age"], bins=BINS,
                          scenarios=SCENARIOS, keep=False, progress=False)
    c = qel.compare(runs)
    assert (f"{N} individuals per scenario representing {table.survey_weight.sum():,.0f} "
            "people (weighted statistics)") in out
    assert "Δ Obese cases" in out and "per 100,000" not in out
    assert f"{c.cases['tax']['Obese'][-1]:.0f}" in out
    assert "baseline: By region, age on day 730" in out
    with pytest.raises(SystemExit):
        main(["population", str(path), "--bins", "age=18,40", "--days", "30"])
    assert "--bins bins columns of --by; give --by too" in capsys.readouterr().err


def test_children_weighted_by_sex_on_their_own_baseline(tmp_path):
    kids = {"age": [6.0, 8.5, 11.0, 13.0, 9.0, 7.5], "sex": ["male", "female", "female",
                                                            "male", "male", "female"],
            "weight": [21.0, 34.0, 52.0, 40.0, 45.0, 24.0],
            "height": [1.16, 1.30, 1.47, 1.55, 1.33, 1.24],
            "survey_weight": [1200.0, 800.0, 950.0, 400.0, 1500.0, 700.0]}
    out = tmp_path / "kids.parquet"
    runs = qel.population(kids, "child", days=3 * 365, keep_days=365, intake="maintenance",
                          progress=False, weights="survey_weight", by="sex", output=out,
                          series=["Body_Weight", "Weight_Status"],
                          scenarios={"baseline": {}, "surplus": {"intake_change": 200}})
    frame = pd.read_parquet(out)
    w = np.array(kids["survey_weight"])
    c = qel.compare(runs)
    for name, s in runs.items():
        status = frame[frame.scenario == name].Weight_Status.astype(str).to_numpy()
        status = status.reshape(len(w), -1)
        for label, count in s.categories.items():
            np.testing.assert_array_equal(count, (w[:, None] * (status == label)).sum(axis=0))
        assert s.represented == w.sum()
    assert set(runs["baseline"].groups) == {("female",), ("male",)}
    gained = c.cases["surplus"]["Obesity"] + c.cases["surplus"]["Severe obesity"]
    assert (gained >= 0).all() and gained[-1] > 0


@pytest.mark.parametrize("binned", [False, True], ids=["exact", "binned"])
def test_groups_leave_the_whole_populations_statistics_as_they_were(table, monkeypatch,
                                                                    binned):
    if binned:
        monkeypatch.setattr(_runner, "EXACT_BYTES", 0)
    options = dict(days=DAYS, keep_days=KEEP, keep=False, progress=False, chunk_size=4)
    plain = qel.population(table.drop(columns=["survey_weight", "region"]), **options)
    grouped = qel.population(table.drop(columns=["survey_weight"]), by="region", **options)
    a, b = statistics(plain), statistics(grouped)
    assert_same(a, {k: b[k] for k in a})  # the whole's percentiles are its groups' summed
    rows = qel.population(table.drop(columns=["survey_weight", "region"]), days=DAYS,
                          keep_days=KEEP, progress=False)
    for (region,), group in grouped.groups.items():
        x = rows.body_weight[(table.region == region).to_numpy()]
        assert group.count == len(x) and group.represented == len(x)
        np.testing.assert_allclose(group.mean["Body_Weight"], x.mean(axis=0), rtol=1e-12)
        got, want = group.percentile("Body_Weight", [5, 50, 95]), np.percentile(
            x, [5, 50, 95], axis=0)
        if binned:
            assert np.abs(got - want).max() <= ERROR + 1e-12
        else:
            np.testing.assert_array_equal(got, want)


def test_weights_return_statistics_and_refuse_to_keep_results(table):
    s = qel.population(table, days=30, progress=False, weights="survey_weight", by="region")
    assert isinstance(s, qel.Summary) and s.represented == table.survey_weight.sum()
    with pytest.raises(ValueError, match="keep must be False with weights, by or bins"):
        qel.population(table, days=30, progress=False, weights="survey_weight",
                       by="region", keep=True)


def test_a_resumed_run_reads_back_its_chunks_with_their_weights_and_groups(table, tmp_path,
                                                                           monkeypatch):
    monkeypatch.setattr(_runner, "EXACT_BYTES", 0)
    table = table.drop(columns=["intake_change"])
    out = tmp_path / "out.parquet"
    options = dict(days=DAYS, keep_days=KEEP, chunk_size=4, workers=1, weights="survey_weight",
                   by=["region", "sex"], scenarios=SCENARIOS)

    def stop_after_three(done, total):
        if done >= 12:
            raise InterruptedError("stopped")

    with pytest.raises(InterruptedError):
        qel.population(table, output=out, progress=stop_after_three, **options)
    assert (tmp_path / "out.parquet.partial").is_dir()
    # Other groups or weights would leave out other rows: such a run is refused.
    with pytest.raises(ValueError, match=r'cannot resume .*: by was \["region", "sex"\] in '
                                         r'the interrupted run and is \["sex", "region"\] now'):
        qel.population(table, output=out, resume=True, progress=False,
                       **{**options, "by": ["sex", "region"]})
    resumed = qel.population(table, output=out, resume=True, progress=False, **options)
    clean = qel.population(table, output=tmp_path / "clean.parquet", progress=False, **options)
    for name in SCENARIOS:
        assert_same(statistics(resumed[name]), statistics(clean[name]))
    settings = qel.read_run(out).settings
    assert settings["weights"] == "survey_weight" and settings["by"] == ["region", "sex"]


def test_a_groups_comparison_is_plotted_on_its_own(table):
    runs = qel.population(table.drop(columns=["intake_change", "survey_weight"]), days=365,
                          keep_days=73,
                          progress=False, by="region", scenarios=SCENARIOS)
    c = qel.compare(runs)
    fig = c.plot(group=("south",))
    line = fig.axes[0].get_lines()[0]
    np.testing.assert_array_equal(line.get_ydata(),
                                  c.groups[("south",)].mean["tax"]["Body_Weight"])
    assert "south: difference from baseline" in fig._suptitle.get_text()
    with pytest.raises(ValueError, match=re.escape("group must be the key of a group (east; "
                                                   "north; south), got ('west',)")):
        c.plot(group=("west",))


def test_weighted_obesity_classes_equal_numpy_on_the_written_output(tmp_path):
    rng = np.random.default_rng(12)
    n = 40
    height = rng.uniform(1.15, 1.75, n).round(2)
    kids = pd.DataFrame({"age": rng.uniform(6, 16, n).round(1),
                         "sex": rng.choice(["male", "female"], n),
                         "weight": (rng.uniform(14, 32, n) * height**2).round(1),
                         "height": height,
                         "survey_weight": rng.integers(100, 20_000, n).astype(float)})
    path = tmp_path / "kids.parquet"
    s = qel.population(kids, "child", days=365, keep_days=73, output=path, progress=False,
                       weights="survey_weight", series=["Obesity_Class", "Weight_Status"],
                       chunk_size=7)
    frame = pd.read_parquet(path)
    t = len(frame) // n
    classes = frame.Obesity_Class.astype(str).to_numpy().reshape(n, t)
    status = frame.Weight_Status.astype(str).to_numpy().reshape(n, t)
    w = kids.survey_weight.to_numpy()
    assert set(s.obesity_classes) == {"No obesity", "Class 1", "Class 2", "Class 3", "Unknown"}
    for label, counts in s.obesity_classes.items():
        np.testing.assert_array_equal(counts, w @ (classes == label), err_msg=label)
    assert s.obesity_classes["Class 1"][-1] > 0  # the test sees children with obesity
    # Children with obesity, one definition: classes 1 to 3, which before 20 years are
    # the children in Obesity and Severe obesity.
    np.testing.assert_array_equal(s.with_obesity, w @ np.isin(classes, ["Class 1", "Class 2",
                                                                         "Class 3"]))
    np.testing.assert_array_equal(s.with_obesity,
                                  w @ np.isin(status, ["Obesity", "Severe obesity"]))
