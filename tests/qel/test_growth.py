import importlib
import json
import re
import sys
import warnings

import numpy as np
import pytest

from qel import growth
from qel.extras import MissingExtra
from qel.growth import ReferenceAgeWarning

# Run only with qel[uk-who] installed: rcpchgrowth's own results, to hold ours to.
needs_rcpchgrowth = pytest.mark.extra("uk-who")

TWO_WEEKS = 14 / 365.25
# Where the tables that make up each reference meet or end, and just either side.
EDGES = np.array([0.0, 1e-9, TWO_WEEKS - 1e-9, TWO_WEEKS, TWO_WEEKS + 1e-6, 0.5, 1.99855,
                  1.9986, 1.99863, 1.9986310746, 1.9987, 1.99999, 2.0, 2.0000001, 2.00004,
                  2.0013, 2.00136, 2.0013689254, 2.0015, 2.04, 2.0417, 3.9999, 4.0, 4.00001,
                  4.04, 4.083, 19.91, 19.95, 19.9583, 19.99, 20.0, 20.00001, 20.04])


def rcpch_z(reference, measurement, age, value, sex):
    """rcpchgrowth's z-score, one call per value, NaN where it has none.

    Below 2 years rcpchgrowth's CDC reference takes WHO 2006 length; qel keeps to CDC
    2000's own infant length table, so there the z-score is rcpchgrowth's rules (its
    `fetch_lms`) applied to its copy of that table.
    """
    gf = importlib.import_module("rcpchgrowth.global_functions")
    infants = importlib.import_module("rcpchgrowth.cdc").CDC_INFANT_DATA["measurement"]
    out = np.full(len(age), np.nan)
    scale = 100.0 if measurement == "height" else 1.0
    for i in range(len(age)):
        a, x, sex_i = float(age[i]), float(value[i]) * scale, "female" if sex[i] == 1 else "male"
        try:
            if (reference, measurement) == ("cdc", "height") and 0.0 <= a < 2.0:
                lms = gf.fetch_lms(a, infants["height"][sex_i])
                out[i] = gf.z_score(lms["l"], lms["m"], lms["s"], x)
            else:
                out[i] = gf.sds_for_measurement(reference=reference, age=a,
                                                measurement_method=measurement,
                                                observation_value=x, sex=sex_i)
        except (LookupError, ValueError, IndexError):
            pass  # rcpchgrowth has no value at this age
    return out


# UK-WHO's WHO infant table ends, and its child table starts, half a day from 2 years;
# rcpchgrowth has no value in between, where the nearest of those rows is taken.
INFANT_END, CHILD_START = 1.9986310746, 2.0013689254


def at_edge_rows(reference, age):
    if reference != "uk-who":
        return age
    age = np.where((age > INFANT_END) & (age < 2.0), INFANT_END, age)
    return np.where((age > 2.0) & (age < CHILD_START), CHILD_START, age)


def values_for(measurement, age, sex, rng):
    if measurement == "bmi":
        return rng.uniform(10.0, 45.0, len(age))
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", ReferenceAgeWarning)
        median = growth.value_for_z("height", 0.0, age, sex, "uk-who")
    return np.where(np.isnan(median), 1.0, median) * rng.uniform(0.8, 1.2, len(age))


