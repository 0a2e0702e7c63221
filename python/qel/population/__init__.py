"""Population runs: one individual per row of a table, run in chunks of individuals.

The data goes one way through the modules: `table` (reading and checking the rows) ->
`chunks` (splitting, executing on threads, processes or Dask) -> `sinks` (CSV, Parquet,
Zarr, the manifest, resume) -> the `Summary` of the results; `runner` drives them.
"""

from .runner import COLUMNS as COLUMNS
from .runner import RunError as RunError
from .runner import population as population
from .runner import read_table as read_table
from .runner import run as run
