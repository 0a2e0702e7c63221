"""Where population runs were imported from before `qel.population` became a package."""

from .population.runner import COLUMNS as COLUMNS
from .population.runner import RunError as RunError
from .population.runner import population as population
from .population.runner import read_table as read_table
from .population.runner import run as run
from .summary import Summary as Summary