@needs_rcpchgrowth
@pytest.mark.parametrize("reference", ["cdc", "uk-who"])
@pytest.mark.parametrize("measurement", ["height", "bmi"])
@pytest.mark.parametrize("ages", ["random", "edges"])
def test_z_scores_and_centiles_equal_rcpchgrowth(reference, measurement, ages):
    rng = np.random.default_rng([len(reference), len(measurement), len(ages)])
    age = rng.uniform(0.0, 20.0, 1500) if ages == "random" else np.repeat(EDGES, 2)
    sex = rng.integers(0, 2, len(age)).astype(float)
    if ages == "edges":
        sex[::2], sex[1::2] = 0.0, 1.0
    value = values_for(measurement, age, sex, rng)
    want = rcpch_z(reference, measurement, at_edge_rows(reference, age), value, sex)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", ReferenceAgeWarning)
        z = growth.z_score(measurement, value, age, sex, reference)
    np.testing.assert_array_equal(np.isnan(z), np.isnan(want))
    np.testing.assert_allclose(z, want, rtol=0, atol=1e-6)
    gf = importlib.import_module("rcpchgrowth.global_functions")
    centiles = np.array([gf.centile(x) if not np.isnan(x) else np.nan for x in want])
    np.testing.assert_allclose(growth.centile(z), centiles, rtol=0, atol=1e-6)
    assert np.isfinite(z).sum() > 0.8 * len(z) if ages == "random" else True


@needs_rcpchgrowth
@pytest.mark.parametrize("reference", ["cdc", "uk-who"])
@pytest.mark.parametrize("measurement", ["height", "bmi"])
def test_value_for_z_inverts_z_score_and_equals_rcpchgrowth(reference, measurement):
    rng = np.random.default_rng(7)
    age = rng.uniform(2.0, 20.0, 300)
    sex = rng.integers(0, 2, len(age)).astype(float)
    z = rng.uniform(-3.0, 3.0, len(age))
    value = growth.value_for_z(measurement, z, age, sex, reference)
    np.testing.assert_allclose(growth.z_score(measurement, value, age, sex, reference), z,
                               rtol=0, atol=1e-9)
    scale = 100.0 if measurement == "height" else 1.0
    gf = importlib.import_module("rcpchgrowth.global_functions")
    want = [gf.measurement_from_sds(reference=reference, requested_sds=float(z[i]),
                                    measurement_method=measurement,
                                    sex="female" if sex[i] else "male", age=float(age[i]))
            for i in range(len(age))]
    # rcpchgrowth rounds the value it returns to 4 decimals.
    np.testing.assert_allclose(value * scale, want, rtol=0, atol=5.1e-5)


@pytest.mark.parametrize(("reference", "measurement", "age", "message"), [
    ("cdc", "bmi", [1.5, 3.0, 21.0],
     "2 of 3 values have no CDC 2000 body mass index reference (ages 2 to 20 years); they "
     "are NaN"),
    pytest.param("uk-who", "height", [20.5, 3.0, 3.0],
                 "1 of 3 values have no UK-WHO height reference (ages 0 to 20 years); they "
                 "are NaN", marks=needs_rcpchgrowth),
    pytest.param("uk-who", "bmi", [0.01, 3.0, 3.0],
                 "1 of 3 values have no UK-WHO body mass index reference (ages 0.04 (2 "
                 "weeks) to 20 years); they are NaN", marks=needs_rcpchgrowth),
], ids=["cdc-under-two", "uk-who-over-twenty", "uk-who-newborn"])
def test_ages_outside_the_reference_give_nan_with_a_warning(reference, measurement, age,
                                                             message):
    value = 17.0 if measurement == "bmi" else 1.0
    with pytest.warns(ReferenceAgeWarning, match=f"^{re.escape(message)}$"):
        z = growth.z_score(measurement, value, age, 0, reference)
    outside = (np.array(age) < (2 if reference == "cdc" and measurement == "bmi" else 0.03)) | (
        np.array(age) > 20)
    np.testing.assert_array_equal(np.isnan(z), outside)


def test_sex_codes_between_0_and_1_give_nan_with_a_warning():
    with pytest.warns(ReferenceAgeWarning, match="sex codes 0 and 1 only"):
        z = growth.z_score("bmi", 17.0, 8.0, [0, 0.5, 1])
    np.testing.assert_array_equal(np.isnan(z), [False, True, False])


