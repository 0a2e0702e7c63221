"""Plans for children: how much more or less than their own baseline each child eats to
reach a BMI centile on a goal day, and what then keeps them on it.

A child's own baseline is the intake that keeps the BMI z-score it starts with
(`qel.child` with ``intake="maintenance"``). A plan adds one constant change to it up to
the goal day. Body weight on that day grows with the change, so each change is one
monotone equation per child, solved for everybody at once by the bracketing root finder
the adult plans use; every iteration runs the child model to the goal day for the
children not yet solved. A plan is then judged by the Expert Committee's staged weight
goals for the child's age and centile, over every 4 weeks of it (see `guidance_loss`).
"""

# The constants and reasons are public for the CLI, the web's pages and tests.
from ._guidance import guidance_loss
from ._guidance import (BELOW_MINIMUM as BELOW_MINIMUM, FAST_LOSS as FAST_LOSS,
                        FAT_FREE_LOST as FAT_FREE_LOST, GOAL_UP as GOAL_UP,
                        MAINTENANCE as MAINTENANCE, MIN_INTAKE as MIN_INTAKE,
                        MONTHLY as MONTHLY, NO_LOSS as NO_LOSS, POUND as POUND,
                        ROUND_OFF as ROUND_OFF, SLOW_LOSS as SLOW_LOSS, TOO_FAST as TOO_FAST,
                        UNDERWEIGHT as UNDERWEIGHT, UNREACHABLE as UNREACHABLE,
                        WEEKLY as WEEKLY, WINDOW as WINDOW, stages as stages,
                        windows as windows)
from ._plan import child_plan
from ._result import ChildPlan
from ._solve import INTAKE_SD as INTAKE_SD, Z95 as Z95, intake_sd as intake_sd

__all__ = ["ChildPlan", "child_plan", "guidance_loss"]
