import pickle
import re

import numpy as np
import pytest

import qel


@pytest.fixture(scope="module")
def two():
    return qel.adult(weight=[80, 95], height=[1.8, 1.65], age=[40, 55], sex=["male", "female"],
                     days=10, intake_change=[[-250], [-500]])


def test_series_by_key_attribute_and_any_case(two):
    assert two["Body_Weight"] is two.body_weight is two["body_weight"]
    assert two.keys()[0] == "Time" and "BMI_Category" in two
    np.testing.assert_array_equal(two.time, np.arange(11.0))
    assert two.bmi_category.shape == (2, 11) and two.bmi_category[0, 0] == "Normal"
    with pytest.raises(AttributeError, match="'weight' is not a series"):
        two.weight


@pytest.mark.extra("frame")
def test_to_frame_has_one_row_per_individual_and_time_point(two):
    frame = two.to_frame()
    assert list(frame.columns[:3]) == ["Individual", "Time", "Age"]
    assert len(frame) == 22
    np.testing.assert_array_equal(frame["Body_Weight"], two.body_weight.reshape(-1))
    np.testing.assert_array_equal(frame.loc[frame.Individual == 1, "Time"], two.time)
    assert list(frame["BMI_Category"].cat.categories) == [
        "Underweight", "Normal", "Pre-Obese", "Obese", "Unknown"]


@pytest.mark.parametrize(("keep_days", "days"), [
    ("all", list(range(11))), ("last", [10]), (5, [0, 5, 10]), (4, [0, 4, 8, 10]),
    (30, [0, 10]), ([3, 7], [3, 7]),
], ids=str)
def test_select_days(two, keep_days, days):
    picked = two.select(["body_weight", "BMI_Category"], keep_days)
    assert list(picked.series) == ["Body_Weight", "BMI_Category"]
    np.testing.assert_array_equal(picked.time, days)
    np.testing.assert_array_equal(picked.body_weight, two.body_weight[:, days])


@pytest.mark.parametrize(("args", "message"), [
    ((["weight"],), "series must be names of the adult model's series (Age, "),
    ((None, [11]), "keep_days asks for day 11, which is not a time point of this run "
                   "(days 0 to 10, step 1)"),
    ((None, 0), "keep_days must be a number of days above 0, got 0"),
], ids=str)
def test_select_errors(two, args, message):
    with pytest.raises(ValueError, match=re.escape(message)):
        two.select(*args)


@pytest.mark.extra("plot")
def test_plot_labels_units_and_draws_one_line_per_individual(two):
    fig = two.plot(["Body_Weight", "energy_intake"])
    top, bottom = fig.axes
    assert top.get_ylabel() == "Body weight (kg)"
    assert bottom.get_ylabel() == "Energy intake (kcal/day)"
    assert bottom.get_xlabel() == "Time (days)"
    assert len(top.lines) == 2
    np.testing.assert_array_equal(top.lines[1].get_ydata(), two.body_weight[1])
    with pytest.raises(ValueError, match="plot Body_Mass_Index instead"):
        two.plot("BMI_Category")


@pytest.mark.extra("plot")
def test_plot_saves_png_without_a_display(two, tmp_path):
    two.plot().savefig(tmp_path / "w.png")
    assert (tmp_path / "w.png").read_bytes()[:4] == b"\x89PNG"


def test_summary_reports_start_end_change_and_category(two):
    text = two.summary()
    assert text.splitlines()[0] == "Adult model: 2 individuals, days 0 to 10"
    assert "Weight day 0 (kg)" in text and "Category day 10" in text
    start, end = two.body_weight[1, [0, -1]]
    row = text.splitlines()[-1].split()
    assert row[:4] == ["1", f"{start:.2f}", f"{end:.2f}", f"{end - start:.2f}"]
    assert row[-2:] == ["Obese", "Obese"]


def test_result_pickles_and_concatenates(two):
    back = pickle.loads(pickle.dumps(two))
    both = qel.Result.concat([back.take([0]), back.take([1])])
    np.testing.assert_array_equal(both.body_weight, two.body_weight)
    np.testing.assert_array_equal(both.individuals, [0, 1])
