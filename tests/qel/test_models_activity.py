"""Activity changes of adults: delta becomes delta * (1 + a), read at the intake's rows."""

import math
import re

import numpy as np
import pytest

import _qel_cpp as m
from qel import _runtime as qel_engine
from qel.series import SERIES

engine = qel_engine.extension()
N = 70  # more than one block of 64
NUMERIC = [s for s in SERIES["adult"] if s != "BMI_Category"]


def adult_args(variant, dt=1.0, days=30.0):
    rng = np.random.default_rng(19)
    height = rng.uniform(1.5, 2.0, N)
    weight = rng.uniform(18.0, 40.0, N) * height**2
    steps = math.ceil(days / dt)
    ei = np.repeat(rng.uniform(-700.0, 500.0, (1, N)), steps + 1, axis=0)
    ei[steps // 2:] *= -1.0
    na = rng.uniform(-200.0, 200.0, (steps + 1, N))
    common = (weight, height, rng.uniform(18.0, 80.0, N), rng.integers(0, 2, N) * 1.0, ei, na,
              rng.uniform(1.4, 2.0, N), rng.uniform(0.4, 0.6, N), rng.uniform(0.3, 0.7, N), dt)
    intake, fat = rng.uniform(1800.0, 3200.0, N), weight * rng.uniform(0.15, 0.4, N)
    return {"adult_baseline": (*common, days, False),
            "adult_ei[intake]": (*common, intake, days, False, True),
            "adult_ei[fat]": (*common, fat, days, False, False),
            "adult_ei_fat": (*common, intake, fat, days, False)}[variant]


def activity_matrix(rows, seed=5):
    """Changes from -30 % to +40 %, different on every row, so every stage row matters."""
    return np.random.default_rng(seed).uniform(-0.3, 0.4, (rows, N))


def days_of(entry, args):
    return args[{"adult_baseline": 10, "adult_ei": 11, "adult_ei_fat": 12}[entry]]


def run(variant, args, activity=None):
    entry = variant.split("[")[0]
    cols = np.arange(math.ceil(days_of(entry, args) / args[9]) + 1)
    extra = () if activity is None else (activity,)
    return getattr(engine, entry)(*args, cols, list(SERIES["adult"]), 1, *extra)


def initial_state(variant, args):
    """Baseline intake, fat, lean, ECF, rmr, delta and K as the model derives them."""
    w, ht, a, s, _, _, pal, bcf, _, _ = args[:10]
    rmr_h = (9.99 * w + 625.0 * ht) - 4.92 * a
    rmr = (rmr_h + 5.0) * (1.0 - s) + (rmr_h - 161.0) * s
    ecf = ((((0.025 * a + 9.57 * ht) + 0.191 * w) - 12.4) * (1.0 - s)
           + ((5.98 * ht - 4.0) + 0.167 * w) * s)
    b = np.log(w / (ht * ht))
    fat_formula = (((37.31 * b + 0.14 * a) - 103.94) * w / 100.0 * (1.0 - s)
                   + ((39.96 * b + 0.14 * a) - 102.01) * w / 100.0 * s)
    if variant == "adult_baseline":
        ei, fat = rmr * pal, fat_formula
    elif variant == "adult_ei[intake]":
        ei, fat = args[10], fat_formula
    elif variant == "adult_ei[fat]":
        ei, fat = rmr * pal, args[10]
    else:
        ei, fat = args[10], args[11]
    lean = w - ((ecf + fat) + 3.7 * 0.5)
    delta = ((1.0 - 0.1) * pal - 1.0) * rmr / w
    k = (((rmr * pal - 21.98853 * lean) - 3.107075 * fat) - delta * w)
    return ei, fat, lean, ecf, delta, k


def transcription(variant, args, activity):
    """The adult equations step by step in plain NumPy, with delta * (1 + a)."""
    w, ht, age, _, ei_change, na_change, _, bcf, cf, h = args[:10]
    days = days_of(variant.split("[")[0], args)
    bei, fat0, lean0, ecf0, delta, k = initial_state(variant, args)
    cbi = bcf * bei
    kg = cbi / (0.5 * 0.5)
    rho_g, rho_f, rho_l, gf, gl = 4206.501, 9440.727, 1816.444, 3.107075, 21.98853
    c = 2.0010130152052907

    def row(t):
        return int(math.floor(t / h))

    def fat(lean):
        return fat0 * np.exp((lean - lean0) * rho_l / (rho_f * c))

    def d(t):
        return delta * (1.0 + activity[row(t)])

    def dg(t, g):
        return ((ei_change[row(t)] + bei) * cf - (g * g) * kg) / rho_g

    def rate(t, lean, g, at, ecf):
        f = fat(lean)
        dei = ei_change[row(t)]
        bw = ((f + lean) + ecf) + 3.7 * g
        num = ((((((bw * d(t) + k) + 0.1 * dei) + at) - (dei + bei)) + rho_g * dg(t, g))
               + gl * lean) + gf * f
        return num / (-1.0189873406995034 * f - 2.253772490190639) * (c / rho_l)

    def expend(t, lean, f, bw, at):
        return ((((bw * d(t) + k) + 0.1 * ei_change[row(t)]) + at) + gl * lean) + gf * f

    def rk4(f, t, x):
        k1 = f(t, x)
        k2 = f(0.5 * h + t, x + 0.5 * h * k1)
        k3 = f(0.5 * h + t, x + 0.5 * h * k2)
        k4 = f(h + t, x + h * k3)
        return (((2.0 * k2 + k1) + 2.0 * k3) + k4) * h / 6.0 + x

    def dat(t, at):
        return (0.14 * ei_change[row(t)] - at) * (1.0 / 14.0)

    def decf(t, e):
        ci = (ei_change[row(t)] + bei) * cf
        return ((na_change[row(t)] - 3000.0 * (e - ecf0)) - 4000.0 * (1.0 - ci / cbi)) / 3220.0

    steps = min(math.ceil(days / h), len(ei_change) - 1)
    at, ecf, g, lean = np.zeros(N), ecf0.copy(), np.full(N, 0.5), lean0.copy()
    bw0 = ((fat(lean) + lean) + ecf) + 3.7 * g
    out = {"Body_Weight": [w], "Fat_Mass": [fat(lean)], "Lean_Mass": [lean],
           "Total_Expenditure": [expend(0.0, lean, fat(lean), bw0, at)]}
    t = 0.0
    for _ in range(steps):
        at_n, ecf_n, g_n = rk4(dat, t, at), rk4(decf, t, ecf), rk4(dg, t, g)
        mid = [(x_n + x) * 0.5 for x_n, x in ((g_n, g), (at_n, at), (ecf_n, ecf))]
        k1 = rate(t, lean, g, at, ecf)
        k2 = rate(0.5 * h + t, lean + 0.5 * h * k1, *mid)
        k3 = rate(0.5 * h + t, lean + 0.5 * h * k2, *mid)
        k4 = rate(h + t, lean + h * k3, g_n, at_n, ecf_n)
        lean = (((2.0 * k2 + k1) + 2.0 * k3) + k4) * h / 6.0 + lean
        at, ecf, g, t = at_n, ecf_n, g_n, t + h
        f = fat(lean)
        bw = ((f + lean) + ecf) + 3.7 * g
        for key, v in (("Body_Weight", bw), ("Fat_Mass", f), ("Lean_Mass", lean),
                       ("Total_Expenditure", expend(t, lean, f, bw, at))):
            out[key].append(v)
    return {key: np.stack(v, axis=1) for key, v in out.items()}


VARIANTS = ["adult_baseline", "adult_ei[intake]", "adult_ei[fat]", "adult_ei_fat"]


@pytest.mark.parametrize("variant", VARIANTS)
@pytest.mark.parametrize("zero", [np.zeros, lambda shape: np.full(shape, -0.0)],
                         ids=["0", "-0"])
def test_no_activity_change_gives_the_kernels_result_to_the_bit(variant, zero):
    args = adult_args(variant, dt=0.7, days=25.0)
    full = getattr(m, variant.split("[")[0])(*args)
    out = run(variant, args, zero(args[4].shape))
    for name in NUMERIC:
        np.testing.assert_array_equal(out[name], full[name], err_msg=name)
    labels = np.array(["Underweight", "Normal", "Pre-Obese", "Obese", "Unknown"])
    np.testing.assert_array_equal(labels[out["BMI_Category"]],
                                  np.array(full["BMI_Category"]))


@pytest.mark.parametrize("variant", VARIANTS)
@pytest.mark.parametrize(("dt", "days"), [(1.0, 30.0), (0.7, 20.0)], ids=str)
def test_activity_change_follows_the_equations(variant, dt, days):
    args = adult_args(variant, dt=dt, days=days)
    act = activity_matrix(len(args[4]))
    out = run(variant, args, act)
    want = transcription(variant, args, act)
    for name, v in want.items():
        np.testing.assert_allclose(out[name], v, rtol=1e-12, atol=0, err_msg=name)
    # And the change does change the run: more activity, less weight.
    assert not np.array_equal(out["Body_Weight"], run(variant, args)["Body_Weight"])


def test_more_activity_spends_more_and_loses_weight():
    args = adult_args("adult_baseline", days=60.0)
    base = run("adult_baseline", args)
    more = run("adult_baseline", args, np.full(args[4].shape, 0.2))
    assert (more["Total_Expenditure"][:, 0] > base["Total_Expenditure"][:, 0]).all()
    assert (more["Body_Weight"][:, -1] < base["Body_Weight"][:, -1]).all()


@pytest.mark.parametrize(("activity", "message"), [
    (np.zeros((31, N - 1)), f"activity_change must have one column per individual ({N}), "
                            f"got {N - 1}"),
    (np.zeros((0, N)), "activity_change must have at least 1 row (the activity change at the "
                       "start), got 0"),
    (np.zeros((30, N)), "activity_change must have at least 31 rows for a run of 30 steps, "
                        "got 30"),
    (np.zeros(N), "array has incorrect number of dimensions: 1; expected 2"),
], ids=["columns", "no rows", "short", "1-D"])
def test_engine_refuses_an_activity_change_it_cannot_read(activity, message):
    with pytest.raises(ValueError, match=re.escape(message)):
        run("adult_baseline", adult_args("adult_baseline"), activity)


def test_activity_change_layouts_give_the_same_run():
    args = adult_args("adult_baseline", days=12.0)
    act = activity_matrix(len(args[4])).astype(np.float32).astype(np.float64)
    want = run("adult_baseline", args, act)
    for layout in (act.tolist(), act.astype(np.float32),
                   np.asfortranarray(act), act[::-1][::-1]):
        got = run("adult_baseline", args, layout)
        np.testing.assert_array_equal(got["Body_Weight"], want["Body_Weight"])


# The Python layer: qel.adult, populations and scenarios.
import dataclasses  # noqa: E402

import qel  # noqa: E402
from qel._models import Daily, prepare_adult  # noqa: E402

PEOPLE = dict(weight=[80.0, 95.0, 62.0], height=[1.8, 1.7, 1.62], age=[40, 55, 31],
              sex=["male", "female", "female"], days=40, intake_change=-300)
OPTIONAL = {"computed": {}, "intake": {"baseline_intake": 2600}, "fat": {"baseline_fat": 20},
            "both": {"baseline_intake": 2600, "baseline_fat": 20}}


def assert_results_equal(a, b):
    assert list(a.series) == list(b.series)
    np.testing.assert_array_equal(a.time, b.time)
    for name in a.series:
        np.testing.assert_array_equal(a[name], b[name], err_msg=name)


@pytest.mark.parametrize("optional", OPTIONAL.values(), ids=list(OPTIONAL))
def test_qel_adult_at_no_activity_change_is_the_kernels_run_to_the_bit(optional):
    run = prepare_adult(**PEOPLE, **optional)
    assert run.activity_change is None
    want = run.run()
    # Through the engine, with a change of zero read at every stage.
    zero = dataclasses.replace(run, activity_change=Daily(np.zeros((1, 1))))
    assert_results_equal(zero.run(), want)
    assert_results_equal(qel.adult(**PEOPLE, **optional, activity_change={0: 0, 20: -0.0}), want)


def test_qel_adult_takes_activity_change_in_every_form():
    days = PEOPLE["days"]
    step = [0.0] * 10 + [0.3] * (days - 9)
    want = qel.adult(**PEOPLE, activity_change=np.array([[0.0] * 10 + [0.3] * (days - 9)] * 3))
    for form in (step, {0: 0, 9: 0, 10: 0.3}, np.array([step] * 3)):
        got = qel.adult(**PEOPLE, activity_change=form, interpolation="Linear")
        assert_results_equal(got, want)
    per_person = qel.adult(**PEOPLE, activity_change=[[0.0], [0.2], [0.4]])
    alone = qel.adult(**{**PEOPLE, "weight": 95.0, "height": 1.7, "age": 55, "sex": "female"},
                      activity_change=0.2)
    np.testing.assert_array_equal(per_person.body_weight[1], alone.body_weight[0])


def test_qel_adult_selection_of_an_active_run():
    run = prepare_adult(**PEOPLE, activity_change=0.2)
    full = run.run()
    kept = run.run(qel._result.Selection("adult", ["Body_Weight"], keep_days=10))
    np.testing.assert_array_equal(kept.body_weight, full.body_weight[:, ::10])


@pytest.mark.parametrize(("value", "error", "message"), [
    (-1.5, ValueError, "activity_change must be a relative change of at least -1 (0.2 is 20 % "
                       "more activity), got -1.5"),
    ("much", TypeError, "activity_change must be a number, one value per day, or {day: value} "
                        "points, got 'much'"),
], ids=["below -1", "text"])
def test_qel_adult_refuses_activity_change(value, error, message):
    with pytest.raises(error, match=re.escape(message)):
        qel.adult(**PEOPLE, activity_change=value)


@pytest.mark.parametrize(("chunk_size", "workers"), [(None, 1), (2, 2)], ids=str)
def test_population_column_and_shared_argument_and_scenarios(chunk_size, workers):
    table = {k: PEOPLE[k] for k in ("weight", "height", "age", "sex")}
    change = [0.0, 0.2, 0.5]
    want = qel.adult(**PEOPLE, activity_change=np.array(change)[:, None])
    column = qel.population({**table, "activity_change": change}, days=40, intake_change=-300,
                            chunk_size=chunk_size, workers=workers, progress=False)
    for name in want.series:
        np.testing.assert_array_equal(column[name], want[name], err_msg=name)
    walk = qel.adult(**PEOPLE, activity_change=0.2)
    shared = qel.population(table, days=40, intake_change=-300, activity_change=0.2,
                            workers=1, progress=False)
    np.testing.assert_array_equal(shared.body_weight, walk.body_weight)
    both = qel.population(table, days=40, intake_change=-300, workers=1, progress=False,
                          scenarios={"baseline": {}, "walk": {"activity_change": 0.2}})
    np.testing.assert_array_equal(both["walk"].body_weight, walk.body_weight)
    np.testing.assert_array_equal(both["baseline"].body_weight,
                                  qel.adult(**PEOPLE).body_weight)


# Uncertainty: adherence to the activity change.
from qel._draws import expand  # noqa: E402


@pytest.mark.parametrize("activity", [0.0, 0.2], ids=["none", "walk"])
def test_no_spread_in_activity_adherence_gives_the_plain_run(activity):
    plain = qel.adult(**PEOPLE, activity_change=activity)
    band = qel.uncertainty(draws=3, vary={"activity_change": 0.0, "pal": 0.0},
                           activity_change=activity, **PEOPLE)
    for name, values in band.series.items():
        for q in values:
            np.testing.assert_array_equal(q, plain[name], err_msg=name)


def test_activity_adherence_scales_the_whole_change_and_stops_at_minus_one():
    base = prepare_adult(**PEOPLE, activity_change={0: 0, 20: -0.6})
    run = expand(base, 200, {"activity_change": 1.0}, 2)
    factor = run.activity_change.factor
    rows = base.activity_change.rows(base.steps, base.dt, base.n)[:, np.repeat(np.arange(3), 200)]
    np.testing.assert_array_equal(run.activity_change.rows(run.steps, run.dt, run.n),
                                  np.maximum(rows * factor, -1.0))
    assert (factor * 0.6 > 1).any() and (factor >= 0).all()
    # Without an activity change there is nothing to adhere to.
    assert expand(prepare_adult(**PEOPLE), 4, {"activity_change": 0.5}, 2).activity_change is None


# Plans and estimates.
@pytest.mark.parametrize("given", [{"goal_day": [60, 90]}, {"intake": [1800, 2000]}],
                         ids=["goal_day", "intake"])
def test_a_plan_without_activity_change_is_the_plan_it_was(given):
    people = dict(weight=[95.0, 70.0], height=[1.75, 1.6], age=[45, 30],
                  sex=["female", "male"], goal_weight=[90.0, 68.0], **given)
    want, got = qel.plan(**people), qel.plan(**people, activity_change=[0.0, -0.0])
    for name in ("goal_day", "intake_change", "intake", "maintenance_intake"):
        np.testing.assert_array_equal(getattr(got, name), getattr(want, name), err_msg=name)


def test_more_activity_lets_a_plan_eat_more():
    people = dict(weight=95.0, height=1.75, age=45, sex="female", goal_weight=85.0,
                  goal_day=180)
    still, walk = qel.plan(**people), qel.plan(**people, activity_change=[0.0, 0.2, 0.4])
    assert walk.n_individuals == 3
    np.testing.assert_array_equal(walk.intake[0], still.intake[0])
    assert (np.diff(walk.intake) > 0).all() and (np.diff(walk.maintenance_intake) > 0).all()


def test_plan_refuses_an_activity_change_below_minus_one():
    message = ("activity_change must be a constant relative change of at least -1, one for "
               "everybody or one per individual, got -2.0")
    with pytest.raises(ValueError, match=re.escape(message)):
        qel.plan(weight=95.0, height=1.75, age=45, sex="female", goal_weight=85.0,
                 goal_day=180, activity_change=-2.0)


# The command line.
from qel.cli import main  # noqa: E402

CLI_PEOPLE = ["--weight", "80", "95", "--height", "1.8", "1.7", "--age", "40", "55", "--sex",
              "male", "female"]
CLI_WANT = dict(weight=[80, 95], height=[1.8, 1.7], age=[40, 55], sex=["male", "female"])


def csv_column(path, name):
    """A column of a CSV file written by qel, as numbers."""
    import csv

    with open(path, newline="") as f:
        return np.array([float(row[name]) for row in csv.DictReader(f)])


def cli_weights(capsys, tmp_path, *argv):
    assert main([*argv, "--series", "Body_Weight", "--csv", str(tmp_path / "a.csv")]) == 0
    capsys.readouterr()
    return csv_column(tmp_path / "a.csv", "Body_Weight").reshape(2, -1)


@pytest.mark.parametrize(("tokens", "value"), [
    (["20%"], 0.2), (["0.2"], 0.2), (["-0.1", "15%"], [[-0.1], [0.15]]),
    (["0:0,30:20%"], {0: 0, 30: 0.2}), (["0:0,", "30:0.2"], {0: 0, 30: 0.2}),
], ids=["percent", "fraction", "per person", "points", "split points"])
def test_command_line_activity_change(tokens, value, capsys, tmp_path):
    got = cli_weights(capsys, tmp_path, "adult", *CLI_PEOPLE, "--days", "40",
                      "--intake-change", "-300", "--activity-change", *tokens)
    want = qel.adult(**CLI_WANT, days=40, intake_change=-300, activity_change=value)
    np.testing.assert_array_equal(got, want.body_weight)


def test_command_line_population_scenario_and_plan_take_activity(capsys, tmp_path):
    (tmp_path / "people.csv").write_text("weight,height,age,sex\n80,1.8,40,male\n"
                                         "95,1.7,55,female\n")
    assert main(["population", str(tmp_path / "people.csv"), "--days", "40", "--workers", "1",
                 "--activity-change", "20%", "--keep-days", "last",
                 "--csv", str(tmp_path / "p.csv")]) == 0
    walk = qel.adult(**CLI_WANT, days=40, activity_change=0.2)
    np.testing.assert_array_equal(csv_column(tmp_path / "p.csv", "Body_Weight"),
                                  walk.body_weight[:, -1])
    assert main(["population", str(tmp_path / "people.csv"), "--days", "40", "--workers", "1",
                 "--scenario", "baseline:", "--scenario", "walk:activity_change=0:0,10:20%",
                 "--no-progress"]) == 0
    out = capsys.readouterr().out
    walk = qel.adult(**CLI_WANT, days=40, activity_change={0: 0, 10: 0.2})
    assert f"{walk.body_weight[:, -1].mean():.2f}" in out
    assert main(["plan", *CLI_PEOPLE, "--goal-weight", "75", "90", "--goal-day", "180",
                 "--activity-change", "20%"]) == 0
    p = qel.plan(**CLI_WANT, goal_weight=[75, 90], goal_day=180, activity_change=0.2)
    out = capsys.readouterr().out
    assert f"eat {p.intake[0]:,.0f} kcal/day" in out
    assert "Both while spending 20% more energy on physical activity than now." in out
    assert main(["estimate", "--days", "0,28", "--weight", "95,94", "--height", "1.75", "--age",
                 "45", "--sex", "female", "--activity-change", "10%"]) == 0
    e = qel.estimate_intake(days=[0, 28], weight=[95, 94], height=1.75, age=45, sex="female",
                            activity_change=0.1)
    assert f"{e.intake[0, 0]:.0f}" in capsys.readouterr().out


@pytest.mark.parametrize(("argv", "message"), [
    (["adult", *CLI_PEOPLE, "--activity-change", "lots"],
     "qel adult: error: argument --activity-change: expected a fraction such as 0.2 or a "
     "percentage such as 20%, got 'lots'"),
    (["adult", *CLI_PEOPLE, "--activity-change", "0:0,30:x%"],
     "qel adult: error: argument --activity-change: expected a fraction such as 0.2 or a "
     "percentage such as 20%, got 'x%'"),
    (["adult", *CLI_PEOPLE, "--activity-change=-150%"],
     "qel adult: error: activity_change must be a relative change of at least -1 (0.2 is 20 % "
     "more activity), got -1.5"),
    (["population", "x.csv", "--scenario", "walk:activity_change=fast"],
     "qel population: error: --scenario walk: activity_change expected a fraction such as 0.2 "
     "or a percentage such as 20%, got 'fast'"),
], ids=["word", "point", "below -1", "scenario"])
def test_command_line_activity_errors(argv, message, capsys):
    with pytest.raises(SystemExit) as exit:
        main(argv)
    assert exit.value.code == 2
    assert message in capsys.readouterr().err


def test_engine_stub_gives_each_adult_entry_both_overloads():
    import ast
    from pathlib import Path

    stub = Path(__file__).resolve().parents[2] / "python" / "qel" / "_engine.pyi"
    counts: dict[str, list[int]] = {}
    for f in ast.parse(stub.read_text()).body:
        if isinstance(f, ast.FunctionDef):
            counts.setdefault(f.name, []).append(len(f.args.posonlyargs))
    for name in ("adult_baseline", "adult_ei", "adult_ei_fat"):
        doc = getattr(engine, name).__doc__
        module = sorted(len(re.findall(r"arg\d+:", line)) for line in doc.splitlines()
                        if re.match(rf"\d+\. {name}\(", line))
        assert sorted(counts[name]) == module, name
        assert module[1] == module[0] + 1
    # Every entry, overloaded or not, has the parameters the stub gives it.
    for name, stubbed in counts.items():
        doc = getattr(engine, name).__doc__
        lines = doc.splitlines()
        if "Overloaded function." in doc:
            lines = [line for line in lines if re.match(rf"\d+\. {name}\(", line)]
        module = sorted(len(re.findall(r"arg\d+:", line)) for line in lines
                        if re.match(rf"(\d+\. )?{name}\(", line))
        assert sorted(stubbed) == module, name


def test_the_documented_man_spends_a_fifth_more_on_activity_on_day_0():
    man = dict(weight=80, height=1.8, age=40, sex="male", days=1, intake_change=-300)
    diet, walk = qel.adult(**man), qel.adult(**man, activity_change=0.2)
    rmr = 9.99 * 80 + 625 * 1.8 - 4.92 * 40 + 5
    assert rmr == pytest.approx(1732.4, abs=1e-9)
    more = walk.total_expenditure[0, 0] - diet.total_expenditure[0, 0]
    assert more == pytest.approx(0.2 * (0.9 * 1.5 - 1) * rmr, rel=1e-12)
    assert round(more, 1) == 121.3 and round(diet.total_expenditure[0, 0], 2) == 2568.60