@pytest.mark.parametrize(("call", "message"), [
    (lambda: growth.z_score("bmi", 17, 8, 0, "who"),
     'reference must be "cdc" or "uk-who", got \'who\''),
    (lambda: growth.z_score("weight", 17, 8, 0), 'measurement must be "height" or "bmi", got '
     "'weight'"),
], ids=["reference", "measurement"])
def test_argument_errors(call, message):
    with pytest.raises(ValueError, match=f"^{re.escape(message)}"):
        call()


def centile_value(reference, c, age, sex):
    return growth.value_for_z("bmi", growth.z_for_centile(c), age, sex, reference)


@pytest.mark.parametrize(("reference", "centile", "status"), [
    ("cdc", 4.99, "Underweight"), ("cdc", 5.01, "Healthy weight"),
    ("cdc", 84.99, "Healthy weight"), ("cdc", 85.01, "Overweight"),
    ("cdc", 94.99, "Overweight"), ("cdc", 95.01, "Obesity"), ("cdc", 97.0, "Obesity"),
    *(pytest.param("uk-who", c, status, marks=needs_rcpchgrowth) for c, status in [
        (1.99, "Underweight"), (2.01, "Healthy weight"), (4.99, "Healthy weight"),
        (84.99, "Healthy weight"), (85.01, "Overweight"), (94.99, "Overweight"),
        (95.01, "Obesity"), (99.59, "Obesity"), (99.61, "Severe obesity")]),
], ids=str)
def test_weight_status_cut_offs(reference, centile, status):
    age, sex = np.array([4.5, 9.0, 15.0]), np.array([0.0, 1.0, 0.0])
    bmi = centile_value(reference, centile, age, sex)
    np.testing.assert_array_equal(growth.weight_status(bmi, age, sex, reference), [status] * 3)


def test_cdc_severe_obesity_starts_at_120_percent_of_the_95th_centile():
    age, sex = np.array([4.5, 9.0, 15.0]), np.array([0.0, 1.0, 0.0])
    # The 95th centile as the CDC tables give it, at z = 1.645.
    p95 = growth.value_for_z("bmi", 1.645, age, sex)
    at = growth.weight_status(1.2 * p95, age, sex)
    below = growth.weight_status(np.nextafter(1.2 * p95, 0), age, sex)
    np.testing.assert_array_equal(at, ["Severe obesity"] * 3)
    np.testing.assert_array_equal(below, ["Obesity"] * 3)


# Ages on either side of the references' joins, and both sexes.
EDGE_AGES, EDGE_SEXES = np.array([2.0, 3.999, 4.0, 9.0, 15.0, 19.99]), np.array([0.0, 1.0])


def uk(*values):
    return pytest.param(*values, marks=needs_rcpchgrowth)


@pytest.mark.parametrize(("reference", "cutoffs", "centile", "on", "beside", "side"), [
    ("cdc", "population", 5, "Healthy weight", "Underweight", -1),
    ("cdc", "population", 85, "Overweight", "Healthy weight", -1),
    ("cdc", "population", 95, "Obesity", "Overweight", -1),
    ("cdc", "clinical", 95, "Obesity", "Overweight", -1),
    # UK-WHO's underweight includes the 2nd centile itself.
    uk("uk-who", "population", 2, "Underweight", "Healthy weight", 1),
    uk("uk-who", "population", 85, "Overweight", "Healthy weight", -1),
    uk("uk-who", "population", 95, "Obesity", "Overweight", -1),
    uk("uk-who", "population", 99.6, "Severe obesity", "Obesity", -1),
    uk("uk-who", "clinical", 2, "Underweight", "Healthy weight", 1),
    uk("uk-who", "clinical", 91, "Overweight", "Healthy weight", -1),
    uk("uk-who", "clinical", 98, "Obesity", "Overweight", -1),
    uk("uk-who", "clinical", 99.6, "Severe obesity", "Obesity", -1),
], ids=str)
def test_a_bmi_exactly_on_a_cut_off_is_where_the_cut_off_puts_it(reference, cutoffs, centile,
                                                                    on, beside, side):
    age, sex = EDGE_AGES[:, None], EDGE_SEXES
    bmi = centile_value(reference, centile, age, sex)
    # Next to the cut-off by one unit in the last place, on the other side of it.
    next_to = np.nextafter(bmi, np.inf if side > 0 else 0.0)
    np.testing.assert_array_equal(growth.weight_status(bmi, age, sex, reference, cutoffs), on)
    np.testing.assert_array_equal(growth.weight_status(next_to, age, sex, reference, cutoffs),
                                  beside)


