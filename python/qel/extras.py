"""Optional dependencies: which extra of qel installs what, and how a feature asks for one.

``pip install qel`` brings only what every run needs (NumPy, SciPy, tqdm). A feature that
needs more calls `need` before it imports; when a package is missing, the user gets one
line naming the extra that installs it, as an ImportError (`MissingExtra`) in Python and
as an error line from the command line.
"""

import importlib.util

# What each extra gives; the packages are in pyproject.toml's optional-dependencies.
FEATURES = {
    "plot": "figures",
    "frame": "pandas DataFrames",
    "parquet": "Parquet files",
    "xarray": "xarray Datasets and Zarr stores",
    "dask": "runs on a Dask cluster",
    "web": "the web planner",
    "uk-who": "the UK-WHO reference",
}

# The extra that installs each optional module (its top-level import name).
EXTRA_OF = {
    "matplotlib": "plot",
    "pandas": "frame",
    "pyarrow": "parquet",
    "xarray": "xarray",
    "zarr": "xarray",
    "distributed": "dask",
    "fastapi": "web",
    "starlette": "web",
    "pydantic": "web",
    "uvicorn": "web",
    "jinja2": "web",
    "multipart": "web",
    "plotly": "web",
    "rcpchgrowth": "uk-who",
}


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


__all__ = ["EXTRA_OF", "FEATURES", "MissingExtra", "message", "missing", "need"]
