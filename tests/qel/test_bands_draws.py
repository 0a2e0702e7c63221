"""What the uncertainty bands draw, held to the distributions their inputs are said to follow.

Each drawn input is normal around its value, truncated to the model's domain: pal with
the spread as an absolute SD; masses and intakes with the spread as a relative SD; the
adherence factor of an intake (change) normal around 1. The tests compare sample moments
and quantiles with the stated distribution within sampling error (about four standard
errors, from fixed seeds), so a spread that is twice as wide, or absolute where it should
be relative, fails them.
"""

import math

import numpy as np
import pytest

import qel
from qel._models import prepare_adult, prepare_child
from qel._draws import expand

ADULT = dict(weight=80.0, height=1.8, age=40.0, sex="male")
CHILD = dict(age=10.0, sex="female", fat_free_mass=27.0, fat_mass=7.0)
DRAWS = 20_000


def _phi(x):
    return 0.0 if math.isinf(x) else math.exp(-0.5 * x * x) / math.sqrt(2 * math.pi)


def _cdf(x):
    return 0.5 * math.erfc(-x / math.sqrt(2))


def truncated_normal(a, b):
    """Mean and SD of the standard normal truncated to [a, b]."""
    z = _cdf(b) - _cdf(a)
    mean = (_phi(a) - _phi(b)) / z
    a_phi = 0.0 if math.isinf(a) else a * _phi(a)
    b_phi = 0.0 if math.isinf(b) else b * _phi(b)
    return mean, math.sqrt(1 + (a_phi - b_phi) / z - mean * mean)


def stated(kind, value, spread, low, high):
    """Mean and SD of an input drawn as stated: `value` + spread * Z ("absolute") or
    `value` * (1 + spread * Z) ("relative"), Z standard normal, kept in [low, high]."""
    if kind == "absolute":
        m, s = truncated_normal((low - value) / spread, (high - value) / spread)
        return value + spread * m, spread * s
    m, s = truncated_normal((low / value - 1) / spread, (high / value - 1) / spread)
    return value * (1 + spread * m), value * spread * s


def _baseline_intake():
    """The adult model's own estimate of ADULT's intake at the start."""
    return float(qel.adult(**ADULT, days=0)["Energy_Intake"][0, 0])


# (model, arguments, input, spread, kind, value, low, high, where the draws are found)
CASES = [
    # Near 1, pal's truncation takes a good part of the lower tail.
    ("adult", {"pal": 1.3}, "pal", 0.25, "absolute", 1.3, 1.0, 5.0, "pal"),
    ("adult", {"pal": 1.7}, "pal", 0.1, "absolute", 1.7, 1.0, 5.0, "pal"),
    # Truncated on both sides: above 0, below body weight.
    ("adult", {"baseline_fat": 30.0}, "baseline_fat", 0.5, "relative", 30.0, 0.0, 80.0,
     "baseline_fat"),
    ("adult", {"baseline_intake": 2500.0}, "baseline_intake", 0.1, "relative", 2500.0, 0.0,
     math.inf, "baseline_intake"),
    # Not given: the model's estimate is varied.
    ("adult", {}, "baseline_intake", 0.6, "relative", _baseline_intake, 0.0, math.inf,
     "baseline_intake"),
    ("adult", {"intake_change": -250.0}, "intake_change", 0.5, "relative", 1.0, 0.0,
     math.inf, "intake_change.factor"),
    ("child", {}, "fat_mass", 0.6, "relative", 7.0, 0.0, math.inf, "fat_mass"),
    ("child", {}, "fat_free_mass", 0.1, "relative", 27.0, 0.0, math.inf, "fat_free_mass"),
    # The reference intake, scaled by adherence; far into the truncation.
    ("child", {}, "intake", 0.8, "relative", 1.0, 0.0, math.inf, "intake_factor"),
    ("child", {"intake": 1900.0}, "intake", 0.3, "relative", 1.0, 0.0, math.inf,
     "intake_factor"),
    ("child", {"intake": "maintenance", "intake_change": 250.0}, "intake_change", 0.5,
     "relative", 1.0, 0.0, math.inf, "intake_change.factor"),
]


@pytest.mark.parametrize(("model", "arguments", "name", "spread", "kind", "value", "low",
                          "high", "where"), CASES,
                         ids=["pal-truncated", "pal", "fat", "intake", "intake-estimated",
                              "adherence", "child-fat", "child-fat-free", "child-reference",
                              "child-intake", "child-change"])
