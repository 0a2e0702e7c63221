"""Population tables the tests run, and their outputs read back in one form, for
comparing them."""

import numpy as np
import pytest


def zarr_frame(path):
    """A Zarr output in the long form of the Parquet output."""
    pd = pytest.importorskip("pandas")
    xr = pytest.importorskip("xarray")
    ds = xr.open_zarr(path)
    n, t = ds.sizes["individual"], ds.sizes["time"]
    cols = {"Individual": np.repeat(ds["individual"].values, t),
            "id": np.repeat(ds["id"].values.astype(object), t),
            "Time": np.tile(ds["time"].values, n)}
    for name in ds.data_vars:
        values = ds[name].values.reshape(-1)
        if name == "BMI_Category":
            values = pd.Categorical.from_codes(values, ds[name].attrs["flag_meanings"].split())
        cols[name] = values
    return pd.DataFrame(cols)


def adults_frame(n, seed, lightest=55, intake_change=False):
    """`n` adults drawn from `seed`, with ids; with `intake_change`, one per adult."""
    pd = pytest.importorskip("pandas")
    rng = np.random.default_rng(seed)
    columns = {
        "id": [f"p{i}" for i in range(n)],
        "weight": rng.uniform(lightest, 120, n).round(1),
        "height": rng.uniform(1.5, 1.95, n).round(2),
        "age": rng.integers(20, 75, n), "sex": rng.choice(["male", "female"], n)}
    if intake_change:
        columns["intake_change"] = rng.uniform(-600, 100, n).round()
    return pd.DataFrame(columns)
