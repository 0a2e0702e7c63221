"""Studies with uncertainty intervals: whole studies run once per draw, with
distributions drawn once per draw for everybody and common to the scenarios; intervals
held against the draws' own statistics and against the near-linear response of weight
to intake; the same to the bit however the draws' chunks are scheduled."""

import importlib.util

import numpy as np
import pytest

import qel
from qel._population import runner as _runner
from qel._scenarios import quantile_of

from outputs import adults_frame

pd = pytest.importorskip("pandas")

N, DAYS = 30, 365
LEVY = {"baseline": {}, "levy": {"intake_change": qel.Normal(-40, 10)}}


@pytest.fixture(scope="module")
def table():
    return adults_frame(N, 11)


@pytest.fixture(scope="module")
def weighted(table):
    rng = np.random.default_rng(3)
    return table.assign(survey_weight=rng.integers(500, 5000, N).astype(float))


def study(table, draws, scenarios=LEVY, **options):
    options = {"days": DAYS, "keep_days": [0, 182, 365], "progress": False, "seed": 7,
               **options}
    return qel.population(table, scenarios=scenarios, draws=draws, **options)


def test_interval_of_the_weight_difference_follows_the_drawn_intake(table):
    runs = study(table, 200)
    c = qel.compare(runs)
    point = c.mean["levy"]["Body_Weight"][-1]
    low, high = c.mean_ui["levy"]["Body_Weight"][:, -1]
    assert point == pytest.approx(-1.08, abs=0.01)  # -40 kcal/day for a year
    # Weight responds close to linearly to the change in intake, so the interval is
    # about point x (1 -+ 1.96 x 10/40); with 200 draws each bound is within 10 % of
    # the point of it (the 2.5th percentile of 200 normal draws has an SD of about 0.19
    # standard deviations, 5 % of the point here).
    assert low == pytest.approx(point * (1 + 1.96 * 10 / 40), abs=0.1 * abs(point))
    assert high == pytest.approx(point * (1 - 1.96 * 10 / 40), abs=0.1 * abs(point))
    # Sharper: the same percentiles of the intakes actually drawn, scaled by the point
    # estimate's response per kcal/day, within 1 % of it.
    intakes = [qel.Normal(-40, 10).value(quantile_of(7, k, "intake_change"))
               for k in range(200)]
    drawn_low, drawn_high = np.percentile(intakes, [2.5, 97.5])
    assert low == pytest.approx(point * drawn_low / -40, abs=0.01 * abs(point))
    assert high == pytest.approx(point * drawn_high / -40, abs=0.01 * abs(point))
    # Day 0 is the same body in every draw and scenario.
    np.testing.assert_array_equal(c.mean_ui["levy"]["Body_Weight"][:, 0], [0.0, 0.0])


def test_point_estimate_is_the_run_at_the_centres(table):
    runs = study(table, 3)
    plain = qel.population(table, days=DAYS, keep_days=[0, 182, 365], progress=False,
                           keep=False, scenarios={"baseline": {},
                                                  "levy": {"intake_change": -40.0}})
    for name in LEVY:
        np.testing.assert_array_equal(runs[name].mean["Body_Weight"],
                                      plain[name].mean["Body_Weight"])
        assert len(runs[name].draws) == 3 and runs[name].draws[0].counted() == []


def test_common_random_numbers_narrow_the_difference(table):
    # A shared uncertain trend in activity moves both scenarios; the levy's own effect
    # is what differs. Draw k gives both scenarios the same activity change.
    runs = study(table, 40, activity_change=qel.Normal(0, 0.1))
    c = qel.compare(runs)

    def width(ui):
        return ui[1, -1] - ui[0, -1]

    difference = width(c.mean_ui["levy"]["Body_Weight"])
    assert difference < width(runs["levy"].mean_ui("Body_Weight")) / 3
    assert difference < width(runs["baseline"].mean_ui("Body_Weight")) / 3
    # Each draw's difference pairs the scenarios' draw k, not any other.
    pairs = [d.mean["Body_Weight"][-1] - b.mean["Body_Weight"][-1]
             for d, b in zip(runs["levy"].draws, runs["baseline"].draws)]
    np.testing.assert_array_equal(c.mean_ui["levy"]["Body_Weight"][:, -1],
                                  np.percentile(pairs, [2.5, 97.5]))