@needs_rcpchgrowth
@pytest.mark.parametrize(("centile", "population", "clinical"), [
    (84.9, "Healthy weight", "Healthy weight"), (88.0, "Overweight", "Healthy weight"),
    (91.0, "Overweight", "Overweight"), (96.0, "Obesity", "Overweight"),
    (98.5, "Obesity", "Obesity")], ids=str)
def test_uk_who_clinical_cut_offs_are_the_91st_and_98th_centiles(centile, population,
                                                                   clinical):
    bmi = centile_value("uk-who", centile, EDGE_AGES, 1.0)
    for cutoffs, status in (("population", population), ("clinical", clinical)):
        np.testing.assert_array_equal(
            growth.weight_status(bmi, EDGE_AGES, 1.0, "uk-who", cutoffs), status)


def test_cdc_cut_offs_are_the_same_for_one_child_and_populations():
    bmi = np.linspace(12.0, 45.0, 300)
    np.testing.assert_array_equal(growth.weight_status(bmi, 11.0, 0, cutoffs="clinical"),
                                  growth.weight_status(bmi, 11.0, 0))


def test_cutoffs_are_checked():
    with pytest.raises(ValueError, match=re.escape(
            'cutoffs must be "population" or "clinical", got \'nice\'')):
        growth.weight_status(20.0, 10.0, 0, cutoffs="nice")


def test_obesity_classes_of_cdc_follow_the_95th_centile_and_its_120_and_140_percent():
    age, sex = np.array([4.5, 9.0, 12.0]), np.array([0.0, 1.0, 0.0])
    # The 95th centile as the CDC tables give it, at z = 1.645; 140 % of it stays below a
    # BMI of 40 at these ages, so the percentages decide.
    p95 = growth.value_for_z("bmi", 1.645, age, sex)
    assert (1.4 * p95 < 35).all()
    edges = [(centile_value("cdc", 95, age, sex), "No obesity", "Class 1"),
             (1.2 * p95, "Class 1", "Class 2"), (1.4 * p95, "Class 2", "Class 3")]
    for bmi, below, at in edges:
        np.testing.assert_array_equal(growth.obesity_class(bmi, age, sex), [at] * 3)
        np.testing.assert_array_equal(growth.obesity_class(np.nextafter(bmi, 0), age, sex),
                                      [below] * 3)


@pytest.mark.parametrize(("bmi", "klass"), [
    (np.nextafter(35.0, 0), "Class 1"), (35.0, "Class 2"), (np.nextafter(40.0, 0), "Class 2"),
    (40.0, "Class 3")], ids=str)
def test_a_bmi_of_35_or_40_is_class_2_or_3_before_and_after_20(bmi, klass):
    # At 17 a girl's 120 % and 140 % of the 95th centile (36.1 and 42.2) are above 35 and
    # 40, so the BMIs decide, as they do for adults.
    got = growth.obesity_class(bmi, [17.0, np.nextafter(20.0, 0), 20.0, 45.0], 1.0)
    np.testing.assert_array_equal(got, [klass] * 4)


def test_obesity_class_keeps_its_meaning_where_weight_status_changes_it():
    # A young woman with a BMI of 36: "Severe obesity" before 20 (class 2), "Obesity"
    # from 20 (class 3 starts at 40 there), and class 2 on both sides.
    age = [np.nextafter(20.0, 0), 20.0]
    np.testing.assert_array_equal(growth.weight_status(36.0, age, 1.0),
                                  ["Severe obesity", "Obesity"])
    np.testing.assert_array_equal(growth.obesity_class(36.0, age, 1.0), ["Class 2", "Class 2"])


