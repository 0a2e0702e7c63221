"""Types that the package's annotations share.

Inputs are loose (a number, a sequence, an array, {day: value} points) because the
argument checks accept all of them and say what is wrong; outputs are float64 arrays.
"""

from collections.abc import Callable, Mapping, Sequence
from typing import Any, TypeAlias

import numpy as np
import numpy.typing as npt

FloatArray: TypeAlias = npt.NDArray[np.float64]
BoolArray: TypeAlias = npt.NDArray[np.bool_]

# One number for everybody or one per individual (SI units: kg, m, years, kcal/day).
Numbers: TypeAlias = float | Sequence[float] | npt.NDArray[Any]
# "male"/"female" or the code 0 (male) to 1 (female), for everybody or per individual.
Sex: TypeAlias = str | float | Sequence[str | float] | npt.NDArray[Any]
# {day: value} points; a value may hold one entry per individual.
Points: TypeAlias = Mapping[float, float | Sequence[float] | npt.NDArray[Any]]
# An input over time: a constant, one value per day, individuals by days, or points.
OverTime: TypeAlias = (float | Sequence[float] | Sequence[Sequence[float]] | npt.NDArray[Any]
                       | Points)
# Which days of a run to keep: "all", "last", every N-th day, or the given days.
KeepDays: TypeAlias = str | float | Sequence[float] | npt.NDArray[Any]

# Acceptance tests of the argument checks, on one number or on an array of them.
ScalarTest: TypeAlias = Callable[[float], bool]
ArrayTest: TypeAlias = Callable[[FloatArray], BoolArray | bool]
