import numpy as np
import pytest

from qel.population import runner
from qel.quantiles import Quantiles, bin_index, extremes

Q = [0, 1, 5, 25, 50, 75, 95, 99, 100]


def test_one_block_is_numpys_percentile_exactly():
    values = np.random.default_rng(0).normal(80, 15, (5000, 4))
    acc = Quantiles()
    acc.add(values)
    np.testing.assert_array_equal(acc.percentile(Q), np.percentile(values, Q, axis=0))


@pytest.mark.parametrize("offset", [0.0, 2500.0], ids=["kg", "kcal"])
def test_many_blocks_are_within_a_hundredth_of_a_unit(offset):
    rng = np.random.default_rng(1)
    values = np.concatenate([rng.normal(80, 15, (5000, 3)), rng.uniform(40, 41, (5000, 1))], 1)
    values += offset
    acc = Quantiles()
    for start in range(0, len(values), 128):
        acc.add(values[start:start + 128])
    assert acc._exact is None
    got, want = acc.percentile(Q), np.percentile(values, Q, axis=0)
    assert np.abs(got - want).max() <= 0.01
    np.testing.assert_array_equal(got[[0, -1]], want[[0, -1]])


def test_identical_values_give_that_value_in_any_mode():
    acc = Quantiles()
    for _ in range(40):
        acc.add(np.full((100, 2), 71.3))
    assert acc._exact is None
    np.testing.assert_array_equal(acc.percentile(Q), np.full((len(Q), 2), 71.3))


def test_population_summary_percentiles_span_many_chunks():
    pd = pytest.importorskip("pandas")
    rng = np.random.default_rng(2)
    n = 3000
    table = pd.DataFrame({"weight": rng.uniform(50, 130, n), "height": rng.uniform(1.5, 1.95, n),
                          "age": rng.uniform(20, 75, n), "sex": rng.choice(["male", "female"], n),
                          "intake_change": rng.uniform(-500, 100, n)})
    result, summary = runner.run(table, days=4, chunk_size=100, workers=1, progress=False,
                                 series=["Body_Weight", "Fat_Mass", "Energy_Intake"])
    assert summary._quantiles["Body_Weight"]._exact is None
    for name in ("Body_Weight", "Fat_Mass", "Energy_Intake"):
        for q in (5, 50, 95):
            np.testing.assert_allclose(summary.percentile(name, q),
                                       np.percentile(result[name], q, axis=0), rtol=0, atol=0.01)
    small = runner.run(table[:100], days=4, workers=1, progress=False)[1]
    np.testing.assert_array_equal(small.percentile("Body_Weight", 50),
                                  np.median(result["Body_Weight"][:100], axis=0))
    with pytest.raises(ValueError, match="q must be a percentile from 0 to 100, got 101"):
        summary.percentile("Body_Weight", 101)
    table_text = summary.table()
    assert "Median" in table_text and "95 %" in table_text


def test_counts_widen_before_they_overflow():
    values = np.random.default_rng(3).uniform(70, 70.2, (6000, 2))
    acc = Quantiles()
    for start in range(0, len(values), 500):
        acc.add(values[start:start + 500])
    assert acc.percentile(50).shape == (2,) and acc._counts.dtype == np.uint16
    np.testing.assert_allclose(acc.percentile(Q), np.percentile(values, Q, axis=0), rtol=0,
                               atol=0.01)


def test_counts_do_not_depend_on_how_many_time_points_are_binned_at_once(monkeypatch):
    # Values on few bins, so counts pass 255 and widen; binned a time point at a time too.
    rng = np.random.default_rng(3)
    blocks = [np.round(rng.normal(70, 0.3, (400, 6)) * 4) / 4 for _ in range(4)]
    counts = []
    for bins in (1, 2**21):
        monkeypatch.setattr("qel.quantiles._BLOCK_BINS", bins)
        acc = Quantiles()
        acc._exact = None  # bin from the first block on
        for b in blocks:
            acc.add(b)
        counts.append(acc.percentile(Q))
        per_point = [np.histogram(np.floor(np.concatenate(blocks)[:, t] * 64),
                                  bins=np.arange(acc._origin, acc._origin + acc._counts.shape[1]
                                                 + 1))[0] for t in range(6)]
        np.testing.assert_array_equal(acc._counts, per_point)
        assert acc._counts.dtype == np.uint16
    np.testing.assert_array_equal(counts[0], counts[1])


@pytest.mark.parametrize("case", ["kg", "not finite", "negative"])
def test_bins_found_beforehand_count_as_the_values_would(case):
    rng = np.random.default_rng(4)
    blocks = [rng.normal(80, 15, (300, 5)) for _ in range(6)]
    if case == "not finite":
        blocks[3][7, 2] = np.nan
    elif case == "negative":
        blocks = [b - 200 for b in blocks]
    plain, given = Quantiles(), Quantiles()
    for b in blocks:
        plain.add(b)
        low, high = extremes(b)
        bins = bin_index(b, low, high)
        # A block with a value not finite is binned from its values.
        assert (bins is None) == (case == "not finite" and b is blocks[3])
        given.add(b, low, high, bins)
    assert plain._exact is None and given._exact is None
    np.testing.assert_array_equal(given.percentile(Q), plain.percentile(Q))
    np.testing.assert_array_equal(given._counts[:, given._origin - plain._origin:][
        :, :plain._counts.shape[1]], plain._counts)


def test_summary_from_worker_threads_equals_one_thread_bit_for_bit():
    pd = pytest.importorskip("pandas")
    rng = np.random.default_rng(5)
    n = 3000
    table = pd.DataFrame({"weight": rng.uniform(50, 130, n), "height": rng.uniform(1.5, 1.95, n),
                          "age": rng.uniform(20, 75, n), "sex": rng.choice(["male", "female"], n),
                          "intake_change": rng.uniform(-500, 100, n)})
    one, two = (runner.run(table, days=6, chunk_size=100, workers=w, progress=False)[1]
                for w in (1, 2))
    assert one._quantiles["Body_Weight"]._exact is None
    for name in one.mean:
        for stat in ("mean", "min", "max"):
            np.testing.assert_array_equal(getattr(two, stat)[name], getattr(one, stat)[name])
        np.testing.assert_array_equal(two.sd(name), one.sd(name))
        for q in Q:
            np.testing.assert_array_equal(two.percentile(name, q), one.percentile(name, q))
    for label, counts in one.categories.items():
        np.testing.assert_array_equal(two.categories[label], counts)


@pytest.mark.parametrize("pending", [1, 2**23], ids=["block-by-block", "all-at-once"])
def test_values_kept_exactly_are_counted_whole_when_binning_starts(monkeypatch, pending):
    monkeypatch.setattr("qel.quantiles._PENDING_BYTES", pending)
    rng = np.random.default_rng(6)
    # A wide first block keeps values exactly for a while; the many after make it bin.
    blocks = [rng.normal(80, 40, (50, 3))] + [rng.normal(80, 5, (50, 3)) for _ in range(40)]
    acc = Quantiles()
    for k, b in enumerate(blocks):
        acc.add(b)
        if k == 3:
            assert acc._exact is not None and len(acc._exact) == 4
    assert acc._exact is None and acc.count == 2050
    acc.percentile(50)  # counts what still waits
    every = np.concatenate(blocks)
    edges = np.arange(acc._origin, acc._origin + acc._counts.shape[1] + 1)
    np.testing.assert_array_equal(
        acc._counts, [np.histogram(np.floor(every[:, t] * 64), bins=edges)[0] for t in range(3)])
