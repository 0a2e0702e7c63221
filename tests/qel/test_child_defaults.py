"""Children's defaults: their own baseline unless told otherwise, the ages the model
speaks for (refused below 2, a note from 2 to under 5), and bands that take the growth
reference by `reference=` and the scenario to compare with by `baseline=`."""

import csv
import re
import warnings

import numpy as np
import pytest

import qel
from qel import growth
from qel.cli import main

# Its tables come with qel[uk-who].
UK_WHO = pytest.param("uk-who", marks=pytest.mark.extra("uk-who"))
BOY = {"age": 8.0, "sex": "male", "weight": 30.0, "height": 1.30}
TODDLERS = {"age": [3.0, 3.5, 4.2, 4.9], "sex": ["male", "female", "female", "male"],
            "weight": [15.0, 15.5, 18.0, 19.0], "height": [0.96, 0.99, 1.05, 1.10]}


def caught(call):
    """The categories of the warnings `call` gives, in order, whatever the filters."""
    with warnings.catch_warnings(record=True) as got:
        warnings.simplefilter("always")
        call()
    return [w.category for w in got]


def spread(reference):
    """Children of 2 to 17 years, both sexes, on five centiles, short, median and tall."""
    age, centile, sex = (a.ravel() for a in np.meshgrid(
        np.arange(2.0, 18.0), [3.0, 50.0, 85.0, 97.0, 99.5], [0.0, 1.0], indexing="ij"))
    height_z = np.resize([-1.0, 0.0, 1.0], len(age))
    height = growth.value_for_z("height", height_z, age, sex, reference)
    weight = growth.steady_weight(growth.z_for_centile(centile), height_z, age, sex, reference)
    return {"age": age, "sex": sex, "weight": weight, "height": height}, centile


@pytest.mark.parametrize("reference", ["cdc", UK_WHO])
def test_a_child_run_without_an_intake_keeps_its_centile_for_a_year(reference):
    kids, centile = spread(reference)
    with pytest.warns(qel.YoungChildWarning, match="the 30 children who start from 2"):
        r = qel.child(**kids, days=365, reference=reference)
    np.testing.assert_allclose(r.bmi_centile[:, 0], centile, atol=1e-9)
    gap = np.abs(r.bmi_centile - centile[:, None])
    # Where UK-WHO passes from one table to the next (2 and 4 years) the baseline moves a
    # child over 30 days from its centile on one table to the same centile on the next;
    # everywhere else, and on every day with CDC, the centile holds.
    outside = np.ones(gap.shape, dtype=bool)
    for join in growth.joins(reference):
        outside &= ~((kids["age"] < join)[:, None]
                     & (np.abs(r.age - join) <= qel._models.BRIDGE_DAYS / 2 / 365 + 1 / 365))
    assert gap[outside].max() < 1.0
    assert outside.all() == (reference == "cdc")


def test_the_default_intake_is_the_own_baseline_everywhere():
    kids = {"age": [6.0, 9.5, 13.0], "sex": ["male", "female", "male"],
            "weight": [24.0, 40.0, 60.0], "height": [1.15, 1.38, 1.58]}
    own = qel.child(**kids, days=200, intake="maintenance")
    for r in (qel.child(**kids, days=200),
              qel.population(kids, "child", days=200, chunk_size=1, workers=2,
                             progress=False)):
        for name in ("Body_Weight", "Energy_Intake", "BMI_Z"):
            np.testing.assert_array_equal(r[name], own[name], err_msg=name)
    band = qel.uncertainty("child", draws=2, vary={"fat_mass": 0.0}, **kids, days=200)
    np.testing.assert_array_equal(band["Body_Weight"][2], own.body_weight)
    runs = qel.population(kids, "child", days=200, progress=False,
                          scenarios={"baseline": {}, "less": {"intake_change": -100}})
    np.testing.assert_array_equal(runs["baseline"].body_weight, own.body_weight)
    # The reference intake is asked for by name, and differs.
    average = qel.child(**kids, days=200, intake="reference")
    assert (np.abs(average.body_weight[:, -1] - own.body_weight[:, -1]) > 0.5).all()


