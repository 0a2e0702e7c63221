"""qel: dynamic models of human body weight for adults and children.

>>> import qel
>>> r = qel.adult(weight=80, height=1.8, age=40, sex="male", days=730, intake_change=-250)
>>> print(r.summary())
Adult model: 1 individual, days 0 to 730
Individual  Weight day 0 (kg)  Weight day 730 (kg)  Change (kg)  Change (%)  BMI day 0  BMI day 730  Category day 0  Category day 730
----------  -----------------  -------------------  -----------  ----------  ---------  -----------  --------------  ----------------
         0              80.00                70.80        -9.20      -11.50      24.69        21.85  Normal          Normal
>>> r.plot().savefig("weight.png")
"""

from . import growth
from ._models import (AgeTwentyWarning, Logistic, UnderTwoWarning, YoungChildWarning, adult,
                     child, energy_trajectory, intake_reference, mass_reference)
from .child_plans import ChildPlan, child_plan
from ._estimates import Estimate, estimate_intake
from .plans import Plan, plan
from ._population import population, read_run
from ._result import Result, Selection
from ._scenarios import Comparison, Normal, Uniform, compare
from ._summary import Summary
from ._bands import Band, uncertainty

__all__ = ["Logistic", "Result", "Selection", "UnderTwoWarning", "YoungChildWarning", "adult",
           "child", "energy_trajectory", "intake_reference", "mass_reference", "population",
           "read_run", "Summary"]
__all__ += ["Estimate", "Plan", "estimate_intake", "plan", "ChildPlan", "child_plan"]
__all__ += ["Band", "Comparison", "compare", "uncertainty"]
__all__ += ["AgeTwentyWarning", "Normal", "Uniform"]
