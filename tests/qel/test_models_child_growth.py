import re
import warnings

import numpy as np
import pytest

import qel
from qel import growth
from qel.units import M_PER_IN
from qel.cli import main
from qel.growth import ReferenceAgeWarning

# Its tables come with qel[uk-who].
UK_WHO = pytest.param("uk-who", marks=pytest.mark.extra("uk-who"))
KIDS = {"age": [5.0, 11.9, 8.0], "sex": ["female", "male", "male"],
        "fat_free_mass": [16.0, 30.0, 21.0], "fat_mass": [4.0, 12.0, 7.0]}


@pytest.mark.parametrize("reference", ["cdc", UK_WHO])
@pytest.mark.parametrize("height", [None, [1.02, 1.62, 1.20]], ids=["median", "given"])
def test_child_keeps_its_height_z_score_and_derives_bmi(reference, height):
    r = qel.child(**KIDS, days=900, dt=2, height=height, reference=reference)
    sex = np.array([1.0, 0.0, 0.0])
    z = growth.z_score("height", r.height, r.age, sex[:, None], reference)
    start = np.zeros(3) if height is None else growth.z_score("height", height, KIDS["age"],
                                                               sex, reference)
    np.testing.assert_allclose(z, np.broadcast_to(start[:, None], z.shape), rtol=0,
                               atol=1e-12 if height is None else 1e-9)
    if height is not None:
        np.testing.assert_allclose(r.height[:, 0], height, rtol=1e-12)
    np.testing.assert_array_equal(r.body_mass_index, r.body_weight / (r.height * r.height))
    bmi_z = growth.z_score("bmi", r.body_mass_index, r.age, sex[:, None], reference)
    np.testing.assert_array_equal(r.bmi_z, bmi_z)
    np.testing.assert_array_equal(r.bmi_centile, growth.centile(bmi_z))
    np.testing.assert_array_equal(r.weight_status, growth.weight_status(
        r.body_mass_index, r.age, sex[:, None], reference))
    np.testing.assert_array_equal(r.obesity_class, growth.obesity_class(
        r.body_mass_index, r.age, sex[:, None], reference))


@pytest.mark.parametrize(("change", "message"), [
    ({"reference": "uk90"}, 'reference must be "cdc" or "uk-who", got \'uk90\''),
    ({"height": 128}, "height must be in metres, above 0 and at most 3 (not centimetres), "
                      "got 128"),
    ({"cutoffs": "nhs"}, 'cutoffs must be "population" or "clinical", got \'nhs\''),
], ids=["reference", "height-in-cm", "cutoffs"])
def test_child_argument_errors(change, message):
    with pytest.raises(ValueError, match=f"^{re.escape(message)}"):
        qel.child(age=8, sex=0, fat_free_mass=20, fat_mass=5, **change)


def test_child_under_two_warns_and_has_unknown_status_with_cdc():
    with warnings.catch_warnings(record=True) as w:
        warnings.simplefilter("always")
        r = qel.child(age=1.5, sex="male", fat_free_mass=9, fat_mass=2.5, days=365,
                      intake="reference")
    # Once for each reason, at the caller's line: the model's reference composition below
    # 2 years, and the BMI reference that starts at 2.
    assert [(x.category, x.filename) for x in w] == [(qel.UnderTwoWarning, __file__),
                                                     (ReferenceAgeWarning, __file__)]
    assert "no CDC 2000 body mass index reference" in str(w[1].message)
    under = r.age[0] < 2
    assert np.isnan(r.bmi_z[0, under]).all() and np.isfinite(r.bmi_z[0, ~under]).all()
    assert set(r.weight_status[0, under]) == {"Unknown"}
    assert np.isfinite(r.height).all()