@pytest.mark.parametrize(("bmi", "klass"), [
    (29.99, "No obesity"), (30.0, "Class 1"), (34.99, "Class 1"), (35.0, "Class 2"),
    (39.99, "Class 2"), (40.0, "Class 3"), (55.0, "Class 3")], ids=str)
def test_adult_obesity_classes_from_20_years(bmi, klass):
    np.testing.assert_array_equal(growth.obesity_class(bmi, [20.0, 35.0], [0, 1]),
                                  [klass, klass])


@needs_rcpchgrowth
def test_uk_who_obesity_class_1_starts_at_the_obesity_cut_off_in_use():
    age, sex = EDGE_AGES, 0.0
    p95 = centile_value("uk-who", 95, age, sex)
    for cutoffs, start in (("population", p95), ("clinical", centile_value("uk-who", 98, age,
                                                                            sex))):
        np.testing.assert_array_equal(
            growth.obesity_class(start, age, sex, "uk-who", cutoffs), "Class 1")
        np.testing.assert_array_equal(
            growth.obesity_class(np.nextafter(start, 0), age, sex, "uk-who", cutoffs),
            "No obesity")
    # Classes 2 and 3 by the % of UK-WHO's own 95th centile, whatever the cut-offs.
    for cutoffs in growth.CUTOFFS:
        np.testing.assert_array_equal(
            growth.obesity_class(1.2 * p95, age, sex, "uk-who", cutoffs), "Class 2")
        np.testing.assert_array_equal(
            growth.obesity_class(1.4 * p95, age, sex, "uk-who", cutoffs), "Class 3")


def test_no_obesity_class_where_there_is_no_weight_status():
    with pytest.warns(ReferenceAgeWarning, match="sex codes 0 and 1 only"):
        got = growth.obesity_class([25.0, 25.0, np.nan, 25.0, 25.0],
                                   [1.999, 2.0, 8.0, 8.0, 25.0], [0.0, 0.0, 0.0, 0.5, 0.5])
    # At 2 a boy's 120 % of the 95th centile is a BMI of 23.2.
    np.testing.assert_array_equal(got, ["Unknown", "Class 2", "Unknown", "Unknown",
                                        "No obesity"])


@pytest.mark.parametrize("reference", ["cdc", pytest.param("uk-who", marks=needs_rcpchgrowth)])
def test_no_weight_status_below_2_years(reference):
    # A boy of 0.1 years with a BMI of 18 is not "Obesity": BMI does not judge infants.
    status = growth.weight_status([18.0, 18.0, 16.0, 16.0], [0.1, 1.999, 2.0, 5.0], 0,
                                  reference)
    np.testing.assert_array_equal(status, ["Unknown", "Unknown", "Healthy weight",
                                           "Healthy weight"])


def test_weight_status_is_unknown_only_where_nothing_applies():
    with pytest.warns(ReferenceAgeWarning, match="sex codes 0 and 1 only"):
        status = growth.weight_status([16.0, np.nan, 16.0, 26.0], [8.0, 8.0, 8.0, 30.0],
                                      [0.5, 1.0, 1.0, 0.5])
    np.testing.assert_array_equal(status, ["Unknown", "Unknown", "Healthy weight",
                                           "Overweight"])


@needs_rcpchgrowth  # and UK-WHO beside it
def test_cdc_severe_obesity_includes_a_bmi_of_35():
    # At 17 a girl's 120 % of the 95th centile is above 35, so 35 decides.
    age, sex = np.array([17.0, 17.0]), np.array([1.0, 1.0])
    assert (1.2 * growth.value_for_z("bmi", 1.645, age, sex) > 35).all()
    np.testing.assert_array_equal(growth.weight_status([np.nextafter(35.0, 0), 35.0], age, sex),
                                  ["Obesity", "Severe obesity"])
    # UK-WHO's cut-off is the 99.6th centile alone (32.1 for a girl of 17).
    np.testing.assert_array_equal(growth.weight_status([32.0, 32.2], 17.0, 1.0, "uk-who"),
                                  ["Obesity", "Severe obesity"])


