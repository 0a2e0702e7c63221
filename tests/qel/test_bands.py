import re

import numpy as np
import pytest

import qel
from qel.series import LABELS
from qel._bands import Band
from qel._draws import expand
from qel._models import prepare_adult, prepare_child

ADULTS = dict(weight=[80, 95], height=[1.8, 1.65], age=[40, 55], sex=["male", "female"],
              days=20, intake_change={0: 0, 10: -300})
CHILDREN = dict(age=[10, 12], sex=["female", "male"], fat_free_mass=[27, 33],
                fat_mass=[7, 9], days=20)
VARY = {"pal": 0.1, "baseline_fat": 0.1, "baseline_intake": 0.05, "intake_change": 0.25}


@pytest.mark.parametrize(("model", "arguments", "vary"), [
    ("adult", ADULTS, {name: 0 for name in VARY}),
    ("adult", {**ADULTS, "baseline_fat": [20, 40], "pal": [1.4, 1.9]}, {"baseline_fat": 0}),
    ("child", CHILDREN, {"fat_mass": 0, "fat_free_mass": 0, "intake": 0}),
    ("child", {**CHILDREN, "intake": [[1900], [2300]]}, {"intake": 0.0}),
], ids=["adult", "adult-given", "child-reference", "child-intake"])
def test_spread_zero_gives_the_plain_run_at_every_quantile(model, arguments, vary):
    plain = (qel.adult if model == "adult" else qel.child)(**arguments)
    band = qel.uncertainty(model, draws=3, vary=vary, **arguments)
    assert set(band.series) == {k for k in plain.series if k not in LABELS}
    for name, values in band.series.items():
        assert values.shape == (5, 2, len(plain.time))
        for q in values:
            np.testing.assert_array_equal(q, plain[name], err_msg=name)
    np.testing.assert_array_equal(band.time, plain.time)


@pytest.fixture(scope="module")
def adult_band():
    return qel.uncertainty(draws=9, vary=VARY, seed=3, **ADULTS)


@pytest.mark.parametrize(("chunk_size", "workers"), [(9, 1), (25, 1), (9, 2)], ids=str)
def test_draws_depend_on_the_seed_only(adult_band, chunk_size, workers):
    band = qel.uncertainty(draws=9, vary=VARY, seed=3, chunk_size=chunk_size, workers=workers,
                           **ADULTS)
    for name, values in adult_band.series.items():
        np.testing.assert_array_equal(band.series[name], values, err_msg=name)
    other = qel.uncertainty(draws=9, vary=VARY, seed=4, **ADULTS)
    assert not np.array_equal(other["Body_Weight"], adult_band["Body_Weight"])


def test_child_chunks_led_by_another_age_give_the_same_band():
    children = {**CHILDREN, "age": [10, 12, 11], "sex": "female", "fat_free_mass": 27,
                "fat_mass": 7, "intake": [[1900], [2300], [2100]]}
    vary = {"fat_mass": 0.2, "intake": 0.1}
    one = qel.uncertainty("child", draws=4, vary=vary, **children)
    chunked = qel.uncertainty("child", draws=4, vary=vary, chunk_size=4, workers=1, **children)
    for name, values in one.series.items():
        np.testing.assert_array_equal(chunked.series[name], values, err_msg=name)


def test_quantiles_are_those_of_the_drawn_runs_in_order(adult_band):
    drawn = expand(prepare_adult(**ADULTS), 9, VARY, 3).run()
    for name, values in adult_band.series.items():
        want = np.quantile(drawn[name].reshape(2, 9, -1), adult_band.quantiles, axis=1)
        np.testing.assert_array_equal(values, want, err_msg=name)
        assert (np.diff(values, axis=0) >= 0).all(), name
    assert (adult_band["Body_Weight"][-1, :, -1] > adult_band["Body_Weight"][0, :, -1]).all()


@pytest.mark.parametrize(("prepare", "arguments", "name", "low", "high"), [
    (prepare_adult, ADULTS, "pal", 1, 5),
    (prepare_adult, {**ADULTS, "baseline_fat": [20, 40]}, "baseline_fat", 0, "weight"),
    (prepare_adult, ADULTS, "baseline_intake", 0, np.inf),
    (prepare_child, CHILDREN, "fat_mass", 0, np.inf),
], ids=["pal", "fat", "intake", "child-fat"])
def test_draws_stay_in_the_model_domain(prepare, arguments, name, low, high):
    run = expand(prepare(**arguments), 400, {name: 3.0}, 0)
    values = getattr(run, name)
    top = run.weight if high == "weight" else high
    assert (values >= low).all() and (values <= top).all() and (values != low).any()
    if low == 0:
        assert (values > 0).all()
    assert len(np.unique(values)) > 300


def test_adherence_scales_the_whole_change():
    run = expand(prepare_adult(**ADULTS), 50, {"intake_change": 0.5}, 1)
    factor = run.intake_change.factor
    daily = np.concatenate([qel.energy_trajectory([0, 10], [0, -300]), np.full(10, -300.0)])
    np.testing.assert_array_equal(run.intake_change.rows(run.steps, run.dt, run.n),
                                  np.outer(daily, factor))
    assert (factor >= 0).all() and factor.std() > 0.3