def test_kept_series_and_days_equal_the_whole_run():
    whole = qel.child(**KIDS, days=60, height=[1.02, 1.62, 1.20])
    people = {**KIDS, "height": [1.02, 1.62, 1.20]}
    r = qel.population(people, "child", days=60, series=["Weight_Status", "BMI_Z"],
                       keep_days=20, workers=1, chunk_size=2)
    assert list(r.series) == ["BMI_Z", "Weight_Status"]
    np.testing.assert_array_equal(r.time, [0, 20, 40, 60])
    for name in r.series:
        np.testing.assert_array_equal(r[name], whole[name][:, [0, 20, 40, 60]])


def test_population_counts_weight_status_and_compare_gives_share_differences():
    kids = {**KIDS, "fat_mass": [9.0, 12.0, 3.0]}
    runs = qel.population(kids, "child", days=30, workers=1,
                          scenarios={"baseline": {}, "more": {"intake": 2600}})
    comparison = qel.compare(runs)
    counts = {name: {s: (r.weight_status == s).sum(axis=0) for s in growth.WEIGHT_STATUSES}
              for name, r in runs.items()}
    for s in growth.WEIGHT_STATUSES:
        np.testing.assert_allclose(comparison.shares["more"][s],
                                   100 * (counts["more"][s] - counts["baseline"][s]) / 3)
    summary = qel.Summary.of(runs["more"])
    assert list(summary.categories) == list(growth.WEIGHT_STATUSES)
    assert "% Healthy weight" in str(summary) and "% Unknown" not in str(summary)


@pytest.mark.extra("frame")
def test_frames_keep_weight_status_as_categories():
    r = qel.child(**KIDS, days=3)
    frame = r.to_frame()
    assert list(frame["Weight_Status"].cat.categories) == list(growth.WEIGHT_STATUSES)
    np.testing.assert_array_equal(frame["Weight_Status"].astype(str), r.weight_status.ravel())


def test_bmi_chart_draws_centile_curves_per_sex():
    pytest.importorskip("matplotlib")
    r = qel.child(**KIDS, days=100)
    fig = growth.bmi_chart(r, sex=KIDS["sex"])
    label = ("CDC 2000 (BMI above the 95th centile by CDC's 2022 extended method)\n"
             "CDC cut-offs (85th and 95th centiles)")
    assert [ax.get_title() for ax in fig.axes] == [f"Boys: {label}", f"Girls: {label}"]
    # UK-WHO's underweight is at or below the 2nd centile, and its chart says so; its
    # clinical chart draws the 91st and 98th, and says which cut-offs it draws.
    for cutoffs, drawn in (("population", ["95th centile", "85th centile", "2nd centile"]),
                           ("clinical", ["98th centile", "91st centile", "2nd centile"])):
        ax = growth.bmi_chart(r, sex=KIDS["sex"], reference="uk-who", cutoffs=cutoffs).axes[0]
        assert [line.get_label() for line in ax.get_lines()[:3]] == drawn
        assert ax.get_title().endswith(growth.CUTOFF_LABELS["uk-who", cutoffs])
    boys = fig.axes[0].get_lines()
    assert [line.get_label() for line in boys] == ["95th centile", "85th centile",
                                                   "5th centile", "individual 1",
                                                   "individual 2"]
    np.testing.assert_array_equal(boys[3].get_ydata(), r.body_mass_index[1])


@pytest.mark.parametrize(("height", "metres"), [
    ("1.40", 1.40), ("140cm", 1.40), ("4ft7in", 55 * M_PER_IN)], ids=str)
def test_cli_child_height_in_units_and_reference(capsys, tmp_path, height, metres):
    pd = pytest.importorskip("pandas")
    out = tmp_path / "kid.csv"
    assert main(["child", "--age", "10", "--sex", "female", "--fat-free-mass", "27",
                 "--fat-mass", "9", "--height", height, "--reference", "uk-who", "--days",
                 "30", "--csv", str(out)]) == 0
    printed = capsys.readouterr().out
    want = qel.child(age=10, sex="female", fat_free_mass=27, fat_mass=9, height=metres,
                     reference="uk-who", days=30)
    got = pd.read_csv(out)
    np.testing.assert_allclose(got["Height"], want.height.ravel(), rtol=1e-12)
    np.testing.assert_array_equal(got["Weight_Status"], want.weight_status.ravel())
    assert "Status day 30" in printed


