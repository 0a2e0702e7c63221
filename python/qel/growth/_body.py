"""A child's weight against the references: series over growth, steady weight, body fat.
"""

import numpy as np
import numpy.typing as npt

from ..series import OBESITY_CLASSES, WEIGHT_STATUSES
from ..typing import FloatArray, Sex
from ._lms import cdc_p95, centile, lms_value, lms_z, sex_codes
from ._status import OBESITY_CLASS_DTYPE, WEIGHT_STATUS_DTYPE, classify
from ._tables import ADULT_AGE, BLOCK, MEASUREMENTS, Missing, check_reference, lms_keys, lms_rows


def steady_weight(bmi_z: npt.ArrayLike, height_z: npt.ArrayLike, age: npt.ArrayLike, sex: Sex,
                  reference: str = "cdc") -> FloatArray:
    """Body weight (kg) of children who keep a BMI z-score and a height z-score: the BMI at
    `bmi_z` times the square of the height at `height_z`, at each age (years) and sex code.

    The arguments broadcast against each other. From 20 years, where the references end,
    the BMI and the height reached at 20 are kept: an adult no longer grows. NaN, without
    a warning, where the reference has no value (body mass index below 2 years with CDC,
    below 2 weeks with UK-WHO, sex codes other than 0 and 1). Where the reference passes
    from one table to the next (`joins`) the weight may step.

    Examples
    --------
    >>> qel.growth.steady_weight(0, 0, age=[10, 20, 25], sex="female").round(2)
    array([32.06, 57.94, 57.94])
    """
    reference = check_reference(reference)
    a, s, bz, hz = np.broadcast_arrays(np.asarray(age, dtype=np.float64), sex_codes(sex),
                                       np.asarray(bmi_z, dtype=np.float64),
                                       np.asarray(height_z, dtype=np.float64))
    shape = a.shape
    flat_age = np.minimum(a.reshape(-1), ADULT_AGE)
    flat_sex, flat_bz, flat_hz = s.reshape(-1), bz.reshape(-1), hz.reshape(-1)
    out = np.empty(flat_age.size)
    for start in range(0, flat_age.size, BLOCK):
        block = slice(start, start + BLOCK)
        ab, sb = flat_age[block], flat_sex[block]
        lms = dict(zip(lms_keys(reference, "height"), lms_rows(reference, "height", ab, sb)))
        height = lms_value(lms, flat_hz[block]) / 100.0
        lms = dict(zip(lms_keys(reference, "bmi"), lms_rows(reference, "bmi", ab, sb)))
        out[block] = lms_value(lms, flat_bz[block]) * (height * height)
    return out.reshape(shape)


def body_fat(bmi: npt.ArrayLike, age: npt.ArrayLike, sex: Sex) -> FloatArray:
    """Body fat, % of body weight, of children and adolescents from body mass index
    (kg/m²), age (years) and sex code (0 male, 1 female; the arguments broadcast).

    The prediction equations of Deurenberg, Weststrate & Seidell (1991), "Body mass index
    as a measure of body fatness: age- and sex-specific prediction formulas", Br J Nutr
    65:105-114, fitted to densitometry of 1,229 people aged 7 to 83 (BMI 13.9 to 40.9),
    with s = 1 for males and 0 for females:

    - to 15 years, the children's equation: 1.51 BMI - 0.70 age - 3.6 s + 1.4;
    - from 18 years, the adults' equation: 1.20 BMI + 0.23 age - 10.8 s - 5.4;
    - from 15 to 18 years, the two blended linearly by age. The paper splits them between
      15 and 16 years, where they differ by up to 6 points; the blend keeps the split
      continuous over the years in which growth ends.

    Below 7 years, the youngest age measured, the children's equation is extrapolated.
    The result is kept within 3 % to 60 %, a bound only BMIs outside the measured range
    reach.

    Examples
    --------
    Two girls of 10 with the same BMI have the same body fat, whatever their heights:

    >>> qel.growth.body_fat([17.0, 17.0, 25.0], age=10, sex="female").round(2)
    array([20.07, 20.07, 32.15])
    """
    a, s, b = np.broadcast_arrays(np.asarray(age, dtype=np.float64), sex_codes(sex),
                                  np.asarray(bmi, dtype=np.float64))
    male = 1.0 - s
    children = 1.51 * b - 0.70 * a - 3.6 * male + 1.4
    adults = 1.20 * b + 0.23 * a - 10.8 * male - 5.4
    w = np.clip((a - 15.0) / 3.0, 0.0, 1.0)
    out: FloatArray = np.clip((1.0 - w) * children + w * adults, 3.0, 60.0)
    return out


def child_series(age: FloatArray, weight: FloatArray, sex: FloatArray, height_z: FloatArray,
                 reference: str,
                 cutoffs: str = "population") -> dict[str, "npt.NDArray[np.generic]"]:
    """Height, body mass index, its z-score and centile, weight status and obesity class
    of children who keep their height z-score `height_z`: one row per child (`sex`,
    `height_z`) and one column per time point (`age` in years, `weight` in kg). From 20
    years the height reached at 20 is kept, and the weight status and obesity class follow
    the adult cut-offs (see `weight_status` and `obesity_class`)."""
    rows = age.shape[:1] + (1,) * (age.ndim - 1)
    flat_age, flat_weight = age.reshape(-1), weight.reshape(-1)
    flat_sex = np.broadcast_to(sex.reshape(rows), age.shape).reshape(-1)
    flat_z = np.broadcast_to(height_z.reshape(rows), age.shape).reshape(-1)
    out = {name: np.empty(flat_age.size) for name in
           ("Height", "Body_Mass_Index", "BMI_Z", "BMI_Centile")}
    codes = np.empty(flat_age.size, dtype=np.int8)
    classes = np.empty(flat_age.size, dtype=np.int8)
    missing = {m: Missing(reference, m) for m in MEASUREMENTS}
    # In blocks, so that each block's values stay in the processor's caches throughout.
    for start in range(0, flat_age.size, BLOCK):
        block = slice(start, start + BLOCK)
        a, s = flat_age[block], flat_sex[block]
        grown = np.minimum(a, ADULT_AGE)
        lms = dict(zip(lms_keys(reference, "height"), lms_rows(reference, "height", grown, s)))
        missing["height"].add(lms["m"], grown, s)
        height = lms_value(lms, flat_z[block]) / 100.0
        bmi = flat_weight[block] / (height * height)
        lms = dict(zip(lms_keys(reference, "bmi"), lms_rows(reference, "bmi", a, s)))
        missing["bmi"].add(lms["m"], a, s)
        p95 = cdc_p95(lms) if reference == "cdc" else None
        z = lms_z(lms, bmi, p95)
        c = centile(z)
        out["Height"][block], out["Body_Mass_Index"][block] = height, bmi
        out["BMI_Z"][block], out["BMI_Centile"][block] = z, c
        codes[block], classes[block] = classify(bmi, z, lms, p95, a, reference, cutoffs)
    for m in missing.values():
        m.warn()
    labels = np.asarray(WEIGHT_STATUSES, dtype=WEIGHT_STATUS_DTYPE)
    series: dict[str, npt.NDArray[np.generic]] = {
        name: v.reshape(age.shape) for name, v in out.items()}
    series["Weight_Status"] = labels[codes].reshape(age.shape)
    series["Obesity_Class"] = np.asarray(OBESITY_CLASSES, dtype=OBESITY_CLASS_DTYPE)[
        classes].reshape(age.shape)
    return series
