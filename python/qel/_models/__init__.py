"""The adult and child models, the child reference curves and energy trajectories.

Every public function checks its arguments, turns them into the kernel's positional
arrays and returns a `Result`. The prepared runs (`AdultRun`, `ChildRun`) are plain values
that the population runner slices into chunks of individuals, so one call and a chunked
run go through the same code.

The package's modules: `_inputs` (values over time and the intake's forms), `_adult` and
`_child` (each model's prepared run and call) and `_baseline` (a child's own baseline).
"""

# The public functions of qel, and what the rest of the package uses of the runs.
from ._adult import AdultRun as AdultRun, activity_daily as activity_daily
from ._adult import adult, prepare_adult as prepare_adult
from ._baseline import BRIDGE_DAYS as BRIDGE_DAYS, refuse_infants as refuse_infants
from ._baseline import check_maintenance as check_maintenance, steady_targets as steady_targets
from ._child import (AgeTwentyWarning, UnderTwoWarning, YoungChildWarning, child,
                     intake_reference, mass_reference)
from ._child import (CALIBRATED_FROM as CALIBRATED_FROM, CHILD_AGE as CHILD_AGE,
                     ChildRun as ChildRun, age_twenty_warning as age_twenty_warning,
                     age_warnings as age_warnings, prepare_child as prepare_child)
from ._inputs import Logistic, energy_trajectory
from ._inputs import (INTAKE_SOURCES as INTAKE_SOURCES, Daily as Daily,
                      RunSlicing as RunSlicing, child_intake as child_intake,
                      daily_input as daily_input, trajectory_times as trajectory_times)

__all__ = ["AgeTwentyWarning", "Logistic", "UnderTwoWarning", "YoungChildWarning", "adult",
           "child", "mass_reference", "intake_reference", "energy_trajectory"]