@pytest.mark.parametrize("reference", ["cdc", pytest.param("uk-who", marks=needs_rcpchgrowth)])
@pytest.mark.parametrize(("bmi", "status"), [
    (18.49, "Underweight"), (18.5, "Healthy weight"), (24.99, "Healthy weight"),
    (25.0, "Overweight"), (29.99, "Overweight"), (30.0, "Obesity"), (39.99, "Obesity"),
    (40.0, "Severe obesity")], ids=str)
def test_adult_cut_offs_from_20_years(reference, bmi, status):
    got = growth.weight_status(bmi, [20.0, 35.0], [0, 1], reference)
    np.testing.assert_array_equal(got, [status, status])


def test_the_child_definitions_hold_until_20_years():
    # Just before 20 a BMI of 26 is below a young man's 85th centile (27.0); from 20 the
    # adult cut-offs call it overweight.
    np.testing.assert_array_equal(
        growth.weight_status(26.0, [np.nextafter(20.0, 0), 20.0], 0, "cdc"),
        ["Healthy weight", "Overweight"])


@pytest.mark.parametrize("reference", ["cdc", pytest.param("uk-who", marks=needs_rcpchgrowth)])
@pytest.mark.parametrize("sex", [["male", "Female"], np.array(["male", "female"]), [0, 1.0]],
                         ids=["names", "array-of-names", "codes"])
def test_sex_names_equal_codes(sex, reference):
    got = growth.z_score("bmi", [17.0, 19.0], [6.0, 12.5], sex, reference)
    np.testing.assert_array_equal(got, growth.z_score("bmi", [17.0, 19.0], [6.0, 12.5],
                                                      np.array([0.0, 1.0]), reference))


@pytest.mark.parametrize(("age", "value", "shape"), [
    (8.0, 17.0, ()), ([6.0, 8.0, 9.5], 17.0, (3,)), ([[6.0], [8.0]], [17.0, 19.0], (2, 2))],
    ids=["scalars", "vector", "broadcast"])
def test_results_take_the_broadcast_shape(age, value, shape):
    z = growth.z_score("bmi", value, age, "female")
    assert z.shape == growth.weight_status(value, age, "female").shape == shape
    np.testing.assert_allclose(growth.value_for_z("bmi", z, age, "female"),
                               np.broadcast_to(value, shape), rtol=1e-12)


@needs_rcpchgrowth
def test_uk_who_fills_the_two_year_gap_with_the_nearest_row():
    age = np.array([1.99866, 1.99999, 2.0, 2.00001, 2.00134])
    assert np.isnan(rcpch_z("uk-who", "height", age[[0, 1, 3, 4]], np.ones(4), np.zeros(4))).all()
    got = growth.value_for_z("height", 0.0, age, 0, "uk-who")
    edges = growth.value_for_z("height", 0.0, [INFANT_END, CHILD_START], 0, "uk-who")
    np.testing.assert_array_equal(got, edges[[0, 0, 1, 1, 1]])


# qel's CDC tables beside rcpchgrowth's copies of the same values.
BUNDLED = {"cdc2000_stature.csv": ("cdc2-20.json", "height"),
           "cdc2000_bmi.csv": ("cdc2-20.json", "bmi"),
           "cdc2000_infant_length.csv": ("cdc_infants.json", "height")}


