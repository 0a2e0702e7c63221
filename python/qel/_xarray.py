"""What results and statistics put on their xarray Datasets: units, flags, coordinates.

Imported only when a Dataset is asked for, so xarray stays an optional dependency.
"""

from typing import Any

import numpy as np
import numpy.typing as npt

from ._series import LABELS, UNITS

# The statistics of a Summary, in the order of its `statistic` coordinate.
STATISTICS = ("mean", "sd", "min", "max")


def series_attrs(name: str) -> dict[str, Any]:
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


def ids_coord(ids: "npt.NDArray[Any]") -> "npt.NDArray[Any]":
    # Ids read from a text table are Python objects; a typed array stores in any format.
    return np.array(ids.tolist()) if ids.dtype == object else ids
