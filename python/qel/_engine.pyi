# The population engine: the model entries of _qel_cpp with the same positional arguments,
# then the kept time points (increasing indices), the kept series' names and a thread count.
# As there, `check_values` is accepted and has no effect.
# Each returns "Time" (the kept days) and the kept series in the model's order, with
# "BMI_Category" as uint8 codes (Underweight, Normal, Pre-Obese, Obese, Unknown). The adult
# entries take an activity change (one row per step, one column per individual, read at the
# rows of ei_change) as an optional last argument. `child_maintenance` returns the intake path
# (one row per time point, one column per child) that brings the children to the target
# weights (same layout) at every step.

from collections.abc import Sequence
from typing import Any, overload

import numpy as np
import numpy.typing as npt

_In = npt.ArrayLike
_Out = dict[str, np.ndarray[Any, np.dtype[Any]]]

# The variant follows from which of baseline_intake and baseline_fat are given; values
# are not checked.
def adult(body_weight: _In, height: _In, age: _In, sex: _In, ei_change: _In, na_change: _In,
          pal: _In, baseline_carb_fraction: _In, carb_fraction: _In, dt: float,
          baseline_intake: _In | None, baseline_fat: _In | None, days: float, columns: _In,
          series: Sequence[str], threads: int, activity_change: _In | None, /) -> _Out: ...
@overload
def adult_baseline(body_weight: _In, height: _In, age: _In, sex: _In, ei_change: _In,
                   na_change: _In, pal: _In, baseline_carb_fraction: _In, carb_fraction: _In,
                   dt: float, days: float, check_values: bool, columns: _In,
                   series: Sequence[str], threads: int, /) -> _Out: ...
@overload
def adult_baseline(body_weight: _In, height: _In, age: _In, sex: _In, ei_change: _In,
                   na_change: _In, pal: _In, baseline_carb_fraction: _In, carb_fraction: _In,
                   dt: float, days: float, check_values: bool, columns: _In,
                   series: Sequence[str], threads: int, activity_change: _In, /) -> _Out: ...
@overload
def adult_ei(body_weight: _In, height: _In, age: _In, sex: _In, ei_change: _In,
             na_change: _In, pal: _In, baseline_carb_fraction: _In, carb_fraction: _In,
             dt: float, baseline_value: _In, days: float, check_values: bool,
             value_is_intake: bool, columns: _In, series: Sequence[str], threads: int,
             /) -> _Out: ...
@overload
def adult_ei(body_weight: _In, height: _In, age: _In, sex: _In, ei_change: _In,
             na_change: _In, pal: _In, baseline_carb_fraction: _In, carb_fraction: _In,
             dt: float, baseline_value: _In, days: float, check_values: bool,
             value_is_intake: bool, columns: _In, series: Sequence[str], threads: int,
             activity_change: _In, /) -> _Out: ...
@overload
def adult_ei_fat(body_weight: _In, height: _In, age: _In, sex: _In, ei_change: _In,
                 na_change: _In, pal: _In, baseline_carb_fraction: _In, carb_fraction: _In,
                 dt: float, baseline_ei: _In, baseline_fat: _In, days: float,
                 check_values: bool, columns: _In, series: Sequence[str], threads: int,
                 /) -> _Out: ...
@overload
def adult_ei_fat(body_weight: _In, height: _In, age: _In, sex: _In, ei_change: _In,
                 na_change: _In, pal: _In, baseline_carb_fraction: _In, carb_fraction: _In,
                 dt: float, baseline_ei: _In, baseline_fat: _In, days: float,
                 check_values: bool, columns: _In, series: Sequence[str], threads: int,
                 activity_change: _In, /) -> _Out: ...
@overload
def child_classic(age: _In, sex: _In, ffm: _In, fm: _In, ei: _In, days: float, dt: float,
                  check_values: bool, columns: _In, series: Sequence[str], threads: int,
                  /) -> _Out: ...
# With `step_intake`: one row per time point and one column per child, row j - 1 eaten at
# every stage of step j on top of what the stage reads from ei.
@overload
def child_classic(age: _In, sex: _In, ffm: _In, fm: _In, ei: _In, days: float, dt: float,
                  check_values: bool, columns: _In, series: Sequence[str], threads: int,
                  step_intake: _In, /) -> _Out: ...
def child_richardson(age: _In, sex: _In, ffm: _In, fm: _In, logistic_k: float,
                     logistic_q: float, logistic_a: float, logistic_b: float,
                     logistic_nu: float, logistic_c: float, days: float, dt: float,
                     check_values: bool, columns: _In, series: Sequence[str], threads: int,
                     /) -> _Out: ...
def child_maintenance(age: _In, sex: _In, ffm: _In, fm: _In, target: _In, days: float,
                      dt: float, threads: int, /) -> np.ndarray[Any, np.dtype[np.float64]]: ...

# The adult model's physiological constants by name (kcal, kg, L, mg, days), as its
# construction sets them.
def adult_constants() -> dict[str, float]: ...
# What the adult model's construction sets for each individual, by name: intake, rmr,
# rmr_pal, fat, lean, ecf, glycogen, delta, k, carb_intake.
def adult_start(body_weight: _In, height: _In, age: _In, sex: _In, pal: _In,
                baseline_carb_fraction: _In, carb_fraction: _In, dt: float,
                baseline_intake: _In | None, baseline_fat: _In | None,
                /) -> dict[str, np.ndarray[Any, np.dtype[np.float64]]]: ...

# The kernel's functions that are not runs, as _qel_cpp has them.
def mass_reference(age: _In, sex: _In, /) -> dict[str, np.ndarray[Any, np.dtype[np.float64]]]: ...
def intake_reference(age: _In, sex: _In, ffm: _In, fm: _In, days: float, dt: float,
                     /) -> np.ndarray[Any, np.dtype[np.float64]]: ...
def energy_builder(values: _In, times: _In, method: str,
                   /) -> np.ndarray[Any, np.dtype[np.float64]]: ...
def label_counts(codes: _In, units: _In | None, groups: _In | None, n_labels: int,
                 n_groups: int, /) -> np.ndarray[Any, np.dtype[np.int64]]: ...
def add_units(counts: np.ndarray[Any, np.dtype[np.int64]], keys: _In, units: _In, /) -> None: ...
