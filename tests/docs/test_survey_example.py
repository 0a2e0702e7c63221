"""The synthetic weighted survey of examples/survey.py, which the gallery's levy study
runs: its weights stand for the stated population, over-sampled groups weigh less, and
the same survey comes out on every machine."""

import importlib.util
from pathlib import Path

import numpy as np
import pytest

ROOT = Path(__file__).resolve().parents[2]


def load_example():
    spec = importlib.util.spec_from_file_location("survey", ROOT / "examples" / "survey.py")
    assert spec is not None and spec.loader is not None
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def test_survey_weights_represent_the_population_and_undo_the_oversampling():
    survey = load_example()
    made = survey.make(4000)
    w = made["survey_weight"]
    assert w.sum() == pytest.approx(10_000_000, rel=1e-6) and (w > 0).all()
    # Groups C and D are sampled at twice their share: their respondents weigh about half
    # as much, and the weighted shares come back to the population's 60/20/12/8 %.
    weighted = {g: w[made["ethnicity"] == g].sum() / w.sum() for g in "ABCD"}
    assert weighted == pytest.approx(dict(zip("ABCD", [0.6, 0.2, 0.12, 0.08])), abs=0.03)
    assert np.mean(made["ethnicity"] == "C") > 0.18  # over-sampled
    bmi = made["weight"] / made["height"] ** 2
    assert 16.5 <= bmi.min() and bmi.max() <= 56  # 17 to 55, rounded weights and heights
    again = survey.make(4000)
    for k in made:
        np.testing.assert_array_equal(made[k], again[k])


@pytest.mark.parametrize("argv", [[], ["0", "x.csv"], ["10", "x.txt"]])
def test_survey_script_refuses_bad_arguments(argv, tmp_path, monkeypatch):
    pytest.importorskip("pandas")
    monkeypatch.chdir(tmp_path)
    with pytest.raises(SystemExit, match="usage|FILE must end"):
        load_example().main(argv)
