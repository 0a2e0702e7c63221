import numpy as np
import pytest

import qel
from qel.series import CATEGORIES

xr = pytest.importorskip("xarray")


@pytest.fixture(scope="module")
def two():
    return qel.adult(weight=[80, 120], height=[1.8, 1.65], age=[40, 55], sex=["male", "female"],
                     days=6, intake_change=[[-250], [-500]])


def test_result_dataset_has_named_dimensions_units_and_every_series(two):
    ds = two.to_xarray()
    assert dict(ds.sizes) == {"individual": 2, "time": 7}
    np.testing.assert_array_equal(ds["time"], two.time)
    assert ds["time"].attrs["units"] == "days" and "id" not in ds.coords
    assert list(ds.data_vars) == list(two.series)
    for name in two.series:
        assert ds[name].dims == ("individual", "time")
        if name != "BMI_Category":
            np.testing.assert_array_equal(ds[name], two[name])
    assert ds["Body_Weight"].attrs["units"] == "kg"
    assert ds["Energy_Intake"].attrs["units"] == "kcal/day"


def test_bmi_categories_are_codes_with_their_labels_in_attrs(two):
    category = two.to_xarray()["BMI_Category"]
    meanings = category.attrs["flag_meanings"].split()
    assert meanings == list(CATEGORIES) and category.attrs["flag_values"] == [0, 1, 2, 3, 4]
    labels = np.array(meanings)[category.values]
    np.testing.assert_array_equal(labels, two.bmi_category)
    assert set(labels.ravel()) == {"Normal", "Obese"}


def test_ids_and_kept_days_carry_over(two, tmp_path):
    pytest.importorskip("zarr")
    people = {"id": ["ann", "bob"], "weight": [80.0, 120.0], "height": [1.8, 1.65],
              "age": [40, 55], "sex": ["male", "female"], "intake_change": [-250, -500]}
    r = qel.population(people, days=6, keep_days=4, series="Body_Weight", workers=1,
                       progress=False)
    ds = r.to_xarray()
    assert list(ds["id"].values) == ["ann", "bob"] and ds["id"].dims == ("individual",)
    np.testing.assert_array_equal(ds["time"], [0, 4, 6])
    np.testing.assert_array_equal(ds["Body_Weight"], two.body_weight[:, [0, 4, 6]])
    # Attributes and coordinates survive a store: what to_zarr writes, open_zarr reads.
    ds.to_zarr(tmp_path / "r.zarr", consolidated=False)
    back = xr.open_zarr(tmp_path / "r.zarr", consolidated=False).load()
    xr.testing.assert_identical(back, ds)


def test_summary_dataset_holds_the_statistics_over_time(two, tmp_path):
    people = {"weight": [80.0, 120.0], "height": [1.8, 1.65], "age": [40, 55],
              "sex": ["male", "female"], "intake_change": [-250, -500]}
    summary = qel.population(people, days=6, output=tmp_path / "o.csv", chunk_size=1,
                             workers=1, progress=False)
    ds = summary.to_xarray()
    assert ds["Body_Weight"].dims == ("statistic", "time")
    assert list(ds["statistic"].values) == ["mean", "sd", "min", "max"]
    w = two.body_weight
    np.testing.assert_allclose(ds["Body_Weight"].sel(statistic="mean"), w.mean(axis=0),
                               rtol=1e-13)
    np.testing.assert_allclose(ds["Body_Weight"].sel(statistic="sd"), w.std(axis=0, ddof=1),
                               rtol=1e-10)
    np.testing.assert_array_equal(ds["Body_Weight"].sel(statistic="max"), w.max(axis=0))
    assert ds["Body_Weight"].attrs["units"] == "kg" and ds.attrs["individuals"] == 2
    counts = ds["BMI_Category"]
    assert list(counts["category"].values) == list(CATEGORIES)
    np.testing.assert_array_equal(counts.sum("category"), np.full(7, 2))
