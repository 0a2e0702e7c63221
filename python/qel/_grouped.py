"""A population's statistics and those of its subgroups side by side: a group's key as
text, and the whole's and the groups' tables or datasets, the whole's first."""

from collections.abc import Sequence
from typing import Any, TypeAlias

import numpy as np
import numpy.typing as npt

Array: TypeAlias = npt.NDArray[Any]


def group_label(key: Sequence[str]) -> str:
    """A group's key as text: its values joined by commas."""
    return ", ".join(key)


def grouped_columns(parts: Sequence[tuple[Sequence[str], dict[str, Array]]],
                    by: Sequence[str]) -> dict[str, Array]:
    """Long tables of the whole population and its groups, one after another, with a
    first column per column grouped by: `parts` are (key, table), the whole's first."""
    first = parts[0][1]
    rows = [len(next(iter(table.values()))) if table else 0 for _, table in parts]
    out: dict[str, Array] = {
        name: np.concatenate([np.full(n, key[k], dtype=object)
                              for (key, _), n in zip(parts, rows)]) for k, name in enumerate(by)}
    for column in first:
        out[column] = np.concatenate([table[column] for _, table in parts])
    return out


def grouped_dataset(parts: Sequence[Any], keys: Sequence[Sequence[str]],
                    by: Sequence[str]) -> Any:
    """Datasets of the whole population and of each group (`keys`), along a `group`
    dimension: "all" first, with a coordinate per column grouped by."""
    import xarray as xr

    ds = xr.concat(list(parts), dim="group", combine_attrs="override")
    ds = ds.assign_coords(group=("group", ["all", *map(group_label, keys)]))
    for k, name in enumerate(by):
        ds = ds.assign_coords({name: ("group", ["all", *(key[k] for key in keys)])})
    return ds
