"""What plans and estimates share: one row per individual, taken, named and tabled alike."""

from __future__ import annotations

import dataclasses
import math
from typing import TYPE_CHECKING, Any, Self

import numpy as np
from numpy.typing import NDArray

from . import extras

if TYPE_CHECKING:
    import pandas as pd


def take(obj: Any, index: Any) -> Any:
    """A plan or estimate of some individuals: every per-individual field at `index`."""
    n, changes = obj.n_individuals, {}
    for f in dataclasses.fields(obj):
        v = getattr(obj, f.name)
        if isinstance(v, dict):  # the checked inputs, to run again
            changes[f.name] = {k: _take(x, index, n) for k, x in v.items()}
        elif isinstance(v, np.ndarray) and len(v) == n and f.name != "days":
            changes[f.name] = v[index]
    return dataclasses.replace(obj, **changes)


def _take(value: Any, index: Any, n: int) -> Any:
    """One checked input of the individuals at `index`: arrays with one entry (or row) per
    individual, and `Daily` rows, are taken; values for everybody are kept."""
    if hasattr(value, "take") and not isinstance(value, np.ndarray):
        return value.take(index)
    if isinstance(value, np.ndarray) and value.ndim and len(value) == n:
        return value[index]
    return value


def named(obj: Any, individuals: Any) -> Any:
    """`take` of `individuals`, which keep their ids, or their positions as ids."""
    index = np.asarray(list(individuals), dtype=np.intp)
    part = take(obj, index)
    return dataclasses.replace(part, ids=index if obj.ids is None else obj.ids[index])


def kcal(x: float) -> str:
    return "nan" if not math.isfinite(x) else f"{x:,.0f}"


def whole(x: float) -> str:
    """Kcal/day for a table: whole numbers, with no "-0"."""
    return str(round(x)) if math.isfinite(x) else "nan"


def who(ids: NDArray[Any] | None, i: int) -> str:
    return f"Individual {i if ids is None else ids[i]}"

class PerIndividual:
    """What plans and estimates share: one row per individual, taken and tabled alike."""

    weight: NDArray[np.float64]

    @property
    def n_individuals(self) -> int:
        return len(self.weight)

    def take(self, index: Any) -> Self:
        """The individuals at `index` only."""
        part: Self = take(self, index)
        return part

    def columns(self) -> dict[str, NDArray[Any]]:
        raise NotImplementedError

    def values(self) -> dict[str, Any]:
        """The result's values by name, in the order it declares them: its arrays (one
        entry or row per individual) and the settings it was solved with. The labels
        `ids` and the inputs kept to run it again are left out."""
        # Each result is a dataclass; this base is not.
        fields = dataclasses.fields(self)  # type: ignore[arg-type]
        return {f.name: getattr(self, f.name) for f in fields
                if not f.name.startswith("_") and f.name != "ids"}

    def to_frame(self) -> pd.DataFrame:
        """A pandas DataFrame with one row per individual."""
        return extras.data_frame(self.columns())
