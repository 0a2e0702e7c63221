"""Tables in and out of qel: the population table a run reads, and the files it writes.

What the command line and the web planner share with a user who prepares or checks files
by hand: the columns a population table may have (`COLUMNS`), reading and checking one
(`read_table`, `read_once`), the scenario results are compared with (`reference_of`),
the check that an output can be written before any work (`writable`), the error a run
stops with (`RunError`), CSV files written as pandas writes them (`write_csv`), and the
four bytes that open and close every Parquet file (`PARQUET_MAGIC`).

>>> from qel import tables
>>> tables.reference_of({"baseline": {}, "less": {}}, None)
'baseline'
"""

from ._csvfile import write as write_csv
from ._population import COLUMNS, RunError, read_table
from ._population.sinks import writable
from ._population.sinks.footer import MAGIC as PARQUET_MAGIC
from ._population.table import read_once
from ._stack import reference_of

__all__ = ["COLUMNS", "PARQUET_MAGIC", "RunError", "read_once", "read_table", "reference_of",
           "writable", "write_csv"]
