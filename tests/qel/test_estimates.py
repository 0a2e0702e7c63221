import numpy as np
import pytest
from people import BODIES, VARIANTS, adult

import qel


def intake_per_day(days, changes):
    """One value per day: interval j's change from days[j], the last day the last one."""
    out = np.repeat(changes, np.diff(days), axis=1)
    return np.concatenate([out, changes[:, -1:]], axis=1)


@pytest.mark.parametrize("variant", ["default", "given", "active"], ids=str)
def test_estimate_recovers_piecewise_constant_intake(variant):
    rng = np.random.default_rng(12)
    days = np.array([0, 3, 10, 38, 45])
    true = rng.uniform(-800, 500, (2, len(days) - 1))
    v = VARIANTS[variant]
    measured = adult(45, intake_per_day(days, true), **v).body_weight[:, days]
    e = qel.estimate_intake(days=days, weight=measured, **BODIES, **v)
    long = np.diff(days) >= 7
    np.testing.assert_allclose(e.intake_change[:, long], true[:, long], atol=0.5, rtol=0)
    np.testing.assert_array_equal(e.intake, e.baseline_intake[:, None] + e.intake_change)
    np.testing.assert_allclose(e.simulate().body_weight[:, days], measured, atol=1e-3, rtol=0)


def test_a_missing_weight_merges_its_interval_with_the_next():
    days = [0, 14, 28, 42]
    true = np.array([[-500.0, 200.0, 200.0], [300.0, 300.0, -200.0]])
    measured = adult(42, intake_per_day(np.array(days), true)).body_weight[:, days]
    gaps = measured.copy()
    gaps[0, 2] = np.nan    # days 14 to 42 share one change
    gaps[1, 1] = np.nan    # days 0 to 28
    e = qel.estimate_intake(days=days, weight=gaps, **BODIES)
    assert e.intake_change[0, 1] == e.intake_change[0, 2]
    assert e.intake_change[1, 0] == e.intake_change[1, 1]
    np.testing.assert_allclose(e.intake_change, true, atol=0.5, rtol=0)
    measured_days = np.isfinite(gaps)
    got = e.simulate().body_weight[:, days]
    np.testing.assert_allclose(got[measured_days], gaps[measured_days], atol=1e-3, rtol=0)


@pytest.mark.parametrize(("days", "documented"), [(7, 32.0), (28, 14.0)], ids=["week", "month"])
def test_rounding_weights_moves_the_estimate_as_documented(days, documented):
    rng = np.random.default_rng(7 * days)
    true = rng.uniform(-800, 500, 200)
    body = dict(height=1.75, age=45, sex="female")
    r = qel.adult(weight=np.full(200, 95.0), **body, days=days, intake_change=true[:, None])
    rounded = np.round(r.body_weight[:, [0, days]], 1)
    e = qel.estimate_intake(days=[0, days], weight=rounded, **body)
    moved = np.abs(e.intake_change[:, 0] - true).max()
    assert documented / 2 < moved <= documented
    assert f"up to about {documented:.0f} kcal/day" in qel.estimate_intake.__doc__.replace(
        "\n    ", " ")
