"""Children's own baseline (intake="maintenance"), a change on top of any intake, the
starting body from weight and height, and the warning below 2 years."""

import re
import warnings

import numpy as np
import pytest

import _qel_cpp
import qel
from qel import growth

# Children from 2 years are here for their baselines, not for the note that the model was
# calibrated from 5 years (test_child_defaults.py holds that).
pytestmark = pytest.mark.filterwarnings("ignore::qel.YoungChildWarning")

# Its tables come with qel[uk-who].
UK_WHO = pytest.param("uk-who", marks=pytest.mark.extra("uk-who"))
AGES = [2.0, 5.0, 8.5, 11.0, 14.0, 17.0]
ZS = [-2.0, -1.0, 0.0, 1.0, 2.0, 3.0]


def spread(reference):
    """Children of every age and BMI z-score above, both sexes, short and tall."""
    age, z, sex = (a.ravel() for a in np.meshgrid(AGES, ZS, [0.0, 1.0], indexing="ij"))
    height_z = np.where(np.arange(len(age)) % 2, 1.0, -1.0)
    height = growth.value_for_z("height", height_z, age, sex, reference)
    weight = growth.steady_weight(z, height_z, age, sex, reference)
    return {"age": age, "sex": sex, "weight": weight, "height": height}, z


def outside_bridges(age, start, reference):
    """Time points away from the days over which a baseline crosses a join of the
    reference's tables."""
    keep = np.ones(age.shape, dtype=bool)
    half = qel._models.BRIDGE_DAYS / 2 / 365
    for join in growth.joins(reference):
        crossing = (start < join)[:, None]
        keep &= ~(crossing & (np.abs(age - join) <= half + 1 / 365))
    return keep


@pytest.mark.parametrize("reference", ["cdc", UK_WHO])
def test_baseline_keeps_every_childs_bmi_z_score(reference):
    kids, z = spread(reference)
    r = qel.child(**kids, intake="maintenance", days=3 * 365, reference=reference)
    np.testing.assert_allclose(r.bmi_z[:, 0], z, atol=1e-9)
    keep = outside_bridges(r.age, kids["age"], reference)
    gap = np.abs(r.bmi_z - z[:, None])
    assert gap[keep].max() < 0.01
    # Across a join the child passes from its centile on one table to the same centile on
    # the next.
    if reference == "uk-who":
        assert (~keep).any()
        assert gap[:, -1].max() < 0.01



@pytest.mark.parametrize(("days", "longer", "dt"), [(365, 400, 1.0), (0, 10, 1.0),
                                                    (30, 31, 1.0), (100, 130, 0.5)],
                         ids=str)
@pytest.mark.parametrize(("age", "reference"), [(9.0, "cdc"),
                                                pytest.param(3.97, "uk-who", id="uk-who-join",
                                                             marks=pytest.mark.extra("uk-who"))])
def test_a_longer_run_of_the_own_baseline_shares_its_days(days, longer, dt, age, reference):
    # The targets sit on whole weeks and every join's bridge is seen from its start, so
    # how far a run goes does not move the days it shares with a shorter one.
    kw = dict(age=age, sex="male", weight=38.0 if age > 5 else 17.0,
              height=1.36 if age > 5 else 1.0, intake="maintenance", dt=dt,
              reference=reference)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", qel.YoungChildWarning)
        short, long = qel.child(**kw, days=days), qel.child(**kw, days=longer)
    n = short.time.size
    for name in ("Body_Weight", "Fat_Free_Mass", "Energy_Intake"):
        np.testing.assert_array_equal(short.series[name], long.series[name][:, :n])


def test_baseline_targets_are_weekly_steady_weights_in_a_365_day_year():
    # A girl of 9 years, 30 kg and 1.33 m (CDC). Her targets are her steady weight at
    # whole weeks (day 7 at 9 + 7/365 years), on straight lines between (day 3 is 3/7 of
    # the way to day 7, day 365 1/7 of the way from day 364 to day 371, whatever the
    # run's length). A target every 1, 5 or 14 days moves day 3 by 2e-6 to 9e-6 kg; a
    # year of 365.25 days moves day 365 by 2 g.
    run = qel._models.prepare_child(age=9.0, sex="female", weight=30.0, height=1.33,
                                   intake="maintenance", days=365)
    target = qel._models.steady_targets(run.age, run.sex, run.fat_free_mass + run.fat_mass,
                                        run.height_z, 365, 1.0, "cdc")[:, 0]
    np.testing.assert_allclose(target[[0, 3, 7, 365]],
                               [30.0, 30.02740338, 30.06394123, 33.52859621], rtol=1e-9)
    # The run follows them.
    r = qel.child(age=9.0, sex="female", weight=30.0, height=1.33, intake="maintenance",
                  days=365, reference="cdc")
    np.testing.assert_allclose(r.body_weight[0, [3, 7, 365]], target[[3, 7, 365]], atol=1e-5)

