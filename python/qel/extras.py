"""Optional dependencies: which extra of qel installs what, and how a feature asks for one.

``pip install qel`` brings only what every run needs (NumPy, SciPy, tqdm). A feature that
needs more calls `need` before it imports; when a package is missing, the user gets one
line naming the extra that installs it, as an ImportError (`MissingExtra`) in Python and
as an error line from the command line.
"""

import importlib
import importlib.util
from collections.abc import Mapping
from typing import TYPE_CHECKING, Any

if TYPE_CHECKING:
    import pandas as pd

# What each extra gives.
FEATURES = {
    "plot": "figures",
    "frame": "pandas DataFrames",
    "parquet": "Parquet files",
    "xarray": "xarray Datasets and Zarr stores",
    "dask": "runs on a Dask cluster",
    "web": "the web planner",
    "uk-who": "the UK-WHO reference",
    "excel": "Excel workbooks",
    "stata": "Stata files",
    "sas": "SAS files",
    "spss": "SPSS files",
}

# The modules (top-level import names) each extra installs, as pyproject.toml lists their
# packages; the web extra's include what its framework brings (starlette, pydantic).
MODULES = {
    "plot": ("matplotlib",),
    "frame": ("pandas",),
    "parquet": ("pandas", "pyarrow"),
    "xarray": ("xarray", "zarr"),
    "dask": ("distributed",),
    "web": ("fastapi", "starlette", "pydantic", "uvicorn", "jinja2", "multipart", "plotly",
            "pandas", "pyarrow"),
    "uk-who": ("rcpchgrowth",),
    "excel": ("pandas", "openpyxl", "xlrd"),
    "stata": ("pandas",),
    "sas": ("pandas", "pyreadstat"),
    "spss": ("pandas", "pyreadstat"),
}

# The extra named for a missing module: the first above that installs it (written last).
EXTRA_OF = {m: extra for extra, modules in reversed(MODULES.items()) for m in modules}


class MissingExtra(ImportError):
    """A feature needs an optional dependency that is not installed; the message names
    the extra of qel that installs it."""


def message(extra: str) -> str:
    """The one line that tells how to get `extra`'s features."""
    return f'install qel[{extra}] for {FEATURES[extra]}: pip install "qel[{extra}]"'


def missing(extra: str) -> MissingExtra:
    return MissingExtra(message(extra))


def need(*modules: str, extra: str | None = None) -> None:
    """Raise `MissingExtra` unless every module (top-level import names) can be imported.

    The extra named is `extra`, or else the one that installs the first missing module.
    Nothing is imported: the caller then imports as usual, so that its types stay known.
    """
    for module in modules:
        if importlib.util.find_spec(module) is None:
            raise missing(extra or EXTRA_OF[module])


def need_extra(extra: str) -> None:
    """Raise `MissingExtra` unless every module of `extra` can be imported."""
    need(*MODULES[extra], extra=extra)


def require(module: str) -> Any:
    """`module` (such as "pyarrow.parquet") imported, or `MissingExtra` naming the extra
    that installs its package."""
    need(module.partition(".")[0])
    return importlib.import_module(module)


def data_frame(columns: Mapping[str, Any]) -> "pd.DataFrame":
    """`columns` (a result's long table) as a pandas DataFrame, the ``frame`` extra's
    feature."""
    need("pandas")
    import pandas as pd

    return pd.DataFrame(columns)


__all__ = ["EXTRA_OF", "FEATURES", "MODULES", "MissingExtra", "data_frame", "message", "missing",
           "need", "need_extra", "require"]
