"""The population engine, `qel._engine`: what it keeps equals the kernel's result to the bit."""

import re
import threading

import numpy as np
import pytest

import _qel_cpp as m
import qel
from qel import _runtime as qel_engine
from qel._population import chunks as _chunks
from qel._models import prepare_adult, prepare_child
from qel._result import Selection
from qel.series import SERIES

engine = qel_engine.extension()

# More individuals than one block of 64, so that a run splits among threads and ends on
# a partial block.
N = 150
CATEGORY = ["Underweight", "Normal", "Pre-Obese", "Obese", "Unknown"]


def adult_args(dt, days, variant):
    rng = np.random.default_rng(11)
    height = rng.uniform(1.5, 2.0, N)
    weight = rng.uniform(16.0, 42.0, N) * height**2
    steps = int(np.ceil(days / dt))
    ei = np.repeat(rng.uniform(-800.0, 600.0, (1, N)), steps + 1, axis=0)
    ei[steps // 2:] *= -1.0  # a change half way, so every stage row matters
    na = rng.uniform(-200.0, 200.0, (steps + 1, N))
    common = (weight, height, rng.uniform(18.0, 80.0, N), rng.integers(0, 2, N) * 1.0, ei, na,
              rng.uniform(1.4, 2.0, N), rng.uniform(0.4, 0.6, N), rng.uniform(0.3, 0.7, N), dt)
    intake, fat = rng.uniform(1800.0, 3200.0, N), weight * rng.uniform(0.15, 0.4, N)
    return {"adult_baseline": (*common, days, False),
            "adult_ei[intake]": (*common, intake, days, False, True),
            "adult_ei[fat]": (*common, fat, days, False, False),
            "adult_ei_fat": (*common, intake, fat, days, False)}[variant]


def child_args(dt, days, variant):
    rng = np.random.default_rng(12)
    age, sex = rng.uniform(3.0, 14.0, N), rng.integers(0, 2, N) * 1.0
    ref = m.mass_reference(age, sex)
    kids = (age, sex, ref["FFM"] * rng.uniform(0.9, 1.1, N), ref["FM"] * rng.uniform(0.8, 1.2, N))
    if variant == "child_richardson":
        return (*kids, 2700.0, 20.0, 700.0, 0.25, 2.0, 1.0, days, dt, False)
    ei = m.intake_reference(*kids, days, dt).T * rng.uniform(0.9, 1.1, N)
    return (*kids, ei, days, dt, False)


VARIANTS = ["adult_baseline", "adult_ei[intake]", "adult_ei[fat]", "adult_ei_fat",
            "child_classic", "child_richardson"]
# (step, days, kept time points): all, every third, a few, the last one, none.
SAMPLINGS = [(1.0, 40.0, "all"), (1.0, 40.0, slice(0, None, 3)), (0.7, 30.0, [0, 1, 17, 40]),
             (2.5, 41.0, [-1]), (0.5, 20.0, [])]


@pytest.mark.parametrize("threads", [1, 3])
@pytest.mark.parametrize(("dt", "days", "kept"), SAMPLINGS, ids=str)
@pytest.mark.parametrize("variant", VARIANTS)
def test_engine_keeps_the_kernels_values(variant, dt, days, kept, threads):
    entry = variant.split("[")[0]
    model = "adult" if entry.startswith("adult") else "child"
    args = (adult_args if model == "adult" else child_args)(dt, days, variant)
    full = getattr(m, entry)(*args)
    cols = np.arange(len(full["Time"]))
    cols = cols if kept == "all" else np.unique(cols[kept])
    out = getattr(engine, entry)(*args, cols, list(SERIES[model]), threads)
    assert list(out) == ["Time", *SERIES[model]]
    np.testing.assert_array_equal(out["Time"], full["Time"][cols])
    for name in SERIES[model]:
        want = full[name]
        if name == "BMI_Category":
            want = np.array(want, dtype=object).reshape(N, -1)
            np.testing.assert_array_equal(np.array(CATEGORY, dtype=object)[out[name]],
                                          want[:, cols], err_msg=name)
        else:
            np.testing.assert_array_equal(out[name], want[:, cols], err_msg=name)
            assert out[name].shape == (N, len(cols))


@pytest.mark.parametrize("variant", ["adult_baseline", "child_classic"])
def test_engine_returns_only_the_asked_series_in_model_order(variant):
    model = variant.split("_")[0]
    args = (adult_args if model == "adult" else child_args)(1.0, 5.0, variant)
    wanted = list(SERIES[model][::-2])
    out = getattr(engine, variant)(*args, [0, 4], wanted, 1)
    assert list(out) == ["Time", *(s for s in SERIES[model] if s in wanted)]


@pytest.mark.parametrize("variant", VARIANTS)
def test_engine_ignores_check_values(variant):
    entry = variant.split("[")[0]
    model = "adult" if entry.startswith("adult") else "child"
    args = (adult_args if model == "adult" else child_args)(1.0, 5.0, variant)
    at = len(args) - (2 if entry == "adult_ei" else 1)
    assert args[at] is False
    checked = (*args[:at], True, *args[at + 1:])
    plain, out = (getattr(engine, entry)(*a, [0, 4], list(SERIES[model]), 1)
                  for a in (args, checked))
    assert list(out) == list(plain)
    for name in plain:
        np.testing.assert_array_equal(out[name], plain[name], err_msg=name)


@pytest.mark.parametrize(("columns", "series", "threads", "message"), [
    ([0, 6], ["Body_Weight"], 1,
     "columns must be time-point indices below 6, got 6 at position 1"),
    ([2, 2], ["Body_Weight"], 1, "columns must increase strictly, got 2 after 2 at position 1"),
    ([-1], ["Body_Weight"], 1, "columns must be time-point indices of at least 0, got -1 at "
                               "position 0"),
    ([0], ["body_weight"], 1, "series must be names of the adult model's series (Age, "),
    ([0], ["Body_Weight"], 0, "threads must be at least 1, got 0"),
], ids=["beyond", "repeated", "negative", "series", "threads"])
def test_engine_refuses_what_it_cannot_keep(columns, series, threads, message):
    args = adult_args(1.0, 5.0, "adult_baseline")
    with pytest.raises(ValueError, match=re.escape(message)):
        engine.adult_baseline(*args, columns, series, threads)


@pytest.mark.parametrize(("prepare", "kwargs", "intake"), [
    (prepare_adult, dict(weight=[70, 90, 60], height=[1.7, 1.8, 1.6], age=[30, 50, 70],
                         sex=["male", "female", "male"], pal=1.7, baseline_fat=[20, 30, 15]),
     "intake_change"),
    (prepare_child, dict(age=[6, 9, 6], sex=["male", "female", "female"],
                         fat_free_mass=[18, 24, 17], fat_mass=[4, 7, 5]), "intake"),
], ids=["adult", "child"])
@pytest.mark.parametrize(("series", "keep_days", "dt"), [
    (None, "all", 1.0), (["Body_Weight", "Fat_Mass"], 4, 0.5), (["Age"], "last", 1.0),
    (["Body_Weight"], [0, 3, 12], 1.5)], ids=str)
def test_a_selected_run_equals_the_selected_kernel_result(prepare, kwargs, intake, series,
                                                          keep_days, dt):
    change = {0: 0, 5: -300, 12: 200} if intake == "intake_change" else {0: 1500, 12: 2100}
    run = prepare(**kwargs, days=12, dt=dt, **{intake: change})
    got = run.run(Selection(run.model, series, keep_days))
    want = run.run().select(series, keep_days)
    assert list(got.series) == list(want.series)
    np.testing.assert_array_equal(got.time, want.time)
    for k in want.series:
        assert got.series[k].dtype == want.series[k].dtype, k
        np.testing.assert_array_equal(got.series[k], want.series[k], err_msg=k)


def test_twenty_year_chunks_hold_thousands_when_they_keep_a_sample():
    run = prepare_adult(weight=80, height=1.8, age=40, sex="male", days=7300)
    kept = Selection("adult", ["Body_Weight"], 30)
    rows = _chunks.Execution().rows
    assert rows(run, kept) >= 2000
    assert rows(run) == rows(run, Selection("adult")) < 100


def test_population_run_through_the_engine_equals_one_call():
    people = dict(weight=[70.0, 95.0, 60.0, 82.0], height=[1.7, 1.8, 1.6, 1.75],
                  age=[30.0, 50.0, 70.0, 45.0], sex=["male", "female", "male", "female"])
    one = qel.adult(**people, days=60, intake_change=-300).select(["BMI_Category", "Glycogen"], 7)
    got = qel.population(people, days=60, intake_change=-300, series=["glycogen", "bmi_category"],
                         keep_days=7, chunk_size=3, workers=1, progress=False)
    assert list(got.series) == list(one.series)
    for k in one.series:
        np.testing.assert_array_equal(got[k], one[k], err_msg=k)


def test_a_chunk_off_the_main_thread_runs_on_one_thread():
    seen = []
    t = threading.Thread(target=lambda: seen.append(qel_engine.threads()))
    t.start()
    t.join()
    assert seen == [1] and qel_engine.threads() >= 1
