"""Population outputs read back in one form, for comparing them."""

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