@pytest.mark.parametrize("reference", ["cdc", UK_WHO])
@pytest.mark.parametrize("entry", ["child", "population", "uncertainty", "child_plan"])
def test_below_2_years_the_own_baseline_and_plans_are_refused(entry, reference):
    infant = {"age": [2.5, 1.5], "sex": ["female", "female"], "weight": [12.5, 10.0],
              "height": [0.89, 0.80]}
    calls = {
        "child": lambda: qel.child(**infant, reference=reference),
        "population": lambda: qel.population(infant, "child", reference=reference,
                                             progress=False),
        "uncertainty": lambda: qel.uncertainty("child", draws=2, **infant,
                                               reference=reference),
        "child_plan": lambda: qel.child_plan(**infant, goal_centile=50, goal_day=365,
                                             reference=reference),
    }
    what = ("child_plan" if entry == "child_plan" else
            'intake="maintenance" (each child\'s own baseline, the default)')
    instead = ("plan from 2 years, or see how an infant grows on the model's average intake "
               '(qel.child with intake="reference")' if entry == "child_plan" else
               'give intake="reference" (the intake of the model\'s average child) or start '
               "the growth at 2 years")
    cdc = (", as does the CDC 2000 BMI-for-age reference, whose centile a child's own "
           "baseline holds" if reference == "cdc" else "")
    # A population checks the rows on their own, and says which row.
    where = " for individual 1" if entry != "population" else ""
    message = ("individual 1: " if entry == "population" else "") + (
        f"{what} needs an age of at least 2 years, got 1.5{where}: the child model was not "
        f"built for infants, its reference body composition starts at 2 years{cdc}; "
        f"{instead}")
    with pytest.raises(ValueError, match=f"^{re.escape(message)}$"):
        calls[entry]()


@pytest.mark.parametrize("entry", ["child", "population", "uncertainty"])
def test_a_bmi_beyond_every_centile_is_refused_on_the_own_baseline(entry):
    # BMI 53 at 7 years: its CDC z-score is infinite, so no weight keeps "its" centile, and
    # the targets would be NaN; the reference intake still runs such a child. (UK-WHO's
    # BMI z-scores stay finite: 5.6 there.)
    reference = "cdc"
    children = {"age": [8.0, 7.0], "sex": ["male", "male"], "weight": [26.0, 53 * 1.2**2],
                "height": [1.28, 1.2]}
    run = {"reference": reference, "days": 30}
    calls = {
        "child": lambda **more: qel.child(**children, **run, **more),
        "population": lambda **more: qel.population(children, "child", progress=False,
                                                    **run, **more),
        "uncertainty": lambda **more: qel.uncertainty("child", draws=2, **children, **run,
                                                      **more),
    }
    message = ("individual 1: " if entry == "population" else "") + (
        f"weight must give a BMI that the {reference.upper()} BMI-for-age reference places "
        'on a centile, which intake="maintenance" (each child\'s own baseline, the default) '
        "keeps; got a BMI of 53.0 kg/m² at 7.0 years"
        + ("" if entry == "population" else " for individual 1")
        + ", beyond its last centile. Check the weight and height, or give "
        'intake="reference" or an intake in kcal/day')
    with warnings.catch_warnings():
        warnings.simplefilter("error", RuntimeWarning)
        with pytest.raises(ValueError, match=f"^{re.escape(message)}$"):
            calls[entry]()
        if entry != "uncertainty":
            calls[entry](intake="reference")


@pytest.mark.parametrize("entry", ["child", "population", "uncertainty"])
def test_the_reference_intake_below_2_years_warns_once_per_call(entry):
    # In chunks of one child, so a warning given per chunk would show as several.
    infants = {"age": [1.0, 1.5, 1.8], "sex": ["male"] * 3, "weight": [9.5, 10.5, 11.5],
               "height": [0.75, 0.81, 0.84]}
    run = {"intake": "reference", "days": 100}
    calls = {
        "child": lambda: qel.child(**infants, **run),
        "population": lambda: qel.population(infants, "child", chunk_size=1, workers=2,
                                             progress=False, **run),
        "uncertainty": lambda: qel.uncertainty("child", draws=3, vary={"intake": 0.1},
                                               chunk_size=3, workers=2, **infants, **run),
    }
    categories = caught(calls[entry])
    assert categories.count(qel.UnderTwoWarning) == 1
    assert qel.YoungChildWarning not in categories