def test_draws_depend_on_the_seed_and_draw_alone(table):
    a = study(table, 4, scenarios={"levy": LEVY["levy"], "baseline": {},
                                   "half": {"intake_change": qel.Normal(-20, 5)}})
    b = study(table, 4)
    for x, y in zip(a["levy"].draws, b["levy"].draws):
        np.testing.assert_array_equal(x.mean["Body_Weight"], y.mean["Body_Weight"])
    # The same quantile in every scenario: half the levy's drawn change, half the effect.
    for half, levy, base in zip(a["half"].draws, a["levy"].draws, a["baseline"].draws):
        d_half = half.mean["Body_Weight"][-1] - base.mean["Body_Weight"][-1]
        d_levy = levy.mean["Body_Weight"][-1] - base.mean["Body_Weight"][-1]
        assert d_half == pytest.approx(d_levy / 2, rel=0.02)
    c = study(table, 4, seed=8)
    assert not np.array_equal(c["levy"].draws[0].mean["Body_Weight"],
                              b["levy"].draws[0].mean["Body_Weight"])


def statistics(runs):
    """Every draw's means and counts of every scenario and group, for equality."""
    out = {}
    for name, s in runs.items():
        for k, d in enumerate(s.draws):
            for key, g in [(("all",), d), *d.groups.items()]:
                out[name, k, key, "mean"] = g.mean["Body_Weight"]
                out[name, k, key, "m2"] = g.sd("Body_Weight")
                for c, v in g.categories.items():
                    out[name, k, key, c] = v
    return out


def assert_same(a, b):
    assert a.keys() == b.keys()
    for k in a:
        np.testing.assert_array_equal(a[k], b[k], err_msg=str(k))


SURVEYED = {"weights": "survey_weight", "by": "sex", "keep": False}


def test_same_to_the_bit_on_threads_and_processes(weighted, monkeypatch):
    table = weighted
    monkeypatch.setattr(_runner, "EXACT_BYTES", 0)
    one = statistics(study(table, 3, chunk_size=7, workers=1, **SURVEYED))
    assert_same(one, statistics(study(table, 3, chunk_size=7, workers=2, **SURVEYED)))
    assert_same(one, statistics(study(table, 3, chunk_size=7, workers=2,
                                      executor="processes", **SURVEYED)))


def test_dask_cluster_gives_the_same_draws(weighted):
    table = weighted
    distributed = pytest.importorskip("distributed")
    here = statistics(study(table, 2, chunk_size=10, workers=1, **SURVEYED))
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                                  dashboard_address=None) as cluster:
        with distributed.Client(cluster) as client:
            there = statistics(study(table, 2, chunk_size=10, client=client, **SURVEYED))
    assert_same(here, there)


def test_groups_and_weighted_cases_carry_their_own_intervals(weighted):
    runs = study(weighted, 20, **SURVEYED)
    c = qel.compare(runs)
    assert c.weighted and c.draws == 20
    for key, s in [(None, c), *c.groups.items()]:
        levy = runs["levy"] if key is None else runs["levy"].groups[key]
        base = runs["baseline"] if key is None else runs["baseline"].groups[key]
        cases = [d.categories["Obese"] - b.categories["Obese"]
                 for d, b in zip(levy.draws, base.draws)]
        np.testing.assert_array_equal(s.cases_ui["levy"]["Obese"],
                                      np.percentile(cases, [2.5, 97.5], axis=0))
        assert s.person_years_ui["levy"]["Obese"].shape == (2, 3)
        means = [d.mean["Body_Weight"] - b.mean["Body_Weight"]
                 for d, b in zip(levy.draws, base.draws)]
        np.testing.assert_array_equal(s.mean_ui["levy"]["Body_Weight"],
                                      np.percentile(means, [2.5, 97.5], axis=0))
    assert set(c.groups) == {("female",), ("male",)}
    assert not np.array_equal(c.groups["female",].mean_ui["levy"]["Body_Weight"],
                              c.groups["male",].mean_ui["levy"]["Body_Weight"])


