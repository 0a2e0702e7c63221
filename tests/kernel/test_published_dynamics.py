"""The models against published behaviour, not only against their own transcriptions.

The kernel and the NumPy models of the benchmark share their constants, so an error in
a constant, a sign or a unit would pass every comparison between them. These cases hold
the models to what the papers that define them report, with bands that such an error
breaks.
"""

import numpy as np
import pytest

import qel

KJ = 4.184  # kJ per kcal
YEAR = 365
# Overweight adults (BMI 26 and 25.7) at the default activity level of 1.5.
MAN = dict(weight=80.0, height=1.75, age=40.0, sex="male")
WOMAN = dict(weight=70.0, height=1.65, age=40.0, sex="female")


def weight_change(person, kcal_per_day, days):
    r = qel.adult(**person, days=days, intake_change=kcal_per_day)
    return r.body_weight[0] - person["weight"], r


@pytest.mark.parametrize("person", [MAN, WOMAN], ids=["man", "woman"])
@pytest.mark.parametrize("kj_per_day", [-1000.0, -100.0, 100.0], ids=str)
def test_eventual_change_is_about_1_kg_per_100_kj_a_day(person, kj_per_day):
    # Hall KD et al. Quantification of the effect of energy imbalance on bodyweight.
    # Lancet 2011;378:826-37: for an average overweight adult every change of 100 kJ/day
    # of intake leads to an eventual change of about 1 kg, in the same direction.
    change, _ = weight_change(person, kj_per_day / KJ, 20 * YEAR)
    per_100_kj = change[-1] / (kj_per_day / 100.0)
    assert 0.8 <= per_100_kj <= 1.3, per_100_kj
    # Settled: the last year moves it by less than 1 % of the change.
    assert abs(change[-1] - change[-1 - YEAR]) < 0.01 * abs(change[-1])


@pytest.mark.parametrize("person", [MAN, WOMAN], ids=["man", "woman"])
def test_half_the_change_in_about_a_year_and_95_percent_in_about_three(person):
    # Hall et al. 2011 (as above): half of the eventual change is reached in about one
    # year, 95 % of it in about three years.
    change, _ = weight_change(person, -100.0 / KJ, 20 * YEAR)
    share = change / change[-1]
    half, most = np.argmax(share >= 0.5) / YEAR, np.argmax(share >= 0.95) / YEAR
    assert 0.5 <= half <= 1.5, half
    assert 2.0 <= most <= 4.5, most


@pytest.mark.parametrize("sign", [-1.0, 1.0], ids=["cut", "increase"])
def test_glycogen_and_water_move_first_and_fast(sign):
    # Hall et al. 2011 and its web appendix: about 0.5 kg of glycogen, stored with 2.7 g
    # of water per g, settles within days at a level that follows the square root of
    # carbohydrate intake; extracellular fluid follows carbohydrate intake too (3000 mg
    # of sodium per litre and day of extracellular fluid against 4000 mg per day for a
    # full change of carbohydrate intake). Halving intake at the same carbohydrate share
    # therefore costs about 0.15 kg of glycogen and 0.7 L of fluid within a week, more
    # than half of that week's weight loss, and then no more.
    intake = qel.adult(**MAN, days=0)["Energy_Intake"][0, 0]
    change, r = weight_change(MAN, sign * 0.5 * intake, 28)
    glycogen = r["Glycogen"][0] - r["Glycogen"][0, 0]
    fluid = r["Extracellular_Fluid"][0] - r["Extracellular_Fluid"][0, 0]
    want = 0.5 * (np.sqrt(1.0 + sign * 0.5) - 1.0)  # 0.5 kg times sqrt(intake share) - 1
    assert glycogen[7] == pytest.approx(want, rel=0.02)
    assert np.sign(fluid[7]) == sign and 0.4 <= abs(fluid[7]) <= 0.9, fluid[7]
    assert (np.diff(glycogen[:8]) * sign > 0).all() and (np.diff(fluid[:8]) * sign > 0).all()
    # They have settled by the end of the first week; the weight goes on changing.
    assert glycogen[28] == pytest.approx(glycogen[7], rel=0.01)
    assert fluid[28] == pytest.approx(fluid[7], rel=0.01)
    water_and_stores = 3.7 * glycogen[7] + fluid[7]
    assert np.sign(change[7]) == sign and 0.5 * abs(change[7]) < abs(water_and_stores)
    assert abs(change[28]) > 2 * abs(change[7])


# Hall KD et al. Dynamics of childhood growth and obesity: development and validation of a
# quantitative mathematical model. Lancet Diabetes Endocrinol 2013;1:97-105: the reference
# body composition of boys and girls (kg) the model's growth is built on, at ages 5, 10,
# 14 and 18.
AGES = [5, 10, 14, 18]
REFERENCE = {
    "male": {"Fat_Free_Mass": [16.0, 27.5, 43.6, 60.0], "Fat_Mass": [2.7, 4.8, 7.2, 8.8]},
    "female": {"Fat_Free_Mass": [14.7, 26.4, 38.9, 42.6], "Fat_Mass": [2.9, 7.2, 11.3, 14.3]},
}


@pytest.mark.parametrize("sex", ["male", "female"])
def test_reference_body_composition(sex):
    got = qel.mass_reference(age=AGES, sex=sex)
    for name, want in REFERENCE[sex].items():
        np.testing.assert_allclose(got[name], want, atol=0.05, err_msg=name)


@pytest.mark.parametrize("sex", ["male", "female"])
def test_a_child_fed_the_reference_intake_grows_along_the_reference(sex):
    # Hall et al. 2013 (as above): a child who starts at the reference body composition
    # at 5 and eats the reference intake grows along the reference to 18: fat-free mass
    # within 5 %, fat mass within 25 % (the smaller mass, fitted less closely).
    ref = REFERENCE[sex]
    r = qel.child(age=5, sex=sex, fat_free_mass=ref["Fat_Free_Mass"][0],
                  fat_mass=ref["Fat_Mass"][0], days=13 * YEAR, intake="reference")
    at = [(age - 5) * YEAR for age in AGES[1:]]
    np.testing.assert_allclose(r["Age"][0, at], AGES[1:], atol=1e-9)
    np.testing.assert_allclose(r["Fat_Free_Mass"][0, at], ref["Fat_Free_Mass"][1:], rtol=0.05)
    np.testing.assert_allclose(r["Fat_Mass"][0, at], ref["Fat_Mass"][1:], rtol=0.25)
    weight = np.add(ref["Fat_Free_Mass"], ref["Fat_Mass"])[1:]
    np.testing.assert_allclose(r.body_weight[0, at], weight, rtol=0.05)


@pytest.mark.parametrize(("sex", "at_5", "at_18"), [
    ("male", (1300, 1700), (2600, 3200)),
    ("female", (1200, 1600), (2000, 2600)),
])
def test_reference_intake_rises_from_5_to_18(sex, at_5, at_18):
    # Hall et al. 2013 (as above): the reference intake of the growing child rises
    # steadily from about 1,500 kcal/day at 5 to about 2,900 for boys and 2,300 for girls
    # at 18, the size of the estimated energy requirements of the Institute of Medicine
    # (2005) for children of these ages.
    intake = qel.intake_reference(age=5, sex=sex, days=13 * YEAR)[0]
    assert at_5[0] <= intake[0] <= at_5[1], intake[0]
    assert at_18[0] <= intake[-1] <= at_18[1], intake[-1]
    yearly = intake[::YEAR]
    assert (np.diff(yearly) > 0).all(), yearly