@pytest.mark.parametrize("entry", ["child", "population", "uncertainty", "child_plan"])
def test_children_from_2_to_under_5_get_one_note_per_call(entry):
    calls = {
        "child": lambda kids: qel.child(**kids, days=60),
        "population": lambda kids: qel.population(kids, "child", days=60, chunk_size=1,
                                                  workers=2, progress=False),
        "uncertainty": lambda kids: qel.uncertainty("child", draws=2, days=60,
                                                    vary={"intake": 0.1}, chunk_size=2,
                                                    workers=2, **kids),
        "child_plan": lambda kids: qel.child_plan(**kids, goal_centile=50, goal_day=120),
    }
    with pytest.warns(qel.YoungChildWarning) as got:
        calls[entry](TODDLERS)
    assert len(got) == 1
    assert str(got[0].message) == (
        "the child model was calibrated and validated on children of 5 to 18 years (Hall et "
        "al. 2013, Lancet Diabetes Endocrinol 1:97-105); for the 4 children who start from 2 "
        "to under 5 years its results reach beyond that evidence, so read them as estimates")
    # At the caller's line, not inside qel.
    assert got[0].filename == __file__
    # From 5 years, nothing to say.
    assert caught(lambda: calls[entry]({**TODDLERS, "age": [5.0, 6.0, 9.0, 12.0],
                                        "weight": [19.0, 21.0, 30.0, 40.0],
                                        "height": [1.10, 1.16, 1.33, 1.50]})) == []


def test_one_young_child_is_named_by_age():
    with pytest.warns(qel.YoungChildWarning, match="for the child who starts at 2.5 years"):
        qel.child(age=[2.5, 9.0], sex="male", weight=[13.0, 28.0], days=0)


@pytest.mark.extra("uk-who")
def test_childrens_bands_run_under_uk_who():
    kids = {"age": [6.0, 11.0], "sex": ["female", "male"], "weight": [24.0, 45.0],
            "height": [1.18, 1.45], "days": 365}
    plain = qel.child(**kids, reference="uk-who")
    band = qel.uncertainty("child", draws=3, vary={"intake": 0.0}, reference="uk-who",
                           **kids)
    for q in range(len(band.quantiles)):
        np.testing.assert_array_equal(band["BMI_Centile"][q], plain.bmi_centile)
    cdc = qel.uncertainty("child", draws=3, vary={"intake": 0.0}, **kids)
    assert (np.abs(cdc["BMI_Centile"][2, :, 0] - plain.bmi_centile[:, 0]) > 1).all()
    # A spread of intake spreads the centile around the one the child keeps.
    varied = qel.uncertainty("child", draws=100, seed=0, vary={"intake": 0.05},
                             reference="UK-WHO", **kids)
    end = varied["BMI_Centile"][:, :, -1]
    assert (end[0] < plain.bmi_centile[:, -1] - 5).all()
    assert (end[-1] > plain.bmi_centile[:, -1] + 2).all()
    assert (np.abs(end[2] - plain.bmi_centile[:, -1]) < 1).all()


@pytest.mark.extra("uk-who")
def test_cli_childrens_bands_take_the_growth_reference(capsys, tmp_path):
    path = tmp_path / "band.csv"
    assert main(["child", "--age", "6", "--sex", "female", "--weight", "24", "--height",
                 "1.18", "--days", "30", "--draws", "2", "--vary", "intake=0",
                 "--reference", "uk-who", "--series", "BMI_Centile", "--csv", str(path)]) == 0
    capsys.readouterr()
    with open(path, newline="") as f:
        got = [float(row["BMI_Centile"]) for row in csv.DictReader(f)
               if float(row["quantile"]) == 0.5]
    plain = qel.child(age=6, sex="female", weight=24, height=1.18, days=30,
                      reference="uk-who")
    np.testing.assert_allclose(got, plain.bmi_centile[0], rtol=1e-12)


ADULTS = {"weight": [80.0, 95.0], "height": [1.8, 1.7], "age": [40, 55], "sex": "male",
          "days": 60}
SCENARIOS = {"tax": {"intake_change": -40}, "none": {}}


