import numpy as np
import pytest

from qel._population import Execution, runner
from qel._quantiles import ERROR, TOO_WIDE, Quantiles, bin_numbers, extremes

Q = [0, 1, 5, 25, 50, 75, 95, 99, 100]


def within(want):
    """The bound of a counted percentile: 1/128 unit, and the rounding of interpolating
    between two order statistics (a few units in the last place)."""
    return ERROR + 4 * np.spacing(np.abs(want))


def counted(blocks, order=None):
    """Percentiles of the blocks' rows, their bins counted in `order` (default: as given)."""
    every = np.concatenate(blocks)
    acc = Quantiles(every.shape[1])
    for k in (range(len(blocks)) if order is None else order):
        acc.count(bin_numbers(blocks[k], *extremes(blocks[k])))
    low, high = extremes(every)
    return acc, acc.percentile(Q, len(every), low, high)


def test_values_kept_exactly_are_numpys_percentile_exactly():
    values = np.random.default_rng(0).normal(80, 15, (5000, 4))
    acc = Quantiles(4, exact=True)
    for start in range(0, 5000, 700):
        acc.keep(values[start:start + 700])
    np.testing.assert_array_equal(acc.percentile(Q, 5000, *extremes(values)),
                                  np.percentile(values, Q, axis=0))


@pytest.mark.parametrize("offset", [0.0, 2500.0, -300.0], ids=["kg", "kcal", "negative"])
def test_counted_bins_are_within_their_bound_of_numpys(offset):
    rng = np.random.default_rng(1)
    values = np.concatenate([rng.normal(80, 15, (5000, 3)), rng.uniform(40, 41, (5000, 1))], 1)
    values += offset
    _, got = counted([values[s:s + 128] for s in range(0, len(values), 128)])
    want = np.percentile(values, Q, axis=0)
    assert np.all(np.abs(got - want) <= within(want))
    np.testing.assert_array_equal(got[[0, -1]], want[[0, -1]])


def test_identical_values_give_that_value():
    _, got = counted([np.full((100, 2), 71.3)] * 40)
    np.testing.assert_array_equal(got, np.full((len(Q), 2), 71.3))


def histogram(acc, lo, hi):
    """The counts of bins `lo` to `hi` at each time point, wherever the counts start."""
    return acc._counts[:, lo - acc._origin:hi - acc._origin + 1]


def test_counts_are_a_histogram_whatever_the_order_of_the_chunks():
    # Values on few bins, so counts pass 255 and widen on the way.
    rng = np.random.default_rng(3)
    blocks = [np.round(rng.normal(70, 0.3, (400, 6)) * 4) / 4 for _ in range(4)]
    every = np.concatenate(blocks)
    bins = np.floor(every * 64).astype(int)
    lo, hi = bins.min(), bins.max()
    want = [np.bincount(bins[:, t] - lo, minlength=hi - lo + 1) for t in range(6)]
    first, got = counted(blocks)
    for order in (None, [3, 1, 0, 2], [2, 3, 1, 0]):
        again, other = counted(blocks, order)
        np.testing.assert_array_equal(other, got)
        np.testing.assert_array_equal(histogram(again, lo, hi), want)
        assert again._counts.sum() == every.size and again._counts.dtype == np.uint16


def test_counts_widen_only_when_a_bin_could_overflow():
    rng = np.random.default_rng(4)
    values = rng.uniform(70, 70.2, (6000, 2))
    acc, got = counted([values[s:s + 100] for s in range(0, 6000, 100)])
    assert acc._counts.dtype == np.uint16
    want = np.percentile(values, Q, axis=0)
    assert np.all(np.abs(got - want) <= within(want))
    spread, _ = counted([rng.uniform(0, 10, (100, 2)) for _ in range(30)])
    assert spread._counts.dtype == np.uint8  # no bin comes near 255


def test_a_time_point_with_a_value_not_finite_has_no_percentiles():
    rng = np.random.default_rng(5)
    blocks = [rng.normal(80, 15, (300, 3)) for _ in range(5)]
    blocks[2][7, 1] = np.nan
    _, got = counted(blocks)
    assert np.isnan(got[:, 1]).all()
    every = np.concatenate(blocks)
    want = np.percentile(every[:, [0, 2]], Q, axis=0)
    assert np.all(np.abs(got[:, [0, 2]] - want) <= within(want))


def test_values_too_wide_to_count_are_marked():
    acc = Quantiles(2)
    acc.count(bin_numbers(np.array([[0.0, 1.0], [1e15, 2.0]]), *extremes(
        np.array([[0.0, 1.0], [1e15, 2.0]]))))
    assert acc.too_wide and acc._counts is None
    assert bin_numbers(np.array([[1e300, 1e300]]), *extremes(np.array([[1e300, 1e300]]))) \
        is TOO_WIDE


@pytest.fixture(scope="module")
def adults():
    pd = pytest.importorskip("pandas")
    rng = np.random.default_rng(2)
    n = 3000
    return pd.DataFrame({"weight": rng.uniform(50, 130, n), "height": rng.uniform(1.5, 1.95, n),
                         "age": rng.uniform(20, 75, n), "sex": rng.choice(["male", "female"], n),
                         "intake_change": rng.uniform(-500, 100, n)})


def test_population_summary_percentiles_span_many_chunks(adults, monkeypatch):
    monkeypatch.setattr(runner, "EXACT_BYTES", 0)
    series = ["Body_Weight", "Fat_Mass", "Energy_Intake"]
    options = runner.Options(series=series, percentiles="all")
    result, summary = runner.run(adults, days=4, options=options, execution=Execution(
        chunk_size=100, workers=1, progress=False))
    assert not summary.exact
    for name in series:
        for q in (5, 50, 95):
            want = np.percentile(result[name], q, axis=0)
            assert np.all(np.abs(summary.percentile(name, q) - want) <= within(want))
    small = runner.run(adults[:100], days=4, execution=Execution(workers=1, progress=False))[1]
    assert small.exact
    np.testing.assert_array_equal(small.percentile("Body_Weight", 50),
                                  np.median(result["Body_Weight"][:100], axis=0))
    with pytest.raises(ValueError, match="q must be a percentile from 0 to 100, got 101"):
        summary.percentile("Body_Weight", 101)
    table_text = summary.table()
    assert "Median" in table_text and "95 %" in table_text


@pytest.mark.parametrize("executor", ["threads", "processes"])
def test_summary_is_the_same_to_the_bit_whatever_the_workers(adults, monkeypatch, executor):
    monkeypatch.setattr(runner, "EXACT_BYTES", 0)
    options = runner.Options(percentiles="all")
    runs = [runner.run(adults, days=6, options=options, keep=False, execution=Execution(
        chunk_size=100, workers=w, executor=executor, progress=False))[1] for w in (1, 2, 3)]
    one = runs[0]
    assert not one.exact
    for other in runs[1:]:
        for name in one.mean:
            for stat in ("mean", "min", "max"):
                np.testing.assert_array_equal(getattr(other, stat)[name], getattr(one, stat)[name])
            np.testing.assert_array_equal(other.sd(name), one.sd(name))
            np.testing.assert_array_equal(other.percentile(name, Q), one.percentile(name, Q))
        for label, counts in one.categories.items():
            np.testing.assert_array_equal(other.categories[label], counts)
