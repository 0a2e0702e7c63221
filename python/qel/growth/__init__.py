"""Growth references for children: height and body mass index against age and sex.

Two references, as LMS tables evaluated here over whole arrays at once:

- CDC 2000 ("cdc"): stature and body mass index from 2 to 20 years, with the sigma of
  CDC's extended method for body mass index above the 95th centile, and recumbent length
  from birth to 2 years. qel carries these tables (public domain) in `qel/data`.
- UK-WHO ("uk-who"): UK90 and WHO 2006 pieced together by age, read from the data files of
  `rcpchgrowth` (the Royal College of Paediatrics and Child Health's package), installed
  with the extra ``qel[uk-who]``.

Both are found by rcpchgrowth's rules, and tests hold the results to its own:

- an age within 0.0001 year of a table age (both rounded to 4 decimals) takes that row;
- between rows, L, M and S are interpolated cubically through the two rows on each side,
  or linearly in the first and last interval of a table and in the CDC body mass index
  table;
- above the CDC body mass index table's 95th centile, the z-score follows the extended
  method (a normal distribution of width sigma above the 95th centile).

Ages that a reference does not cover (body mass index below 2 years with CDC, below 2
weeks with UK-WHO, any value above 20 years) give NaN, with a `ReferenceAgeWarning`.
Where UK-WHO passes from WHO 2006 to UK90, at 4 years, heights drop and BMI centiles rise
(see `joins`): the tables are kept as the UK-WHO charts draw them.
rcpchgrowth also has no value within half a day of 2 years with UK-WHO, where its WHO
infant and child tables stop short of each other; there the nearest row of the table is
taken (see `_tables._lookup`). Below 2 years rcpchgrowth's CDC reference takes WHO 2006
length; qel keeps to CDC 2000's own length table there, so that "cdc" needs no other
package.
"""

from ..series import OBESITY_CLASSES, WEIGHT_STATUSES
from ._body import body_fat, child_series, steady_weight
from ._charts import bmi_chart
from ._lms import centile, value_for_z, z_for_centile, z_score
from ._status import (CUTOFF_LABELS, CUTOFFS, centile_name, check_cutoffs, obesity_class,
                      status_centiles, weight_status)
from ._tables import (ADULT_AGE, DATA_DIRECTORY, REFERENCE_LABELS, REFERENCE_NAMES, REFERENCES,
                      ReferenceAgeWarning, bundled_rows, check_reference, joins)

__all__ = ["ADULT_AGE", "CUTOFFS", "CUTOFF_LABELS", "DATA_DIRECTORY", "OBESITY_CLASSES",
           "REFERENCES", "REFERENCE_LABELS", "REFERENCE_NAMES", "WEIGHT_STATUSES",
           "ReferenceAgeWarning", "bmi_chart", "body_fat", "bundled_rows", "centile",
           "centile_name", "check_cutoffs", "check_reference", "child_series", "joins",
           "obesity_class", "status_centiles", "steady_weight", "value_for_z", "weight_status",
           "z_for_centile", "z_score"]