@pytest.mark.parametrize("reference", ["cdc", UK_WHO])
def test_baseline_holds_the_bmi_reached_at_20(reference):
    with pytest.warns(growth.ReferenceAgeWarning, match="body mass index reference"), \
            pytest.warns(qel.AgeTwentyWarning, match="2 of 2 children reach 20 years"):
        r = qel.child(age=[17.0, 18.0], sex=["male", "female"], weight=[75.0, 70.0],
                      height=[1.78, 1.66], intake="maintenance", days=5 * 365,
                      reference=reference)
    adult = r.age >= 20
    # The BMI z-score ends with the reference, the weight status does not.
    assert np.isnan(r.bmi_z[adult]).all() and "Unknown" not in r.weight_status
    at_20 = np.argmax(adult, axis=1)
    for i in range(2):
        bmi = r.body_mass_index[i]
        np.testing.assert_allclose(bmi[adult[i]], bmi[at_20[i]], rtol=2e-4)
        np.testing.assert_array_equal(r.height[i, adult[i]], r.height[i, at_20[i]])


@pytest.mark.parametrize("change", [250.0, {0: 0, 200: 300}, np.linspace(0, 500, 731)],
                         ids=["constant", "points", "per-day"])
def test_more_food_than_the_baseline_never_means_a_lower_z(change):
    kids, _ = spread("cdc")
    base = qel.child(**kids, intake="maintenance", days=730)
    more = qel.child(**kids, intake="maintenance", intake_change=change, days=730)
    eaten = qel._models.prepare_child(**kids, intake_change=change, days=730).intake_change.rows(
        730, 1.0, len(kids["age"]))
    assert (more.bmi_z >= base.bmi_z - 1e-12).all()
    # Each step eats the change of the day it starts on: the z-scores part at the end of
    # the first step with more food (day 0's for a constant, day 1's for the others).
    first = 1 + int(np.argmax(eaten[:, 0] > 0))
    assert first == (1 if isinstance(change, float) else 2)
    np.testing.assert_array_equal(more.bmi_z[:, :first], base.bmi_z[:, :first])
    assert (more.bmi_z[:, first:] > base.bmi_z[:, first:]).all()
    # The extra weight builds up month after month over the first year, until the
    # expenditure of the extra tissue catches up with the surplus.
    extra = (more.body_weight - base.body_weight)[:, ::30]
    assert (np.diff(extra[:, :13], axis=1) > 0).all()
    assert (extra[:, 1:] > 0).all()
    np.testing.assert_allclose(more.energy_intake - base.energy_intake,
                               np.broadcast_to(eaten.T, base.body_weight.shape), atol=1e-9)


def test_a_change_is_added_to_the_reference_and_the_given_intake():
    kids = {"age": [6.0, 9.0], "sex": [0, 1], "fat_free_mass": [17.0, 21.0],
            "fat_mass": [3.0, 6.0]}
    reference = _qel_cpp.intake_reference(np.array([6.0, 9.0]), np.array([0.0, 1.0]),
                                          np.zeros(2), np.zeros(2), 30.0, 1.0).T
    for intake, base in (("reference", reference), (1800, np.full((31, 2), 1800.0))):
        r = qel.child(**kids, intake=intake, intake_change=-100, days=30)
        out = _qel_cpp.child_classic(np.array(kids["age"]), np.array([0.0, 1.0]),
                                     np.array(kids["fat_free_mass"]),
                                     np.array(kids["fat_mass"]), base - 100, 31.0, 1.0, False)
        np.testing.assert_array_equal(r.body_weight, out["Body_Weight"])
        np.testing.assert_array_equal(r.energy_intake, (base - 100).T)