def test_cli_population_of_children_prints_weight_status_shares(capsys, tmp_path):
    pd = pytest.importorskip("pandas")
    table = tmp_path / "kids.csv"
    pd.DataFrame({**KIDS, "height": [1.02, 1.62, 1.20]}).to_csv(table, index=False)
    assert main(["population", str(table), "--model", "child", "--days", "30",
                 "--workers", "1", "--no-progress"]) == 0
    header = next(line for line in capsys.readouterr().out.splitlines()
                  if line.startswith("Day"))
    for status in ("Underweight", "Healthy weight", "Overweight", "Obesity", "Severe obesity"):
        assert f"% {status}" in header


def test_cli_child_scenarios_print_the_share_with_obesity(capsys, tmp_path):
    pd = pytest.importorskip("pandas")
    table = tmp_path / "kids.csv"
    pd.DataFrame({**KIDS, "height": [1.02, 1.62, 1.20]}).to_csv(table, index=False)
    assert main(["population", str(table), "--model", "child", "--days", "30",
                 "--scenario", "baseline:", "--scenario", "less:intake=1800",
                 "--no-progress"]) == 0
    runs = qel.population(str(table), "child", days=30, progress=False, keep_days="last",
                          scenarios={"baseline": {}, "less": {"intake": 1800}})
    lines = capsys.readouterr().out.splitlines()
    assert lines[0].endswith("shares are % of all 3, weight status by CDC 2000, CDC cut-offs "
                             "(85th and 95th centiles)")
    header = next(line for line in lines if line.startswith("Scenario"))
    assert header.endswith("% with obesity  Δ from baseline (pp)  Unknown (n)")
    shares = {name: 100 * np.isin(r.weight_status[:, -1], ["Obesity", "Severe obesity"]).mean()
              for name, r in runs.items()}
    for name, r in runs.items():
        row = next(line for line in lines if line.startswith(name + " "))
        assert row.split()[-3:] == [f"{shares[name]:.2f}",
                                    f"{shares[name] - shares['baseline']:.2f}", "0"]


def test_cli_reference_is_refused_for_adults(capsys, tmp_path):
    pd = pytest.importorskip("pandas")
    table = tmp_path / "adults.csv"
    pd.DataFrame({"weight": [80.0], "height": [1.8], "age": [40], "sex": ["male"]}).to_csv(
        table, index=False)
    with pytest.raises(SystemExit):
        main(["population", str(table), "--reference", "cdc", "--workers", "1"])
    assert capsys.readouterr().err == ("qel population: error: --reference is not an option "
                                       "of the adult model\n")


@pytest.mark.parametrize("ext", ["csv", "parquet", "zarr"])
@pytest.mark.parametrize(("name", "meanings"), [
    ("Weight_Status", "Underweight Healthy_weight Overweight Obesity Severe_obesity Unknown"),
    # Classes 1 to 3 have the codes 1 to 3.
    ("Obesity_Class", "No_obesity Class_1 Class_2 Class_3 Unknown")])
def test_outputs_hold_weight_status_and_obesity_class(tmp_path, ext, name, meanings):
    pytest.importorskip("pyarrow" if ext == "parquet" else "zarr" if ext == "zarr" else "pandas")
    people = {**KIDS, "height": [1.02, 1.62, 1.20], "fat_mass": [4.0, 25.0, 12.0]}
    whole = qel.child(**people, days=10, intake="reference")
    assert len(set(whole[name].ravel())) > 1
    path = tmp_path / f"kids.{ext}"
    qel.population(people, "child", days=10, intake="reference", output=path, workers=1,
                   chunk_size=2, progress=False)
    if ext == "zarr":
        xr = pytest.importorskip("xarray")
        labels = xr.open_zarr(path)[name]
        assert labels.attrs["flag_meanings"] == meanings
        got = np.asarray(qel.series.LABELS[name])[np.asarray(labels)].ravel()
    else:
        pd = pytest.importorskip("pandas")
        frame = pd.read_csv(path) if ext == "csv" else pd.read_parquet(path)
        got = frame[name].astype(str).to_numpy()
    np.testing.assert_array_equal(got, whole[name].ravel())