def test_the_scenario_to_compare_with_is_baseline_and_the_old_spelling_still_works():
    new = qel.uncertainty(draws=3, vary={"pal": 0.1}, scenarios=SCENARIOS, baseline="none",
                          **ADULTS)
    assert set(new) == {"tax", "none", "tax - none"}
    with pytest.warns(DeprecationWarning, match="give baseline='none' instead") as got:
        old = qel.uncertainty(draws=3, vary={"pal": 0.1}, scenarios=SCENARIOS,
                              reference="none", **ADULTS)
    assert got[0].filename == __file__
    for name in new:
        np.testing.assert_array_equal(old[name]["Body_Weight"], new[name]["Body_Weight"])
    # Without either, the first scenario is the one compared with.
    assert "none - tax" in qel.uncertainty(draws=3, scenarios=SCENARIOS, **ADULTS)


@pytest.mark.parametrize(("arguments", "message"), [
    ({"model": "adult", "reference": "cdc"},
     "reference names a growth reference, which only the child model takes, got 'cdc' for "
     "the adult model; name the scenario to compare with by baseline="),
    ({"model": "adult", "reference": "tax", "baseline": "none", "scenarios": SCENARIOS},
     'reference must be a growth reference (cdc, uk-who) when baseline is given, got \'tax\''),
    ({"model": "child", "reference": "who"},
     "reference must be a growth reference (cdc, uk-who), got 'who'; the scenario to compare "
     "with is named by baseline="),
    ({"model": "adult", "reference": "other", "scenarios": SCENARIOS},
     "reference must be a growth reference (cdc, uk-who), got 'other'; the scenario to "
     "compare with is named by baseline="),
    ({"model": "adult", "baseline": "other", "scenarios": SCENARIOS},
     "baseline must name a scenario (tax, none), got 'other'"),
    ({"model": "adult", "baseline": "none"},
     "baseline names the scenario to compare with, which needs scenarios, got "
     "baseline='none' without them"),
], ids=["adult-growth", "both", "unknown", "unknown-scenario", "baseline-unknown",
        "baseline-alone"])
def test_band_reference_and_baseline_refusals(arguments, message):
    model = arguments.pop("model")
    people = ADULTS if model == "adult" else {**BOY, "days": 30}
    with pytest.raises(ValueError, match=f"^{re.escape(message)}$"):
        qel.uncertainty(model, draws=2, **people, **arguments)


def test_cli_prints_a_young_child_note_on_one_line(capsys):
    assert main(["child", "--age", "3", "--sex", "male", "--weight", "15", "--days",
                 "30"]) == 0
    err = capsys.readouterr().err.splitlines()
    assert err == ["note: the child model was calibrated and validated on children of 5 to "
                   "18 years (Hall et al. 2013, Lancet Diabetes Endocrinol 1:97-105); for the "
                   "child who starts at 3 years its results reach beyond that evidence, so "
                   "read them as estimates"]


@pytest.mark.parametrize(("argv", "message"), [
    (["child", "--age", "1.5", "--sex", "male", "--weight", "10.5"],
     "qel child: error: --intake maintenance (each child's own baseline, the default) needs "
     "an age of at least 2 years, got 1.5: the child model was not built for infants"),
    (["child-plan", "--age", "1.5", "--sex", "male", "--weight", "10.5", "--goal-centile",
      "50", "--goal-day", "365"],
     "qel child-plan: error: child_plan needs an age of at least 2 years, got 1.5: the "
     "child model was not built for infants"),
], ids=["child", "child-plan"])
def test_cli_refuses_infants_with_a_message(capsys, argv, message):
    with pytest.raises(SystemExit) as exit:
        main(argv)
    assert exit.value.code == 2
    err = capsys.readouterr().err
    assert err.startswith(message) and "--intake reference" in err
    assert "Traceback" not in err


def test_cli_child_runs_on_its_own_baseline_by_default(capsys):
    assert main(["child", "--age", "8", "--sex", "male", "--weight", "30", "--height",
                 "1.30", "--days", "365", "--keep-days", "365"]) == 0
    out = capsys.readouterr().out
    centiles = [line.split()[-2] for line in out.splitlines() if line.split()[:1] == ["0"]
                and len(line.split()) == 9]
    assert centiles == ["83.40", "83.40"]