@pytest.mark.parametrize("options, message", [
    (dict(scenarios=LEVY), "intake_change is given as a distribution, which needs draws="),
    (dict(scenarios=LEVY, draws=5), "seed must be given with draws"),
    (dict(scenarios=LEVY, draws=0, seed=1), "draws must be a whole number of at least 1"),
    (dict(scenarios=LEVY, draws=2.5, seed=1), "draws must be a whole number"),
    (dict(scenarios=LEVY, draws=5, seed=-1), "seed must be a whole number from 0"),
    (dict(scenarios=LEVY, draws=5, seed=1, keep=True), "keep must be False with draws"),
    (dict(scenarios={"levy": {"intake_change": {0: 0, 30: qel.Normal(-40, 10)}}}, draws=2,
          seed=1), "intake_change must be a number or a distribution"),
    # A drawn activity level outside the model's domain, though its centre is inside.
    (dict(scenarios={"walk": {"pal": qel.Uniform(0.5, 2.5)}}, draws=20, seed=1),
     r"draw \d+ of the study \(walk: pal=0\.\d+\): pal must be"),
])
def test_studies_are_refused_with_a_reason(table, options, message):
    with pytest.raises(ValueError, match=message):
        qel.population(table, days=30, progress=False, **options)


@pytest.mark.parametrize("make, message", [
    (lambda: qel.Normal(-40, -1), "sd must be a standard deviation of at least 0, got -1"),
    (lambda: qel.Normal(float("nan"), 1), "mean must be a finite number"),
    (lambda: qel.Uniform(0, -1), "high must be a finite number of at least low"),
])
def test_distributions_check_their_parameters(make, message):
    with pytest.raises(ValueError, match=message):
        make()


def test_tables_frames_and_plots_show_the_intervals(table):
    pytest.importorskip("matplotlib")
    c = qel.compare(study(table, 10))
    low, high = c.mean_ui["levy"]["Body_Weight"][:, -1]
    text = c.table()
    assert "(95 % UI over 10 draws)" in text and f"{low:.2f} to {high:.2f}" in text
    assert "95 % UI over 10 draws" in c.cases_table()
    frame = c.to_frame()
    assert frame["Body_Weight 95 % UI low"].iloc[-1] == low
    assert frame["Obese (cases) 95 % UI high"].iloc[-1] == c.cases_ui["levy"]["Obese"][1, -1]
    fig = c.plot()
    assert len(fig.axes[0].collections) == 1  # the levy's band
    if importlib.util.find_spec("xarray"):
        ds = c.to_xarray()
        assert ds["Body_Weight_ui"].sel(scenario="levy", bound="2.5 %").values[-1] == low
        assert ds["cases_Obese_ui"].attrs["draws"] == 10


def test_command_line_draws_a_scenario(tmp_path, capsys):
    from qel.cli import main
    path = tmp_path / "adults.csv"
    adults_frame(N, 11).drop(columns="id").to_csv(path, index=False)
    main(["population", str(path), "--days", "365", "--keep-days", "365", "--no-progress",
          "--scenario", "baseline:", "--scenario", "levy:intake_change=normal(-40, 10)",
          "--draws", "10", "--seed", "7"])
    out = capsys.readouterr().out
    c = qel.compare(study(adults_frame(N, 11).drop(columns="id"), 10,
                          keep_days=365))
    low, high = c.mean_ui["levy"]["Body_Weight"][:, -1]
    assert f"{low:.2f} to {high:.2f}" in out and "95 % UI over 10 draws" in out


def test_command_line_draws_need_scenarios(tmp_path, capsys):
    from qel.cli import main
    path = tmp_path / "adults.csv"
    adults_frame(N, 11).drop(columns="id").to_csv(path, index=False)
    with pytest.raises(SystemExit):
        main(["population", str(path), "--days", "30", "--draws", "10"])
    assert "--draws and --seed run a study of scenarios: give --scenario too" in \
        capsys.readouterr().err


