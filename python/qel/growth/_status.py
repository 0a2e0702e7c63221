"""Weight status and obesity class by body mass index: the cut-offs, their labels, the rules.
"""

import dataclasses

import numpy as np
import numpy.typing as npt

from ..series import LABEL_DTYPES, OBESITY_CLASSES, WEIGHT_STATUSES
from ..typing import FloatArray, Sex
from ._lms import cdc_p95, flat_arrays, lms_value, lms_z, z_for_centile
from ._tables import ADULT_AGE, Missing, check_reference, lms_keys, lms_rows

WEIGHT_STATUS_DTYPE = LABEL_DTYPES["Weight_Status"]
OBESITY_CLASS_DTYPE = LABEL_DTYPES["Obesity_Class"]


# How weight status is cut for a child: "population" for monitoring populations, and
# "clinical" for judging one child (see `weight_status`).
CUTOFFS = ("population", "clinical")


@dataclasses.dataclass(frozen=True)
class _Cuts:
    """The BMI centiles that part the weight statuses of children, by reference and
    cut-offs."""

    under: float  # underweight below this centile, or at or below it with `under_at`
    under_at: bool
    over: float  # overweight from this centile
    obese: float  # obesity (and obesity class 1) from this centile
    severe: float | None  # severe obesity from this centile; None: CDC's % of the 95th


_CUTS = {
    # CDC and the AAP use the same cut-offs for one child and for populations.
    ("cdc", "population"): _Cuts(5, False, 85, 95, None),
    ("cdc", "clinical"): _Cuts(5, False, 85, 95, None),
    # The National Child Measurement Programme's, and the UK-WHO charts' for one child.
    ("uk-who", "population"): _Cuts(2, True, 85, 95, 99.6),
    ("uk-who", "clinical"): _Cuts(2, True, 91, 98, 99.6),
}

# The centiles that part the weight statuses below severe obesity, highest first, as the
# charts draw them, with the population-monitoring cut-offs (`status_centiles` for others).
STATUS_CENTILES = {"cdc": (95, 85, 5), "uk-who": (95, 85, 2)}

# What each reference's cut-offs are, for the labels of tables, figures and pages.
CUTOFF_LABELS = {
    ("cdc", "population"): "CDC cut-offs (85th and 95th centiles)",
    ("cdc", "clinical"): "CDC cut-offs (85th and 95th centiles)",
    ("uk-who", "population"): "UK population-monitoring cut-offs (85th and 95th centiles)",
    ("uk-who", "clinical"): "UK clinical cut-offs for one child (91st and 98th centiles)",
}


def check_cutoffs(cutoffs: str) -> str:
    if not isinstance(cutoffs, str) or cutoffs.lower() not in CUTOFFS:
        raise ValueError(f'cutoffs must be "population" or "clinical", got {cutoffs!r}')
    return cutoffs.lower()


def status_centiles(reference: str, cutoffs: str = "population") -> tuple[float, ...]:
    """The centiles that part the weight statuses below severe obesity, highest first:
    obesity, overweight and underweight, as `weight_status` cuts them."""
    cuts = _CUTS[check_reference(reference), check_cutoffs(cutoffs)]
    return (cuts.obese, cuts.over, cuts.under)


def centile_name(c: float) -> str:
    """A centile as it is said: "2nd centile", "85th centile", "99.6th centile"."""
    whole = c == int(c)
    n = int(c)
    end = "th" if not whole or 10 <= n % 100 <= 13 else {1: "st", 2: "nd", 3: "rd"}.get(
        n % 10, "th")
    return f"{n if whole else c}{end} centile"


# The adult BMI cut-offs (kg/m²) from 20 years: underweight below the first, healthy
# weight below the second, overweight below the third, obesity from it, and severe
# obesity (obesity class III) from the last.
ADULT_CUT_OFFS = (18.5, 25.0, 30.0, 40.0)
# The adult BMIs (kg/m²) of obesity classes 1, 2 and 3 (WHO 2000).
ADULT_CLASSES = (30.0, 35.0, 40.0)
# Children's obesity classes 2 and 3: at or above these fractions of the 95th-centile BMI,
# or these BMIs, whichever is lower (Kelly et al. 2013; Skinner et al. 2018).
CLASS_FRACTIONS = (1.2, 1.4)
# The youngest age (years) that has a weight status and an obesity class.
STATUS_FROM = 2.0
_UNKNOWN_CLASS = OBESITY_CLASSES.index("Unknown")


def _at_or_beyond(bmi: FloatArray, z: FloatArray, lms: dict[str, FloatArray], c: float,
                  upward: bool = True) -> "npt.NDArray[np.bool_]":
    """Whether each BMI (z-score `z`) is at or above centile `c` of `lms`'s reference, or
    with `upward` false at or below it.

    A z-score computed back from a BMI may miss a cut-off's own by a unit in the last
    place, so where it lies within 1e-9 of it, the BMI is held against the cut-off's BMI
    as `value_for_z` gives it: a BMI exactly on a centile is then on it."""
    zc = float(z_for_centile(c))
    out: npt.NDArray[np.bool_] = (z >= zc) if upward else (z <= zc)
    near = np.flatnonzero(np.abs(z - zc) < 1e-9)
    if near.size:
        cut = lms_value({k: v[near] for k, v in lms.items()}, np.full(near.size, zc))
        out[near] = (bmi[near] >= cut) if upward else (bmi[near] <= cut)
    return out


