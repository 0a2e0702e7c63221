"""Population runs: one individual per row of a table, run in chunks of individuals.

The data goes one way through the modules: `table` (reading and checking the rows) ->
`chunks` (splitting, executing on threads, processes or Dask, taking the chunks in table
order) -> `sinks` (one module per output format; the manifest, resume) and the `Summary`
of the results; `runner` drives them, and `settings` records each run in its output.
"""

from .chunks import Execution as Execution
from .runner import population as population
from .runner import run as run
from .settings import Run as Run
from .settings import read_run as read_run
from .sinks import RunError as RunError
from .table import COLUMNS as COLUMNS
from .table import read_table as read_table
