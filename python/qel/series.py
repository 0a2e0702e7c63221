"""Names, units, labels and codes of the models' series, and the attributes (units, CF
flags) that outputs and Datasets carry: one place for what every result and output shares."""

from collections.abc import Sequence
from typing import Any

import numpy as np
import numpy.typing as npt

UNITS: dict[str, str] = {
    "Time": "days", "Age": "years", "Adaptive_Thermogenesis": "kcal/day",
    "Extracellular_Fluid": "L", "Glycogen": "kg", "Fat_Free_Mass": "kg", "Fat_Mass": "kg",
    "Lean_Mass": "kg", "Body_Weight": "kg", "Body_Mass_Index": "kg/m²",
    "Energy_Intake": "kcal/day", "Total_Expenditure": "kcal/day", "Height": "m",
    "BMI_Centile": "%",
}

SERIES: dict[str, tuple[str, ...]] = {
    "adult": ("Age", "Adaptive_Thermogenesis", "Extracellular_Fluid", "Glycogen", "Fat_Mass",
              "Lean_Mass", "Body_Weight", "Body_Mass_Index", "BMI_Category", "Energy_Intake",
              "Total_Expenditure"),
    "child": ("Age", "Fat_Free_Mass", "Fat_Mass", "Body_Weight"),
}
# The child series computed from the growth reference after the run, not by the kernel.
GROWTH_SERIES = ("Height", "Body_Mass_Index", "BMI_Z", "BMI_Centile", "Weight_Status",
                 "Obesity_Class")


def series_of(model: str) -> tuple[str, ...]:
    """Every series of a model's result, in order: the kernel's (`SERIES`), then for
    children the intake they were given and the growth series."""
    return SERIES[model] + (("Energy_Intake", *GROWTH_SERIES) if model == "child" else ())


CATEGORIES = ("Underweight", "Normal", "Pre-Obese", "Obese", "Unknown")
WEIGHT_STATUSES = ("Underweight", "Healthy weight", "Overweight", "Obesity", "Severe obesity",
                   "Unknown")
# Obesity classes 1 to 3 have the codes 1 to 3, and one meaning at every age (see
# `qel.growth.obesity_class`).
OBESITY_CLASSES = ("No obesity", "Class 1", "Class 2", "Class 3", "Unknown")
# Series of labels, with every label they may hold in order: "Unknown" last.
LABELS: dict[str, tuple[str, ...]] = {"BMI_Category": CATEGORIES,
                                      "Weight_Status": WEIGHT_STATUSES,
                                      "Obesity_Class": OBESITY_CLASSES}
_LONG_NAMES = {"BMI_Category": "BMI category", "Weight_Status": "Weight status",
               "Obesity_Class": "Obesity class"}
LABEL_DTYPES = {name: f"<U{max(map(len, labels))}" for name, labels in LABELS.items()}


def category_codes(labels: "npt.NDArray[Any]",
                   names: Sequence[str] = CATEGORIES) -> "npt.NDArray[np.int8]":
    """Positions in `names` of category labels, in their shape; codes stay as they are."""
    if labels.dtype.kind in "iu":  # already codes, as the engine gives them
        return labels.astype(np.int8, copy=False)
    # Far quicker than letting pandas or xarray hash every label.
    codes = np.zeros(labels.shape, np.int8)
    for code, name in enumerate(names):
        codes[labels == name] = code
    return codes


def category_labels(codes: "npt.NDArray[Any]",
                    names: Sequence[str] = CATEGORIES) -> "npt.NDArray[Any]":
    """The labels of category codes, in their shape; labels stay as they are."""
    if codes.dtype.kind not in "iu":
        return codes
    labels: npt.NDArray[Any] = np.array(names, dtype=f"<U{max(map(len, names))}")[codes]
    return labels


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
    return {"long_name": _LONG_NAMES[name],
            "flag_values": list(range(len(labels))),
            "flag_meanings": " ".join(c.replace(" ", "_") for c in labels)}


def ids_coord(ids: "npt.NDArray[Any]") -> "npt.NDArray[Any]":
    # Ids read from a text table are Python objects; a typed array stores in any format.
    return np.array(ids.tolist()) if ids.dtype == object else ids