def test_intake_sources_may_differ_from_child_to_child():
    kids = {"age": [8.0, 8.0, 8.0], "sex": "female", "weight": 27.0, "height": 1.28}
    mixed = qel.child(**kids, intake=[["maintenance"], ["reference"], [1700]], days=60)
    for i, intake in enumerate(("maintenance", "reference", 1700)):
        alone = qel.child(**{**kids, "age": 8.0}, intake=intake, days=60)
        np.testing.assert_allclose(mixed.body_weight[i], alone.body_weight[0], rtol=1e-12)
        np.testing.assert_allclose(mixed.energy_intake[i], alone.energy_intake[0], rtol=1e-12)


@pytest.mark.extra("uk-who")
def test_population_baseline_in_chunks_equals_one_call():
    kids, _ = spread("uk-who")
    whole = qel.child(**kids, intake="maintenance", intake_change=100, days=200,
                      reference="uk-who")
    r = qel.population(kids, "child", intake="maintenance", intake_change=100, days=200,
                       reference="uk-who", chunk_size=5, workers=2, progress=False)
    for name in ("Body_Weight", "Energy_Intake", "BMI_Z"):
        np.testing.assert_array_equal(r[name], whole[name])


@pytest.mark.parametrize(("arguments", "message"), [
    ({"age": 1.5}, 'intake="maintenance" (each child\'s own baseline, the default) needs an '
                   "age of at least 2 years, got 1.5: the child model was not "
                   "built for infants, its reference body composition starts at 2 years, as "
                   "does the CDC 2000 BMI-for-age reference, whose centile a child's own "
                   'baseline holds; give intake="reference" (the intake of the model\'s '
                   "average child) or start the growth at 2 years"),
    pytest.param({"age": [3.0, 1.9], "reference": "uk-who"},
                 'intake="maintenance" (each child\'s own baseline, the default) needs an age '
                 "of at least 2 years, got 1.9 for individual 1: the child model was not built "
                 "for infants, its reference body composition starts at 2 years; give "
                 'intake="reference" (the intake of the model\'s average child) or start the '
                 "growth at 2 years", marks=pytest.mark.extra("uk-who")),
    ({"sex": 0.5}, 'intake="maintenance" (the default) keeps a BMI centile, which needs sex '
                   "male or female (0 or 1), got 0.5 for individual 0; give "
                   'intake="reference" for a code between'),
    ({"intake": "usual"}, 'intake must be "reference", "maintenance", kcal/day or a Logistic '
                          "curve, got 'usual'"),
    ({"intake": [["maintenance"], ["lots"]], "age": [8, 9]},
     'intake must be "reference", "maintenance", kcal/day or a Logistic curve, got \'lots\' '
     "for individual 1"),
    ({"intake": qel.Logistic(2700, 1, 1400, 0.3, 1, 1), "intake_change": 100},
     "intake_change cannot be added to a logistic intake curve, got 100; change the curve's "
     "coefficients instead"),
], ids=["cdc-under-2", "uk-who-under-2", "mixed-sex", "unknown-word", "unknown-cell",
        "logistic-change"])
def test_baseline_refusals_say_why(arguments, message):
    kids = {"age": 8.0, "sex": "male", "weight": 25.0, "intake": "maintenance", **arguments}
    with pytest.raises(ValueError, match=f"^{re.escape(message)}$"), warnings.catch_warnings():
        warnings.simplefilter("ignore", qel.UnderTwoWarning)
        qel.child(**kids)


@pytest.mark.extra("uk-who")
def test_uk_who_baseline_starts_at_2_years_and_keeps_the_centile_from_there():
    # UK-WHO has BMI centiles from 2 weeks, but the model was not built for infants: the
    # baseline is refused below 2 years whatever the reference, and the reference intake
    # runs there with its warning.
    kids = {"sex": "female", "weight": [9.0, 11.0], "height": [0.74, 0.84],
            "reference": "uk-who", "days": 365}
    with pytest.raises(ValueError, match="needs an age of at least 2 years, got 1.0"):
        qel.child(age=[1.0, 1.8], **kids)
    with pytest.warns(qel.UnderTwoWarning, match="reference intake by 83 to 84 kcal/day"):
        qel.child(age=[1.0, 1.8], **kids, intake="reference")
    # From the second birthday on, through UK-WHO's passage to UK90 at 4 years.
    r = qel.child(age=[2.0, 2.0], **{**kids, "weight": [11.0, 13.5], "height": [0.84, 0.88],
                                     "days": 900})
    assert r.age[0, -1] > 4
    keep = outside_bridges(r.age, np.array([2.0, 2.0]), "uk-who")
    assert np.abs(r.bmi_z - r.bmi_z[:, :1])[keep].max() < 0.01


