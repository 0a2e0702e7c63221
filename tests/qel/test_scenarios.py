import re

import numpy as np
import pytest
from outputs import adults_frame

import qel

pd = pytest.importorskip("pandas")

N = 7
SCENARIOS = {"baseline": {}, "tax": {"intake_change": -150}, "active": {"pal": 1.8}}


@pytest.fixture(scope="module")
def adults():
    return adults_frame(N, 11, lightest=60)


@pytest.fixture(scope="module")
def separate(adults):
    """Each scenario as its own population run."""
    return {name: qel.population(adults, days=30, progress=False, **{"pal": 1.5, **over})
            for name, over in SCENARIOS.items()}


@pytest.mark.parametrize(("chunk_size", "workers"), [(None, 1), (3, 1), (2, 2)], ids=str)
def test_scenarios_equal_separate_runs(adults, separate, chunk_size, workers):
    runs = qel.population(adults, days=30, pal=1.5, chunk_size=chunk_size, workers=workers,
                          progress=False, scenarios=SCENARIOS)
    assert list(runs) == list(SCENARIOS)
    for name, result in runs.items():
        for key, values in separate[name].series.items():
            np.testing.assert_array_equal(result[key], values, err_msg=f"{name} {key}")
        assert list(result.ids) == list(adults.id)


def test_file_holds_every_scenario_and_differences_match_separate_runs(adults, separate,
                                                                         tmp_path):
    out = tmp_path / "runs.parquet"
    summaries = qel.population(adults, days=30, pal=1.5, chunk_size=3, workers=1, output=out,
                               series=["Body_Weight", "BMI_Category"], progress=False,
                               scenarios=SCENARIOS)
    frame = pd.read_parquet(out)
    assert list(frame.columns[:3]) == ["scenario", "Individual", "id"]
    for name in SCENARIOS:
        rows = frame[frame.scenario == name]
        np.testing.assert_array_equal(rows.Body_Weight, separate[name].body_weight.reshape(-1))
        assert summaries[name].path == out
    comparison = qel.compare(summaries)
    assert comparison.scenarios == ["tax", "active"]
    base = separate["baseline"]
    for name in ("tax", "active"):
        want = separate[name].body_weight.mean(axis=0) - base.body_weight.mean(axis=0)
        np.testing.assert_allclose(comparison.mean[name]["Body_Weight"], want, rtol=0,
                                   atol=1e-12)
        obese = [100 * (r.bmi_category == "Obese").mean(axis=0) for r in (separate[name], base)]
        np.testing.assert_allclose(comparison.shares[name]["Obese"], obese[0] - obese[1],
                                   rtol=0, atol=1e-12)
    assert (comparison.mean["tax"]["Body_Weight"][1:] < 0).all()


def test_compare_takes_results_and_has_outputs(separate):
    comparison = qel.compare(separate, baseline="tax")
    assert comparison.scenarios == ["baseline", "active"]
    assert (comparison.mean["baseline"]["Body_Weight"][1:] > 0).all()
    frame = comparison.to_frame()
    assert len(frame) == 2 * 31 and list(frame.columns[:2]) == ["scenario", "Time"]
    assert "Obese (pp)" in frame
    assert "Difference from tax on day 30" in str(comparison)
    assert len(comparison.plot().axes) == 2
    xr = pytest.importorskip("xarray")
    ds = comparison.to_xarray()
    assert isinstance(ds, xr.Dataset) and ds.Body_Weight.dims == ("scenario", "time")
    assert ds.Body_Weight.attrs["units"] == "kg"
    assert ds.share_Obese.attrs["units"] == "percentage points"


@pytest.mark.parametrize(("scenarios", "message"), [
    ({"tax": {"weight": 80}}, "scenarios['tax'] sets weight, which is a column of the table"),
    ({"tax": {"price": 1}}, "scenarios['tax'] sets 'price', which is not an argument of the "
                            "adult model"),
    ({}, "scenarios must be a non-empty dict"),
    ({"tax": -40}, "scenarios['tax'] must be a dict of arguments, got -40"),
], ids=["column", "unknown", "empty", "not-a-dict"])
def test_scenarios_that_make_no_sense(adults, scenarios, message):
    with pytest.raises(ValueError, match=re.escape(message)):
        qel.population(adults, days=5, scenarios=scenarios, progress=False)


def test_compare_needs_the_baseline(separate):
    with pytest.raises(ValueError, match=re.escape("baseline must name one of the scenarios "
                                                   "(baseline, tax, active), got 'none'")):
        qel.compare(separate, baseline="none")


def test_reference_is_a_deprecated_spelling_of_baseline(separate):
    with pytest.warns(DeprecationWarning, match=r"compare\(reference=\.\.\.\) is deprecated"):
        old = qel.compare(separate, reference="tax")
    new = qel.compare(separate, baseline="tax")
    assert old.baseline == old.reference == "tax"
    np.testing.assert_array_equal(old.mean["active"]["Body_Weight"],
                                  new.mean["active"]["Body_Weight"])
    with pytest.warns(DeprecationWarning), pytest.raises(ValueError, match="give baseline only"):
        qel.compare(separate, baseline="active", reference="tax")


def test_command_line_scenarios(adults, separate, capsys, tmp_path):
    from qel.cli import main

    adults.to_csv(tmp_path / "people.csv", index=False)
    assert main(["population", str(tmp_path / "people.csv"), "--days", "30", "--pal", "1.5",
                 "--scenario", "baseline:", "--scenario", "tax:intake_change=-150",
                 "--workers", "1", "--no-progress", "--plot", str(tmp_path / "c.png")]) == 0
    out = capsys.readouterr().out
    end = [r.body_weight[:, -1] for r in (separate["baseline"], separate["tax"])]
    assert f"{end[0].mean():.2f}" in out and f"{np.median(end[1]):.2f}" in out
    assert "Difference from baseline on day 30" in out
    difference = out.split("Difference from baseline on day 30")[1].splitlines()[3]
    assert f"{end[1].mean() - end[0].mean():.2f}" in difference
    # Then the cases, per 100,000 without weights.
    obese = [(r.bmi_category[:, -1] == "Obese").sum() for r in (separate["baseline"],
                                                                  separate["tax"])]
    assert "Δ Obese cases per 100,000" in out
    assert f"{(obese[1] - obese[0]) / N * 1e5:.1f}" in out.splitlines()[-1]
    assert (tmp_path / "c.png").read_bytes()[:4] == b"\x89PNG"


@pytest.mark.parametrize(("scenario", "message"), [
    ("tax", "--scenario must be NAME: or NAME:ARG=VALUE,..., got 'tax'"),
    ("tax:intake_change", "--scenario tax must set ARG=VALUE, got 'intake_change'"),
], ids=["name", "value"])
def test_command_line_scenario_errors(scenario, message, capsys):
    from qel.cli import main

    with pytest.raises(SystemExit) as exit:
        main(["population", "people.csv", "--scenario", scenario])
    assert exit.value.code == 2
    assert message in capsys.readouterr().err


@pytest.mark.parametrize(("text", "want"), [
    ("baseline:", ("baseline", {})),
    ("tax:intake_change=-40,pal=1.6", ("tax", {"intake_change": -40.0, "pal": 1.6})),
    ("ramp:intake_change=0:0,90:-40,interpolation=Stepwise_R",
     ("ramp", {"intake_change": {0.0: 0.0, 90.0: -40.0}, "interpolation": "Stepwise_R"})),
], ids=["empty", "numbers", "points"])
def test_command_line_scenario_text(text, want):
    from qel.cli.bands import parse_scenario

    assert parse_scenario(text) == want
