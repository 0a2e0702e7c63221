"""qel: dynamic models of human body weight for adults and children.

>>> import qel
>>> r = qel.adult(weight=80, height=1.8, age=40, sex="male", days=730, intake_change=-250)
>>> print(r.summary())
>>> r.plot().savefig("weight.png")
"""

from .models import (Logistic, adult, child, energy_trajectory, intake_reference,
                     mass_reference)
from .plan import Estimate, Plan, estimate_intake, plan
from .population import population
from .result import Result, Selection
from .scenarios import Comparison, compare
from .summary import Summary
from .uncertainty import Band, uncertainty

__all__ = ["Logistic", "Result", "Selection", "adult", "child", "energy_trajectory",
           "intake_reference", "mass_reference", "population", "Summary"]
__all__ += ["Estimate", "Plan", "estimate_intake", "plan"]
__all__ += ["Band", "Comparison", "compare", "uncertainty"]