# Young women of 18 with obesity class 2, kept on their BMI centile: they turn 20 on day
# 730 of the run, on the last day of which the model's age is still a hair below 20.
WOMEN = {"age": [18.0] * 3, "sex": ["female"] * 3, "height": [1.65] * 3,
         "weight": [b * 1.65**2 for b in (36.0, 36.5, 37.0)]}


def test_shares_of_obesity_classes_hold_across_the_20th_birthday():
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        r = qel.population(WOMEN, "child", days=3 * 365, intake="maintenance",
                           keep_days=[0, 730, 731, 1095], progress=False)
    # Once, at the caller's line, besides the BMI z-scores that end at 20.
    assert [(w.category, w.filename) for w in caught] == [
        (qel.AgeTwentyWarning, __file__), (ReferenceAgeWarning, __file__)]
    assert str(caught[0].message).startswith("3 of 3 children reach 20 years in this run")
    assert ('changes meaning from obesity class 2 and above (120 % of the 95th centile or a '
            'BMI of 35) to a BMI of 40 (class 3)') in str(caught[0].message)
    s = qel.Summary.of(r)
    # Weight status jumps from severe obesity to obesity with nothing changed; the BMIs
    # stay between 35 and 40, in class 2.
    assert 35 < r.body_mass_index.min() and r.body_mass_index.max() < 40
    np.testing.assert_array_equal(s.categories["Severe obesity"], [3, 3, 0, 0])
    np.testing.assert_array_equal(s.categories["Obesity"], [0, 0, 3, 3])
    np.testing.assert_array_equal(s.obesity_classes["Class 2"], [3, 3, 3, 3])
    frame = s.columns()
    shares = frame["statistic"] == "share_percent"
    np.testing.assert_array_equal(frame["Class 2"][shares], [100.0] * 4)
    assert "% class 2" in str(s)


@pytest.mark.extra("xarray")
def test_obesity_classes_count_in_the_summarys_dataset():
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", qel.AgeTwentyWarning)
        warnings.simplefilter("ignore", ReferenceAgeWarning)
        r = qel.population(WOMEN, "child", days=3 * 365, intake="maintenance",
                           keep_days=[0, 730, 731, 1095], progress=False)
    counts = qel.Summary.of(r).to_xarray()["Obesity_Class"]
    assert counts.sel(obesity_class="Class 2").values.tolist() == [3, 3, 3, 3]


# The model adds a day's age at each step, so three years of 365 days end a hair (9e-13
# year) short of the 20th birthday of a boy of 17: there the statuses are still a child's.
@pytest.mark.parametrize(("age", "days", "reach"), [(17.0, 3 * 365, 0), (17.0, 3 * 365 + 1, 1),
                                                    (18.0, 800, 1)], ids=str)
def test_age_twenty_warning_says_once_who_reaches_20(age, days, reach):
    body = {"age": [age, 10.0], "sex": "male", "weight": [70.0, 32.0], "intake": "reference"}
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        r = qel.child(**body, days=days)
    got = [w for w in caught if w.category is qel.AgeTwentyWarning]
    assert len(got) == reach
    assert (r.age[0, -1] >= 20) == bool(reach)
    if reach:
        assert str(got[0].message).startswith("1 of 2 children reach 20 years")


def test_uncertainty_of_children_who_reach_20_warns_once():
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        qel.uncertainty("child", draws=2, vary={"intake": 0.05}, age=[18.0, 9.0],
                        sex=["male", "female"], weight=[70.0, 30.0], intake="reference",
                        days=800, series="Body_Weight", workers=1)
    twenty = [w for w in caught if w.category is qel.AgeTwentyWarning]
    assert len(twenty) == 1 and twenty[0].filename == __file__
    assert str(twenty[0].message).startswith("1 of 2 children reach 20 years")