def test_under_two_warning_states_the_kernels_step():
    ages = np.array([np.nextafter(2.0, 0.0), 2.0])
    for sex, (before, after) in ((0.0, (12.10, 10.13)), (1.0, (11.49, 9.48))):
        ffm = qel.mass_reference(age=ages, sex=sex)["Fat_Free_Mass"]
        np.testing.assert_allclose(ffm, [before, after], atol=0.005)
        drop = -np.diff(qel.intake_reference(age=ages, sex=sex, days=0)[:, 0])
        assert 83 <= drop[0] <= 84.5


@pytest.mark.parametrize("reference", ["cdc", UK_WHO])
def test_children_of_one_bmi_z_have_one_body_fat_whatever_their_height(reference):
    age = np.array([6.0, 6.0, 12.0, 12.0, 16.5, 16.5])
    sex = np.array([0.0, 0.0, 1.0, 1.0, 0.0, 0.0])
    height_z = np.array([-1.5, 1.5] * 3)
    height = growth.value_for_z("height", height_z, age, sex, reference)
    weight = growth.steady_weight(1.2, height_z, age, sex, reference)
    r = qel.child(age=age, sex=sex, weight=weight, height=height, days=0, reference=reference)
    fat = 100 * r.fat_mass[:, 0] / r.body_weight[:, 0]
    np.testing.assert_allclose(fat[0::2], fat[1::2], atol=0.05)
    np.testing.assert_allclose(r.body_weight[:, 0], weight, rtol=1e-15)
    np.testing.assert_allclose(r.height[:, 0], height, rtol=1e-12)


@pytest.mark.parametrize(("arguments", "message"), [
    ({"weight": 30, "fat_mass": 6},
     "weight and fat_mass are both given; give weight (and height) or fat_free_mass and "
     "fat_mass, not both"),
    ({"fat_free_mass": 24},
     "fat_mass must be given with fat_free_mass; a child's body is its weight, or its "
     "fat-free mass and fat mass"),
    ({}, "fat_free_mass and fat_mass, or weight (and height), must be given; a child's body "
         "is its weight, or its fat-free mass and fat mass"),
    ({"weight": -3}, "weight must be more than 0 kg, got -3.0"),
], ids=["both", "one-mass", "neither", "negative"])
def test_a_starting_body_is_weight_or_masses(arguments, message):
    with pytest.raises(ValueError, match=f"^{re.escape(message)}$"):
        qel.child(age=8, sex="male", **arguments)


def test_population_tables_take_weight_and_height():
    kids = {"age": [7.0, 10.0], "sex": ["male", "female"], "weight": [24.0, 36.0],
            "height": [1.22, 1.40], "intake": ["maintenance", "reference"]}
    r = qel.population(kids, "child", days=30, progress=False)
    alone = qel.child(age=[7.0, 10.0], sex=[0, 1], weight=[24.0, 36.0], height=[1.22, 1.40],
                      intake=[["maintenance"], ["reference"]], days=30)
    np.testing.assert_array_equal(r.body_weight, alone.body_weight)


@pytest.mark.parametrize("sex", [0.0, 1.0])
def test_young_childrens_body_fat_is_a_few_points_above_the_models_reference(sex):
    # Below 7 years the children's equation is extrapolated: 2 to 5 points above the
    # reference child's own share.
    ages = np.array([2.0, 3.0, 4.0, 5.0, 6.0])
    ref = qel.mass_reference(age=ages, sex=sex)
    weight = ref["Fat_Free_Mass"] + ref["Fat_Mass"]
    bmi = weight / growth.value_for_z("height", 0.0, ages, sex) ** 2
    above = growth.body_fat(bmi, ages, sex) - 100 * ref["Fat_Mass"] / weight
    assert (above >= 2).all() and (above <= 5).all()