@needs_rcpchgrowth
@pytest.mark.parametrize("file", list(BUNDLED))
def test_bundled_cdc_tables_equal_rcpchgrowth(file):
    rcpch_file, measurement = BUNDLED[file]
    spec = importlib.util.find_spec("rcpchgrowth")
    with open(f"{spec.submodule_search_locations[0]}/data_tables/{rcpch_file}") as f:
        theirs = json.load(f)["measurement"][measurement]
    ours = growth.bundled_rows(file)
    for sex in ("male", "female"):
        columns = [c for c in ours[sex] if c != "age"]
        assert columns == (["L", "M", "S", "sigma"] if measurement == "bmi" else ["L", "M", "S"])
        want = {"age": [r["decimal_age"] for r in theirs[sex]],
                **{c: [r[c] for r in theirs[sex]] for c in columns}}
        assert ours[sex] == want, sex  # the same floats, every one


@pytest.mark.parametrize("file", list(BUNDLED))
def test_bundled_cdc_tables_state_their_source_and_terms(file):
    with open(growth.DATA_DIRECTORY / file, encoding="utf-8") as f:
        head = "".join(line for line in f if line.startswith("#"))
    for words in ("CDC 2000", "Kuczmarski RJ", "public domain"):
        assert words in head


def test_cdc_infant_length_rows_give_their_own_lms():
    """At the rows of CDC's infant length table, below 2 years, a height's z-score is
    CDC's LMS formula with that row's L, M and S."""
    rows = growth.bundled_rows("cdc2000_infant_length.csv")
    for code, sex in enumerate(("male", "female")):
        t = {k: np.array(v) for k, v in rows[sex].items()}
        under_two = t["age"] < 2.0
        age, l, m, s = (t[k][under_two] for k in ("age", "L", "M", "S"))
        np.testing.assert_array_equal(growth.value_for_z("height", 0.0, age, code), m / 100)
        height = 1.05 * m / 100
        np.testing.assert_allclose(growth.z_score("height", height, age, code),
                                   ((1.05 ** l) - 1) / (l * s), rtol=1e-12)


def test_cdc_needs_no_other_package_and_uk_who_names_its_extra(monkeypatch):
    monkeypatch.setitem(sys.modules, "rcpchgrowth", None)  # as if not installed
    # Nothing read before: the tables' cache is where the lookup finds it.
    monkeypatch.setattr(growth._tables, "_table", growth._tables._table.__wrapped__)
    for measurement in ("height", "bmi"):
        assert np.isfinite(growth.z_score(measurement, [1.0, 17.0][measurement == "bmi"],
                                          [2.5, 10.0, 19.0], 1)).all()
    assert np.isfinite(growth.value_for_z("height", 0.0, [0.0, 0.7, 1.99], 0)).all()
    message = 'install qel[uk-who] for the UK-WHO reference: pip install "qel[uk-who]"'
    with pytest.raises(MissingExtra, match=f"^{re.escape(message)}$"):
        growth.z_score("bmi", 17.0, 10.0, 1, "uk-who")


@needs_rcpchgrowth
@pytest.mark.parametrize(("z", "most"), [(-2.0, 2.0), (0.0, 0.73), (2.0, 2.0)], ids=str)
def test_cdc_length_below_two_moves_heights_by_at_most_the_documented_cm(z, most):
    """What docs/guide/children.md says of CDC's length table against the WHO 2006 table
    that rcpchgrowth's CDC reference takes below 2 years."""
    gf = importlib.import_module("rcpchgrowth.global_functions")
    age = np.linspace(0.0, 1.999, 200)
    for code, sex in enumerate(("male", "female")):
        ours = growth.value_for_z("height", z, age, code) * 100
        who = [gf.measurement_from_sds(reference="cdc", requested_sds=z, sex=sex,
                                       measurement_method="height", age=float(a))
               for a in age]
        assert np.abs(ours - who).max() <= most


