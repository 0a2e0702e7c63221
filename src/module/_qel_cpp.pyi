"""C++ kernel bindings for the qel dynamic body-weight models.

Every parameter is positional. A 2-D result has one row per individual and one column per
time point; the TypedDicts below exist for type checkers only.

The simulations accept a `check_values` flag and ignore it: it checks and changes nothing.
Their "Correct_Values" is always True, whatever the inputs and results (NaN included).
"""

from typing import Literal, TypedDict

import numpy as np

_Vector = np.ndarray[tuple[int], np.dtype[np.float64]]
_Matrix = np.ndarray[tuple[int, int], np.dtype[np.float64]]

class _AdultResult(TypedDict):
    Time: _Vector
    Age: _Matrix
    Adaptive_Thermogenesis: _Matrix
    Extracellular_Fluid: _Matrix
    Glycogen: _Matrix
    Fat_Mass: _Matrix
    Lean_Mass: _Matrix
    Body_Weight: _Matrix
    Body_Mass_Index: _Matrix
    BMI_Category: list[list[str]]
    Energy_Intake: _Matrix
    Total_Expenditure: _Matrix
    Correct_Values: Literal[True]  # always; nothing is checked
    Model_Type: str

class _ChildResult(TypedDict):
    Time: _Vector
    Age: _Matrix
    Fat_Free_Mass: _Matrix
    Fat_Mass: _Matrix
    Body_Weight: _Matrix
    Correct_Values: Literal[True]  # always; nothing is checked
    Model_Type: str

class _MassReference(TypedDict):
    FM: _Vector
    FFM: _Vector

def adult_baseline(
    body_weight: _Vector, height: _Vector, age: _Vector, sex: _Vector, ei_change: _Matrix,
    na_change: _Matrix, pal: _Vector, baseline_carb_fraction: _Vector,
    carb_fraction: _Vector, dt: float, days: float, check_values: bool, /,
) -> _AdultResult:
    """`check_values` has no effect; "Correct_Values" is always True."""
def adult_ei(
    body_weight: _Vector, height: _Vector, age: _Vector, sex: _Vector, ei_change: _Matrix,
    na_change: _Matrix, pal: _Vector, baseline_carb_fraction: _Vector,
    carb_fraction: _Vector, dt: float, baseline_value: _Vector, days: float,
    check_values: bool, value_is_intake: bool, /,
) -> _AdultResult:
    """`check_values` has no effect; "Correct_Values" is always True."""
def adult_ei_fat(
    body_weight: _Vector, height: _Vector, age: _Vector, sex: _Vector, ei_change: _Matrix,
    na_change: _Matrix, pal: _Vector, baseline_carb_fraction: _Vector,
    carb_fraction: _Vector, dt: float, baseline_ei: _Vector, baseline_fat: _Vector,
    days: float, check_values: bool, /,
) -> _AdultResult:
    """`check_values` has no effect; "Correct_Values" is always True."""
def child_classic(
    age: _Vector, sex: _Vector, ffm: _Vector, fm: _Vector, ei: _Matrix, days: float,
    dt: float, check_values: bool, /,
) -> _ChildResult:
    """`check_values` has no effect; "Correct_Values" is always True."""
def child_richardson(
    age: _Vector, sex: _Vector, ffm: _Vector, fm: _Vector, logistic_k: float,
    logistic_q: float, logistic_a: float, logistic_b: float, logistic_nu: float,
    logistic_c: float, days: float, dt: float, check_values: bool, /,
) -> _ChildResult:
    """`check_values` has no effect; "Correct_Values" is always True."""
def mass_reference(age: _Vector, sex: _Vector, /) -> _MassReference: ...
def intake_reference(
    age: _Vector, sex: _Vector, ffm: _Vector, fm: _Vector, days: float, dt: float, /,
) -> _Matrix: ...
def energy_builder(values: _Matrix, times: _Vector, method: str, /) -> _Matrix: ...
