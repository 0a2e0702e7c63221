"""Results and statistics as xarray Datasets: named dimensions, coordinates, units.

Imported only when a Dataset is asked for, so xarray stays an optional dependency.
"""

from typing import TYPE_CHECKING, Any

import numpy as np
import numpy.typing as npt

from .result import LABELS, UNITS, Result, category_codes

if TYPE_CHECKING:
    import xarray as xr

    from .summary import Summary

# The statistics of a Summary, in the order of its `statistic` coordinate.
STATISTICS = ("mean", "sd", "min", "max")


def _series_attrs(name: str) -> dict[str, Any]:
    attrs: dict[str, Any] = {"long_name": name.replace("_", " ")}
    if name in UNITS:
        attrs["units"] = UNITS[name]
    return attrs


def category_attrs(name: str = "BMI_Category") -> dict[str, Any]:
    """CF-style flags: the label of code i is the i-th word of flag_meanings (with
    underscores for spaces, as CF words have none)."""
    labels = LABELS[name]
    return {"long_name": "BMI category" if name == "BMI_Category" else "Weight status",
            "flag_values": list(range(len(labels))),
            "flag_meanings": " ".join(c.replace(" ", "_") for c in labels)}


def _labels(ids: "npt.NDArray[Any]") -> "npt.NDArray[Any]":
    # Ids read from a text table are Python objects; a typed array stores in any format.
    return np.array(ids.tolist()) if ids.dtype == object else ids


def result_dataset(result: Result) -> "xr.Dataset":
    """`Result.to_xarray`."""
    import xarray as xr

    dims = ("individual", "time")
    coords: dict[str, Any] = {
        "time": ("time", result.time, {"long_name": "Time", "units": "days"}),
        "individual": ("individual", result.individuals,
                       {"long_name": "Position in the population"}),
    }
    if result.ids is not None:
        coords["id"] = ("individual", _labels(result.ids))
    data: dict[str, Any] = {}
    for name, values in result.series.items():
        if name in LABELS:
            data[name] = (dims, category_codes(values, LABELS[name]), category_attrs(name))
        else:
            data[name] = (dims, values, _series_attrs(name))
    return xr.Dataset(data, coords, attrs={"model": result.model})


def summary_dataset(summary: "Summary") -> "xr.Dataset":
    """`Summary.to_xarray`."""
    import xarray as xr

    time = np.zeros(0) if summary.time is None else summary.time
    coords: dict[str, Any] = {
        "time": ("time", time, {"long_name": "Time", "units": "days"}),
        "statistic": ("statistic", list(STATISTICS)),
    }
    data: dict[str, Any] = {}
    for name in summary.mean:
        stats = (summary.mean[name], summary.sd(name), summary.min[name], summary.max[name])
        data[name] = (("statistic", "time"), np.stack(stats), _series_attrs(name))
    if summary.categories:
        name = "Weight_Status" if summary.model == "child" else "BMI_Category"
        coords["category"] = ("category", list(LABELS[name]))
        counts = np.stack([summary.categories[c] for c in LABELS[name]])
        data[name] = (("category", "time"), counts,
                      {"long_name": "Individuals per BMI category" if name == "BMI_Category"
                       else "Individuals per weight status", "units": "individuals"})
    attrs: dict[str, Any] = {"model": summary.model, "individuals": summary.count}
    if summary.path is not None:
        attrs["path"] = str(summary.path)
    return xr.Dataset(data, coords, attrs=attrs)
