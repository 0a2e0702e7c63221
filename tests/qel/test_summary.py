"""Every statistic of a Summary held against NumPy on the same values, gathered over many
chunks: count, mean, SD, minimum, maximum, percentiles (at their bound of 1/128 unit) and
category counts."""

import numpy as np
import pytest

from qel import Result
from qel._summary import Accumulator
from qel._quantiles import BINS_PER_UNIT, ERROR
from qel.series import CATEGORIES

N, T, CHUNK = 2600, 5, 97
Q = [1, 5, 25, 50, 75, 95, 99]


def population(edge):
    """Body weights on the lower edges of their bins (multiples of 1/64 kg), or just below
    the upper edges: there a percentile counted in bins is 1/128 kg from the truth."""
    rng = np.random.default_rng(8)
    weight = np.floor(rng.normal(82, 14, (N, T)) * BINS_PER_UNIT) / BINS_PER_UNIT
    if edge == "upper":
        weight = weight + (1 - 2.0**-20) / BINS_PER_UNIT
    codes = rng.integers(0, len(CATEGORIES), (N, T)).astype(np.int8)
    return weight, codes


def gathered(weight, codes, exact, order=None):
    """A Summary of the rows in chunks of CHUNK, gathered in `order` and merged in turn."""
    gathering = Accumulator("adult", exact=exact)
    digests = []
    for start in range(0, N, CHUNK):
        chunk = Result("adult", np.arange(T, dtype=np.float64),
                       {"Body_Weight": weight[start:start + CHUNK],
                        "BMI_Category": codes[start:start + CHUNK]})
        digests.append(gathering.digest(chunk))
    for k in (range(len(digests)) if order is None else order):
        gathering.gather(digests[k])
    for d in digests:
        gathering.merge(d)
    return gathering.summary()


@pytest.mark.parametrize("edge", ["lower", "upper"])
@pytest.mark.parametrize("exact", [False, True], ids=["binned", "exact"])
def test_each_statistic_is_numpys_on_many_chunks(edge, exact):
    weight, codes = population(edge)
    s = gathered(weight, codes, exact)
    assert s.count == N
    np.testing.assert_array_equal(s.min["Body_Weight"], weight.min(axis=0))
    np.testing.assert_array_equal(s.max["Body_Weight"], weight.max(axis=0))
    np.testing.assert_allclose(s.mean["Body_Weight"], weight.mean(axis=0), rtol=1e-13, atol=0)
    np.testing.assert_allclose(s.sd("Body_Weight"), weight.std(axis=0, ddof=1), rtol=1e-11,
                               atol=0)
    for k, label in enumerate(CATEGORIES):
        np.testing.assert_array_equal(s.categories[label], (codes == k).sum(axis=0))
    got, want = s.percentile("Body_Weight", Q), np.percentile(weight, Q, axis=0)
    if exact:
        np.testing.assert_array_equal(got, want)
    else:
        # 1/128 unit, and the rounding of interpolating between two order statistics.
        assert np.all(np.abs(got - want) <= ERROR + 4 * np.spacing(want))
        # On bin edges every order statistic but the extremes is off by the bound itself.
        assert np.abs(got - want).max() > 0.99 * ERROR


def test_percentiles_do_not_depend_on_the_order_chunks_are_gathered():
    weight, codes = population("lower")
    first = gathered(weight, codes, exact=False)
    chunks = -(-N // CHUNK)
    for seed in (1, 2):
        order = np.random.default_rng(seed).permutation(chunks)
        again = gathered(weight, codes, exact=False, order=order)
        np.testing.assert_array_equal(again.percentile("Body_Weight", Q),
                                      first.percentile("Body_Weight", Q))
        np.testing.assert_array_equal(again.mean["Body_Weight"], first.mean["Body_Weight"])


def test_percentiles_not_counted_are_refused_with_what_to_do():
    weight, codes = population("lower")
    gathering = Accumulator("adult", percentiles=["Body_Weight"], exact=False)
    gathering.add(Result("adult", np.arange(T, dtype=np.float64),
                         {"Body_Weight": weight, "Fat_Mass": weight / 3}))
    s = gathering.summary()
    with pytest.raises(ValueError, match=r"the percentiles of Fat_Mass were not counted in this "
                       r"run, only those of Body_Weight; run again with percentiles="
                       r"\['Body_Weight', 'Fat_Mass'\] to count them too"):
        s.percentile("Fat_Mass", 50)
    columns = s.columns()
    assert np.isnan(columns["Fat_Mass"][columns["statistic"] == "p50"]).all()
    assert not np.isnan(columns["Body_Weight"][columns["statistic"] == "p50"]).any()
