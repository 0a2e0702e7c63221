"""Outputs of population runs, one module per format behind one small interface.

`base` owns what every format shares (the partial directory, the manifest, resuming,
rejected rows, messages); `csv`, `parquet` and `zarr` each hold one format: its `Sink`,
in the main process, and its `Writer`, which makes a chunk's part wherever the chunk
ran. A new format is one module with a `Sink` subclass, named in `SINKS`.
"""

import os
from pathlib import Path

from .base import KILL_WRITING_HOOK as KILL_WRITING_HOOK
from .base import Layout as Layout
from .base import RunError as RunError
from .base import Sink as Sink
from .base import Writer as Writer
from .base import writable as writable
from .base import writable_directory as writable_directory
from .csv import CsvSink
from .parquet import ParquetSink
from .zarr import ZarrSink

SINKS: tuple[type[Sink], ...] = (CsvSink, ParquetSink, ZarrSink)


def sink(path: str | os.PathLike[str]) -> Sink:
    """The output for `path`, by its suffix."""
    suffix = Path(path).suffix.lower()
    for kind in SINKS:
        if suffix in kind.suffixes:
            return kind(path)
    names = [s for kind in SINKS for s in kind.suffixes[:1]]
    raise ValueError(f"output must end in {', '.join(names[:-1])} or {names[-1]}, got "
                     f"{str(path)!r}")