# Body fat (%) by Deurenberg, Weststrate & Seidell (1991), worked by hand from the paper's
# equations: to 15 years 1.51 BMI - 0.70 age - 3.6 male + 1.4, from 18 years 1.20 BMI +
# 0.23 age - 10.8 male - 5.4, blended linearly by age between.
@pytest.mark.parametrize(("bmi", "age", "sex", "fat"), [
    (20.0, 10.0, 0, 21.0),  # 30.2 - 7 - 3.6 + 1.4
    (17.0, 10.0, 1, 20.07),  # 25.67 - 7 + 1.4
    (22.0, 15.0, 0, 20.52),  # the children's equation alone, at its last age
    (22.0, 16.5, 0, 16.7325),  # halfway: (19.47 + 13.995) / 2
    (22.0, 17.0, 1, 24.18),  # two thirds of the way: 22.72 / 3 + 24.91 * 2 / 3
    (22.0, 18.0, 1, 25.14),  # the adults' equation alone, from its first age
    (25.0, 30.0, 0, 20.7),  # 30 + 6.9 - 10.8 - 5.4
    (25.0, 30.0, 1, 31.5),  # 30 + 6.9 - 5.4
    (10.0, 15.0, 0, 3.0),  # 2.4 by the equation, kept at the bound of 3 %
    (60.0, 7.0, 1, 60.0),  # 86.1 by the equation, kept at the bound of 60 %
], ids=str)
def test_body_fat_equals_the_published_equations_and_their_blend(bmi, age, sex, fat):
    np.testing.assert_allclose(growth.body_fat(bmi, age, sex), fat, rtol=1e-14)


@needs_rcpchgrowth
@pytest.mark.parametrize(("sex", "least", "most"), [(0.0, 0.665, 1.010), (1.0, 0.632, 1.750)])
def test_uk_who_heights_drop_at_4_years_by_the_documented_cm(sex, least, most):
    # UK-WHO passes from WHO 2006 to UK90 at 4 years, as its charts do; a child who keeps
    # a height z-score from -2 to 2 is this much shorter (cm) on the UK90 side.
    z = np.linspace(-2.0, 2.0, 401)[:, None]
    height = 100 * growth.value_for_z("height", z, [np.nextafter(4.0, 0), 4.0], sex, "uk-who")
    drop = height[:, 0] - height[:, 1]
    np.testing.assert_allclose([drop.min(), drop.max()], [least, most], atol=5e-4)


@needs_rcpchgrowth
@pytest.mark.parametrize(("cutoffs", "before", "after"), [
    ("population", "Obesity", "Overweight"), ("clinical", "Overweight", "Overweight")])
def test_uk_who_status_of_one_bmi_at_the_4_year_join(cutoffs, before, after):
    # A boy's 95th centile rises from 17.62 to 18.08 at 4 years, so a BMI of 18.0 is
    # obesity at 3.999 years and overweight at 4; his 98th (18.26, then 18.79) keeps him
    # overweight by the clinical cut-offs on both sides.
    age = [3.999, 4.0]
    np.testing.assert_allclose(centile_value("uk-who", 95, np.array(age), 0.0),
                               [17.618, 18.083], atol=5e-4)
    np.testing.assert_array_equal(growth.weight_status(18.0, age, 0.0, "uk-who", cutoffs),
                                  [before, after])


def test_a_bmi_beyond_cdcs_extended_centiles_still_has_a_status_and_a_class():
    # CDC's extended method puts a BMI of 75 at 2.6 years on the 100th centile, z = inf.
    assert np.isinf(growth.z_score("bmi", 75.0, 2.6, 1.0))
    assert growth.weight_status(75.0, 2.6, 1.0) == "Severe obesity"
    assert growth.obesity_class(75.0, 2.6, 1.0) == "Class 3"


@pytest.mark.parametrize(("sex", "p95"), [(0.0, 30.59), (1.0, 31.76)])
def test_obesity_class_1_steps_to_a_bmi_of_30_at_20_years(sex, p95):
    # Class 1 starts at CDC's 95th centile before 20 and at 30 from 20: the documented step.
    before = np.nextafter(20.0, 0)
    np.testing.assert_allclose(centile_value("cdc", 95, before, sex), p95, atol=5e-3)
    np.testing.assert_array_equal(growth.obesity_class(30.5, [before, 20.0], sex),
                                  ["No obesity", "Class 1"])