def classify(bmi: FloatArray, z: FloatArray, lms: dict[str, FloatArray],
              p95: FloatArray | None, age: FloatArray, reference: str,
              cutoffs: str) -> "tuple[npt.NDArray[np.int8], npt.NDArray[np.int8]]":
    """Weight status codes and obesity classes of BMIs with z-scores `z` at ages `age`;
    `lms` is the reference's at those ages and `p95` the CDC 95th centile."""
    cuts = _CUTS[reference, cutoffs]
    status = np.full(bmi.shape, WEIGHT_STATUSES.index("Unknown"), dtype=np.int8)
    klass = np.full(bmi.shape, _UNKNOWN_CLASS, dtype=np.int8)
    with np.errstate(invalid="ignore"):
        # A z-score may be infinite (CDC's extended centiles reach 100): still a status.
        child = (age >= STATUS_FROM) & (age < ADULT_AGE) & ~np.isnan(z)
        under = (_at_or_beyond(bmi, z, lms, cuts.under, upward=False) if cuts.under_at
                 else ~_at_or_beyond(bmi, z, lms, cuts.under))
        obese = child & _at_or_beyond(bmi, z, lms, cuts.obese)
        status[child] = 1
        status[child & under] = 0
        status[child & _at_or_beyond(bmi, z, lms, cuts.over)] = 2
        status[obese] = 3
        klass[child] = 0
        klass[obese] = 1
        # Severe obesity and classes 2 and 3 only matter where there is obesity.
        i = np.flatnonzero(obese)
        x = bmi[i]
        # The 95th centile that the % rules take: CDC's own (z = 1.645, as its tables
        # give it), else the reference's.
        q95 = p95[i] if p95 is not None else lms_value({k: v[i] for k, v in lms.items()},
                                                    np.full(i.size, z_for_centile(95)))
        if cuts.severe is None:
            severe = (x >= CLASS_FRACTIONS[0] * q95) | (x >= ADULT_CLASSES[1])
        else:
            severe = _at_or_beyond(x, z[i], {k: v[i] for k, v in lms.items()}, cuts.severe)
        status[i[severe]] = 4
        for k, (fraction, floor) in enumerate(zip(CLASS_FRACTIONS, ADULT_CLASSES[1:]), 2):
            klass[i[(x >= fraction * q95) | (x >= floor)]] = k
        adult = (age >= ADULT_AGE) & np.isfinite(bmi)
        status[adult] = np.searchsorted(ADULT_CUT_OFFS, bmi[adult], side="right").astype(np.int8)
        klass[adult] = np.searchsorted(ADULT_CLASSES, bmi[adult], side="right").astype(np.int8)
    return status, klass


def _assessed(reference: str, bmi: npt.ArrayLike, age: npt.ArrayLike, sex: Sex,
              cutoffs: str) -> "tuple[tuple[int, ...], npt.NDArray[np.int8], npt.NDArray[np.int8]]":
    """The shape, weight status codes and obesity classes of `weight_status`'s arguments."""
    reference = check_reference(reference)
    cutoffs = check_cutoffs(cutoffs)
    shape, a, s, x = flat_arrays(age, sex, bmi)
    lms = dict(zip(lms_keys(reference, "bmi"), lms_rows(reference, "bmi", a, s)))
    missing = Missing(reference, "bmi")
    with np.errstate(invalid="ignore"):
        assessed = (a >= STATUS_FROM) & (a < ADULT_AGE)
    missing.add(np.where(assessed, lms["m"], 0.0), a, s)
    missing.warn()
    p95 = cdc_p95(lms) if reference == "cdc" else None
    status, klass = classify(x, lms_z(lms, x, p95), lms, p95, a, reference, cutoffs)
    return shape, status, klass