@pytest.mark.extra("uk-who")
def test_clinical_cut_offs_reach_the_results_of_children_and_populations():
    # A girl of 10 on the 97th centile: obesity for population monitoring, overweight for
    # the UK clinical cut-offs (obesity from the 98th).
    height = growth.value_for_z("height", 0.0, 10.0, 1.0, "uk-who")
    weight = growth.value_for_z("bmi", growth.z_for_centile(97), 10.0, 1.0, "uk-who") * height**2
    body = {"age": [10.0], "sex": ["female"], "weight": [float(weight)],
            "height": [float(height)], "intake": "maintenance", "reference": "uk-who"}
    for cutoffs, status, klass in (("population", "Obesity", "Class 1"),
                                   ("clinical", "Overweight", "No obesity")):
        r = qel.child(**body, days=30, cutoffs=cutoffs)
        assert set(r.weight_status[0]) == {status} and set(r.obesity_class[0]) == {klass}
        people = {k: v for k, v in body.items() if k not in ("intake", "reference")}
        p = qel.population(people, "child", days=30, intake="maintenance",
                           reference="uk-who", cutoffs=cutoffs, progress=False)
        np.testing.assert_array_equal(p.weight_status, r.weight_status)



def test_comparison_plot_shows_the_obesity_share_for_children():
    pytest.importorskip("matplotlib")
    kids = {**KIDS, "fat_mass": [9.0, 12.0, 3.0]}
    runs = qel.population(kids, "child", days=30, workers=1,
                          scenarios={"baseline": {}, "more": {"intake": 2600}})
    fig = qel.compare(runs).plot("Body_Mass_Index")
    # One definition of children with obesity: Obesity and Severe obesity together.
    assert fig.axes[1].get_ylabel() == "Δ With obesity (percentage points)"
    c = qel.compare(runs)
    np.testing.assert_array_equal(fig.axes[1].get_lines()[0].get_ydata(),
                                  c.shares["more"]["With obesity"])
    np.testing.assert_allclose(c.shares["more"]["With obesity"],
                               c.shares["more"]["Obesity"] + c.shares["more"]["Severe obesity"],
                               rtol=0, atol=1e-12)


@pytest.mark.parametrize("reference", ["cdc", UK_WHO])
def test_height_z_score_holds_where_the_reference_changes_tables(reference):
    # Through 2 years (length to height, and UK-WHO's gap) and 4 years (WHO to UK90).
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", ReferenceAgeWarning)  # CDC has no BMI below 2
        warnings.simplefilter("ignore", qel.UnderTwoWarning)
        warnings.simplefilter("ignore", qel.YoungChildWarning)
        # The own baseline starts at 2 years; heights do not depend on the intake.
        r = qel.child(age=[1.8, 3.8], sex=[0, 1], fat_free_mass=[9.0, 13.0],
                      fat_mass=[2.5, 3.5], height=[0.84, 1.05], days=150, dt=0.25,
                      reference=reference, intake="reference")
        z = growth.z_score("height", r.height, r.age, np.array([[0.0], [1.0]]), reference)
    assert np.isfinite(r.height).all()
    np.testing.assert_allclose(z, np.broadcast_to(z[:, :1], z.shape), rtol=0, atol=1e-9)


def test_cli_child_bmi_plot_is_drawn_over_the_centiles(tmp_path, monkeypatch):
    pytest.importorskip("matplotlib")
    drawn = []
    real = growth.bmi_chart
    monkeypatch.setattr(growth, "bmi_chart",
                        lambda *a, **k: drawn.append((a[1:], k)) or real(*a, **k))
    path = tmp_path / "bmi.png"
    assert main(["child", "--age", "9", "--sex", "male", "--fat-free-mass", "24",
                 "--fat-mass", "7", "--days", "60", "--series", "Body_Mass_Index",
                 "--reference", "uk-who", "--plot", str(path)]) == 0
    assert drawn == [(("male", "uk-who"), {"cutoffs": "population"})]
    assert path.stat().st_size > 0