def test_drawn_inputs_follow_their_stated_distribution(model, arguments, name, spread, kind,
                                                       value, low, high, where):
    prepare = prepare_adult if model == "adult" else prepare_child
    run = expand(prepare(**(ADULT if model == "adult" else CHILD), **arguments), DRAWS,
                 {name: spread}, 7)
    drawn = run
    for part in where.split("."):
        drawn = getattr(drawn, part)
    drawn = np.asarray(drawn)
    assert drawn.shape == (DRAWS,)
    value = value() if callable(value) else value
    mean, sd = stated(kind, value, spread, low, high)
    # Standard errors of the sample mean and SD; a truncated normal has lighter tails than
    # the normal, whose SD's standard error is sd / sqrt(2 n).
    assert abs(drawn.mean() - mean) < 4 * sd / math.sqrt(DRAWS), (drawn.mean(), mean)
    assert abs(drawn.std() - sd) < 4 * sd / math.sqrt(2 * DRAWS), (drawn.std(), sd)
    assert drawn.min() >= low and drawn.max() <= high


def draw(rng, n, value, spread, kind, low, high):
    """`n` values drawn as stated, outside draws drawn again."""
    out = np.full(n, np.nan)
    todo = np.arange(n)
    while todo.size:
        z = rng.standard_normal(todo.size)
        v = value + spread * z if kind == "absolute" else value * (1 + spread * z)
        ok = (v > low) & (v <= high) if kind == "relative" else (v >= low) & (v <= high)
        out[todo[ok]] = v[ok]
        todo = todo[~ok]
    return out


BAND_DRAWS = 4_000
YEAR = dict(ADULT, days=365, intake_change=-250.0, pal=1.6, baseline_fat=20.0)


@pytest.mark.parametrize(("name", "spread"), [
    ("pal", 0.1), ("baseline_fat", 0.2), ("baseline_intake", 0.05), ("intake_change", 0.3),
    # Adherence to sitting still: 80 % less activity, scaled by the drawn factor, reaches
    # the floor of no activity at all (-1) in about a third of the draws.
    ("activity_change", 0.5),
], ids=str)
def test_band_quantiles_match_an_independent_monte_carlo(name, spread):
    arguments = dict(YEAR)
    if name == "baseline_intake":
        arguments["baseline_intake"] = 2650.0
    if name == "activity_change":
        arguments["activity_change"] = -0.8
    band = qel.uncertainty(draws=BAND_DRAWS, vary={name: spread}, seed=11,
                           series="Body_Weight", keep_days="last", **arguments)
    rng = np.random.default_rng(2026)
    if name == "pal":
        arguments["pal"] = draw(rng, BAND_DRAWS, 1.6, spread, "absolute", 1.0, 5.0)
    elif name in ("intake_change", "activity_change"):
        factor = draw(rng, BAND_DRAWS, 1.0, spread, "relative", 0.0, math.inf)
        # One row per person: everybody must then be given as many.
        changed = arguments[name] * factor
        if name == "activity_change":
            # No less activity than none.
            changed = np.maximum(changed, -1.0)
            assert 0.2 < np.mean(changed == -1.0) < 0.5
        arguments[name] = changed[:, None]
        arguments["weight"] = np.full(BAND_DRAWS, arguments["weight"])
    else:
        high = 80.0 if name == "baseline_fat" else math.inf
        arguments[name] = draw(rng, BAND_DRAWS, arguments[name], spread, "relative", 0.0, high)
    end = qel.adult(**arguments).body_weight[:, -1]
    # Distinct end weights, so that a share below a quantile measures it.
    assert end.shape == (BAND_DRAWS,) and len(np.unique(end)) > BAND_DRAWS // 2
    for q, got in zip(band.quantiles, band["Body_Weight"][:, 0, -1]):
        # Where the band's quantile falls among the Monte Carlo's runs: both samples have
        # the error of a quantile, sqrt(q (1 - q) / n) in probability. Runs that end on
        # the same weight (everybody at the floor of activity) share one place.
        below, at_most = np.mean(end < got), np.mean(end <= got)
        error = 4 * math.sqrt(2 * q * (1 - q) / BAND_DRAWS)
        assert below - error < q < at_most + error, (q, below, at_most)