@pytest.mark.parametrize("text, message", [
    ("levy:intake_change=normal(-40)", r"a drawn value is normal\(MEAN,SD\) or uniform"),
    ("levy:intake_change=normal(a,10)", r"normal\(...\) takes two numbers"),
    ("levy:intake_change=normal(-40,-10)", "sd must be a standard deviation of at least 0"),
])
def test_command_line_refuses_bad_distributions(text, message):
    from qel.cli.bands import parse_scenario
    with pytest.raises(ValueError, match=message):
        parse_scenario(text)


def test_children_on_their_own_baseline_carry_weighted_group_intervals():
    rng = np.random.default_rng(5)
    n = 24
    kids = {"age": rng.uniform(6, 12, n).round(1), "sex": rng.choice(["male", "female"], n),
            "weight": rng.uniform(22, 60, n).round(1),
            "height": rng.uniform(1.15, 1.6, n).round(2),
            "survey_weight": rng.integers(1000, 9000, n).astype(float)}
    runs = qel.population(kids, "child", days=365, keep_days=365, progress=False,
                          weights="survey_weight", by="sex", draws=8, seed=3,
                          series=["Body_Mass_Index", "Weight_Status"],
                          scenarios={"baseline": {},
                                     "levy": {"intake_change": qel.Normal(-40, 10)}})
    c = qel.compare(runs)
    # Their own baseline keeps each child on its BMI centile: with obesity, flat.
    base = runs["baseline"].with_obesity
    assert base[0] == base[-1] > 0
    for key, s in [(None, c), *c.groups.items()]:
        levy = runs["levy"] if key is None else runs["levy"].groups[key]
        ref = runs["baseline"] if key is None else runs["baseline"].groups[key]
        cases = [d.with_obesity - b.with_obesity for d, b in zip(levy.draws, ref.draws)]
        np.testing.assert_array_equal(s.cases_ui["levy"]["With obesity"],
                                      np.percentile(cases, [2.5, 97.5], axis=0))
    low, high = c.mean_ui["levy"]["Body_Mass_Index"][:, -1]
    assert low < c.mean["levy"]["Body_Mass_Index"][-1] < high < 0


def test_individual_variation_is_drawn_alike_in_every_scenario(table, monkeypatch):
    monkeypatch.setattr(_runner, "EXACT_BYTES", 0)
    levy = {"baseline": {}, "levy": {"intake_change": -40.0}}
    plain = study(table, 6, scenarios=levy, chunk_size=7)
    # Spreads of 0 draw nothing: the same to the bit as no variation.
    still = study(table, 6, scenarios=levy, vary={"pal": 0.0}, chunk_size=7)
    assert_same(statistics(plain), statistics(still))
    # What each adult eats now, known to within 5 %: their weight drifts in both
    # scenarios alike.
    vary = {"baseline_intake": 0.05}
    varied = study(table, 6, scenarios=levy, vary=vary, chunk_size=7, workers=1)
    assert_same(statistics(varied), statistics(study(table, 6, scenarios=levy, vary=vary,
                                                     chunk_size=7, workers=2,
                                                     executor="processes")))
    # The point estimate keeps the given values.
    np.testing.assert_array_equal(varied["levy"].mean["Body_Weight"],
                                  plain["levy"].mean["Body_Weight"])
    c = qel.compare(varied)
    levels = varied["levy"].mean_ui("Body_Weight")[:, -1]
    difference = c.mean_ui["levy"]["Body_Weight"][:, -1]
    assert levels[1] - levels[0] > 0.1  # the drift moves each draw's mean weight
    # A person's intake is drawn alike in both scenarios, so its drift cancels in the
    # difference.
    assert difference[1] - difference[0] < (levels[1] - levels[0]) / 10


def test_vary_needs_draws(table):
    with pytest.raises(ValueError, match="vary draws each individual's inputs once per draw"):
        qel.population(table, days=30, progress=False, vary={"pal": 0.1})
    with pytest.raises(ValueError, match="vary names inputs of the adult model"):
        study(table, 2, vary={"height": 0.1})