def test_scenarios_share_the_draws_and_band_their_difference():
    scenarios = {"baseline": {}, "tax": {"intake_change": -40}}
    bands = qel.uncertainty(draws=6, vary={"pal": 0.2}, seed=5, scenarios=scenarios, **ADULTS)
    assert list(bands) == ["baseline", "tax", "tax - baseline"]
    base, tax = (expand(prepare_adult(**{**ADULTS, **scenarios[s]}), 6, {"pal": 0.2}, 5)
                 for s in ("baseline", "tax"))
    np.testing.assert_array_equal(base.pal, tax.pal)
    diff = tax.run()["Body_Weight"] - base.run()["Body_Weight"]
    np.testing.assert_array_equal(bands["tax - baseline"]["Body_Weight"],
                                  np.quantile(diff.reshape(2, 6, -1), bands["tax"].quantiles,
                                              axis=1))


def test_band_outputs(adult_band):
    pytest.importorskip("pandas")
    frame = adult_band.to_frame()
    assert list(frame.columns[:3]) == ["Individual", "quantile", "Time"]
    assert len(frame) == 2 * 5 * 21
    np.testing.assert_array_equal(frame.Body_Weight[frame["quantile"] == 0.5],
                                  adult_band["Body_Weight"][2].reshape(-1))
    text = adult_band.summary()
    assert f"{adult_band['Body_Weight'][2, 1, -1]:.2f}" in text
    assert "90 % range" in text
    fig = adult_band.plot(["Body_Weight", "Fat_Mass"])
    assert len(fig.axes) == 2
    xr = pytest.importorskip("xarray")
    ds = adult_band.to_xarray()
    assert isinstance(ds, xr.Dataset)
    assert ds.Body_Weight.dims == ("quantile", "individual", "time")
    assert ds.Body_Weight.attrs["units"] == "kg" and ds.time.attrs["units"] == "days"
    np.testing.assert_array_equal(ds.Body_Weight.sel(quantile=0.95),
                                  adult_band["Body_Weight"][-1])


@pytest.mark.parametrize(("change", "message"), [
    ({"vary": {"weight": 0.1}}, "vary names inputs of the adult model that can be varied "
                                "(pal, baseline_fat, baseline_intake, intake_change, "
                                "activity_change), got 'weight'"),
    ({"vary": {"pal": -0.1}}, "vary['pal'] must be a spread of at least 0, got -0.1"),
    ({"draws": 0}, "draws must be a whole number of at least 1, got 0"),
    ({"quantiles": (0.5, 1.5)}, "quantiles must be a quantile from 0 to 1, got 1.5 at position 1"),
    ({"quantiles": (0.5, 0.25)}, "quantiles must increase, got [0.5, 0.25]"),
    ({"seed": -1}, "seed must be a whole number from 0 to 2**64 - 1, got -1"),
    ({"scenarios": {"a": {"colour": 1}}}, "scenarios['a'] sets 'colour', which is not an argument"),
    ({"model": "child", "vary": {"pal": 0.1}}, "vary names inputs of the child model"),
    ({"model": "child", "vary": {"intake": 0.1},
      "intake": qel.Logistic(2500, 1, 1200, 0.4, 1, 1)},
     "vary['intake'] scales an intake given as numbers, the reference or the maintenance "
     "intake, got a logistic curve"),
    ({"scenarios": {"a": {}, "b": {"days": 10}}}, "scenarios['b'] runs over other time points "
                                                   "than 'a' (10 steps of 1 days, not 20 of 1)"),
], ids=["name", "spread", "draws", "range", "order", "seed", "scenario", "model", "logistic",
        "days"])
def test_input_that_makes_no_sense(change, message):
    arguments = {**(CHILDREN if change.get("model") == "child" else ADULTS), **change}
    with pytest.raises(ValueError, match=re.escape(message)):
        qel.uncertainty(**arguments)


def test_a_band_is_a_band():
    band = qel.uncertainty("child", draws=2, vary={"intake": 0.1}, quantiles=[0.5], **CHILDREN)
    assert isinstance(band, Band) and band["body_weight"].shape == (1, 2, 21)


def test_command_line_band(capsys, tmp_path):
    from qel.cli import main

    pd = pytest.importorskip("pandas")
    argv = ["adult", "--weight", "80", "95", "--height", "1.8", "1.65", "--age", "40", "55",
            "--sex", "male", "female", "--days", "20", "--intake-change", "0:0,10:-300",
            "--draws", "9", "--vary", "pal=0.1,baseline_fat=0.1,baseline_intake=0.05,"
            "intake_change=0.25", "--seed", "3", "--csv", str(tmp_path / "band.csv"),
            "--plot", str(tmp_path / "band.png")]
    assert main(argv) == 0
    band = qel.uncertainty(draws=9, vary=VARY, seed=3, **ADULTS)
    out = capsys.readouterr().out
    assert f"{band['Body_Weight'][2, 1, -1]:.2f}" in out and "9 draws per individual" in out
    frame = pd.read_csv(tmp_path / "band.csv")
    np.testing.assert_array_equal(frame.Body_Weight, band.to_frame().Body_Weight)
    assert (tmp_path / "band.png").read_bytes()[:4] == b"\x89PNG"


@pytest.mark.parametrize(("argv", "message"), [
    (["--vary", "pal:0.1"], "--vary must be NAME=SPREAD pairs separated by commas, got 'pal:0.1'"),
    (["--draws", "0"], "qel adult: error: draws must be a whole number of at least 1, got 0"),
], ids=["format", "draws"])
def test_command_line_band_errors(argv, message, capsys):
    from qel.cli import main

    with pytest.raises(SystemExit) as exit:
        main(["adult", "--weight", "80", "--height", "1.8", "--age", "40", "--sex", "male",
              *argv])
    assert exit.value.code == 2
    assert message in capsys.readouterr().err