def weight_status(bmi: npt.ArrayLike, age: npt.ArrayLike, sex: Sex,
                  reference: str = "cdc", cutoffs: str = "population") -> "npt.NDArray[np.str_]":
    """Weight status by body mass index (kg/m²), age (years) and sex code.

    From 2 to 20 years, against the growth reference:

    - CDC ("cdc"): "Underweight" below the 5th centile, "Healthy weight" from the 5th to
      below the 85th, "Overweight" from the 85th to below the 95th, "Obesity" from the
      95th (Barlow & the Expert Committee 2007, Pediatrics 120 Suppl 4:S164-S192), and
      "Severe obesity" in its place at or above 120 % of the 95th-centile BMI or at a BMI
      of 35 or more, whichever is lower (Kelly et al. 2013, Circulation 128:1689-1712;
      Hampl et al. 2023, Pediatrics 151:e2022060640). Above the 95th centile the centile
      is that of CDC's extended BMI-for-age method (Wei et al. 2020, Ann Hum Biol
      47:514-521), as CDC's 2022 charts give it. CDC and the AAP use these cut-offs for
      one child and for populations alike, so `cutoffs` changes nothing here.
    - UK-WHO ("uk-who"), with ``cutoffs="population"`` (the default): the thresholds of
      the UK's population monitoring (the National Child Measurement Programme, on the
      UK90 reference of Cole, Freeman & Preece 1995, Arch Dis Child 73:25-29):
      "Underweight" at or below the 2nd centile, "Overweight" from the 85th, "Obesity"
      from the 95th and "Severe obesity" from the 99.6th. With ``cutoffs="clinical"``,
      those for assessing one child in the clinic (the RCPCH UK-WHO growth charts'
      instructions, and NICE's guideline on obesity, CG189, 2014): "Overweight" from the
      91st centile and "Obesity" from the 98th; the 2nd and the 99.6th stay.

    A BMI exactly on a cut-off centile (``value_for_z("bmi", z_for_centile(c), ...)``)
    is on the side the cut-off says: "Healthy weight" on the 5th centile with CDC,
    "Underweight" on the 2nd with UK-WHO, "Obesity" on the 95th.

    Below 2 years there is no weight status by BMI with either reference ("Unknown"):
    children under 2 are judged by weight-for-length (WHO 2006, as CDC recommends:
    Grummer-Strawn, Reinold & Krebs 2010, MMWR Recomm Rep 59(RR-9)). From 20 years, where
    the references end, the adult cut-offs give the same labels (WHO 2000, Technical
    Report Series 894): under 18.5 "Underweight", under 25 "Healthy weight", under 30
    "Overweight", 30 and over "Obesity", 40 and over "Severe obesity". So "Severe
    obesity" changes meaning at 20: obesity class 2 and above before, class 3 after;
    `obesity_class` keeps one meaning. "Unknown" is left only where nothing applies:
    below 2 years, a BMI that is not a number, or a sex code other than 0 and 1 before
    20 years (with a `ReferenceAgeWarning`).

    Examples
    --------
    >>> qel.growth.weight_status([34.9, 35.0, 17.0, 31.0], age=[17, 17, 1.5, 25],
    ...                          sex="female")
    array(['Obesity', 'Severe obesity', 'Unknown', 'Obesity'], dtype='<U14')
    """
    shape, status, _ = _assessed(reference, bmi, age, sex, cutoffs)
    labels = np.asarray(WEIGHT_STATUSES, dtype=WEIGHT_STATUS_DTYPE)
    return labels[status].reshape(shape)


def obesity_class(bmi: npt.ArrayLike, age: npt.ArrayLike, sex: Sex,
                  reference: str = "cdc", cutoffs: str = "population") -> "npt.NDArray[np.str_]":
    """Obesity class by body mass index (kg/m²), age (years) and sex code: "No obesity",
    "Class 1", "Class 2" or "Class 3" (codes 0 to 3 in files), with one meaning at every
    age, so that shares can be read across the 20th birthday.

    - From 2 to 20 years with CDC: class 1 from the 95th centile; class 2 from 120 % of
      the 95th-centile BMI or a BMI of 35, whichever is lower; class 3 from 140 % of it or
      a BMI of 40, whichever is lower (Kelly et al. 2013, Circulation 128:1689-1712;
      Skinner et al. 2018, Pediatrics 141:e20173459). The 95th centile is CDC's own, at
      z = 1.645.
    - From 2 to 20 years with UK-WHO: class 1 from the obesity cut-off of `cutoffs` (the
      95th centile, or the 98th with ``cutoffs="clinical"``, see `weight_status`); classes
      2 and 3 by the same rule of 120 % and 140 % of the reference's own 95th-centile BMI
      (or a BMI of 35 and 40). The rule was defined on CDC 2000; UK practice has no
      classes of its own, so qel applies it to UK90 and WHO 2006 as it stands. UK-WHO's
      "Severe obesity" (from the 99.6th centile) is not class 2 and not class 3.
    - From 20 years: a BMI of 30, 35 and 40 (WHO 2000, Technical Report Series 894).

    With CDC, classes 2 and 3 are continuous at 20 (a BMI of 35 and 40 decides on both
    sides); class 1 starts at the 95th centile before 20, a BMI of 30.59 (men) or 31.76
    (women) just below it, and at 30 from 20. With UK-WHO the 95th centile just below 20
    is near 27.5, so classes 1 and 2 start lower before 20 than after.

    "Unknown" where `weight_status` is: below 2 years, a BMI that is not a number, or a
    sex code other than 0 and 1 before 20 years.

    Examples
    --------
    A girl of 17 and a woman of 25 with the same BMI have the same class:

    >>> qel.growth.obesity_class([36.0, 36.0, 17.0], age=[17, 25, 1.5], sex="female")
    array(['Class 2', 'Class 2', 'Unknown'], dtype='<U10')
    """
    shape, _, klass = _assessed(reference, bmi, age, sex, cutoffs)
    labels = np.asarray(OBESITY_CLASSES, dtype=OBESITY_CLASS_DTYPE)
    return labels[klass].reshape(shape)
