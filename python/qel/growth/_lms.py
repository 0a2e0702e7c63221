"""LMS arithmetic: z-scores, values at a z-score, and centiles.

Above the 95th centile of CDC's body mass index, CDC's extended method replaces the LMS.
"""

from typing import Any

import numpy as np
import numpy.typing as npt

from .. import checks
from ..typing import FloatArray, Sex
from ._tables import MEASUREMENTS, Missing, check_reference, lms_keys, lms_rows

# The 95th centile's z-score as the CDC tables round it.
_Z95 = 1.645


def _ndtr(x: FloatArray) -> FloatArray:
    """The standard normal distribution function, scipy's as rcpchgrowth uses it."""
    # Imported on first use: scipy.special takes longer to import than all of qel.
    from scipy import special  # type: ignore[import-untyped, unused-ignore]

    out: FloatArray = special.ndtr(x)
    return out


def _ndtri(p: FloatArray) -> FloatArray:
    """The inverse of `_ndtr`."""
    from scipy import special  # type: ignore[import-untyped, unused-ignore]

    out: FloatArray = special.ndtri(p)
    return out


def _lms(reference: str, measurement: str, age: FloatArray,
         sex: FloatArray) -> dict[str, FloatArray]:
    """L, M, S (and sigma for CDC body mass index) at each age and sex code (same shape),
    NaN where the reference has no value, with a warning saying how many."""
    flat_age, flat_sex = age.reshape(-1), sex.reshape(-1)
    out = lms_rows(reference, measurement, flat_age, flat_sex)
    missing = Missing(reference, measurement)
    missing.add(out[1], flat_age, flat_sex)
    missing.warn()
    return {k: out[i].reshape(age.shape) for i, k in enumerate(lms_keys(reference, measurement))}


def cdc_p95(lms: dict[str, FloatArray]) -> FloatArray:
    """The 95th centile of a CDC table as CDC computes it, at z = 1.645."""
    l, m, s = lms["l"], lms["m"], lms["s"]
    with np.errstate(divide="ignore", invalid="ignore"):
        p95: FloatArray = m * (1 + l * s * _Z95) ** (1 / l)
    return p95


def lms_z(lms: dict[str, FloatArray], x: FloatArray, p95: FloatArray | None = None) -> FloatArray:
    l, m, s = lms["l"], lms["m"], lms["s"]
    with np.errstate(divide="ignore", invalid="ignore"):
        z: FloatArray = ((x / m) ** l - 1) / (l * s)
        zero = l == 0.0
        if zero.any():  # the limit of the above as L goes to 0
            z[zero] = np.log(x[zero] / m[zero]) / s[zero]
        if "sigma" in lms:
            p95 = cdc_p95(lms) if p95 is None else p95
            above = x > p95
            if above.any():
                c = _ndtr((x[above] - p95[above]) / lms["sigma"][above]) * 10 + 90
                z[above] = _ndtri(c / 100)
    return z


def lms_value(lms: dict[str, FloatArray], z: FloatArray) -> FloatArray:
    l, m, s = lms["l"], lms["m"], lms["s"]
    with np.errstate(divide="ignore", invalid="ignore"):
        first = 1 + (l * s * z)
        # A negative base has no real power: rcpchgrowth gives no value there either.
        x: FloatArray = np.where(first < 0, np.nan, first ** (1 / l)) * m
        zero = l == 0.0
        if zero.any():  # the limit of the above as L goes to 0
            x[zero] = np.exp(s[zero] * z[zero]) * m[zero]
        if "sigma" in lms:
            above = z > _Z95
            if above.any():
                p95 = m[above] * (1 + l[above] * s[above] * _Z95) ** (1 / l[above])
                c = _ndtr(z[above]) * 100
                x[above] = _ndtri((c - 90) / 10) * lms["sigma"][above] + p95
    return x


def sex_codes(sex: Sex) -> FloatArray:
    """Sex codes in the shape given: "male"/"female" (any case) or 0 and 1."""
    a = np.asarray(sex)
    if a.dtype.kind in "iufb":
        return a.astype(np.float64)
    return checks.sex(a.reshape(-1).tolist()).reshape(a.shape)


def flat_arrays(age: npt.ArrayLike, sex: Sex,
            value: npt.ArrayLike) -> tuple[tuple[int, ...], FloatArray, FloatArray, FloatArray]:
    """The shape the arguments broadcast to, and each of them flat in that shape."""
    a, s, v = np.broadcast_arrays(age, sex_codes(sex), value)

    def flat(x: "npt.NDArray[Any]") -> FloatArray:
        return np.asarray(x, dtype=np.float64).reshape(-1)

    return a.shape, flat(a), flat(s), flat(v)


def _cm(measurement: str) -> float:
    if measurement not in MEASUREMENTS:
        raise ValueError(f'measurement must be "height" or "bmi", got {measurement!r}')
    # The tables hold height in cm; we work in m.
    return 100.0 if measurement == "height" else 1.0


def z_score(measurement: str, value: npt.ArrayLike, age: npt.ArrayLike, sex: Sex,
            reference: str = "cdc") -> FloatArray:
    """z-scores (SDS) of heights (m) or body mass indices (kg/m²) for age (years) and sex
    code (0 male, 1 female), against `reference` ("cdc" or "uk-who").

    The arguments broadcast against each other. Values without a reference are NaN, with
    a `ReferenceAgeWarning`.
    """
    reference = check_reference(reference)
    scale = _cm(measurement)
    shape, a, s, x = flat_arrays(age, sex, value)
    return lms_z(_lms(reference, measurement, a, s), x * scale).reshape(shape)


def value_for_z(measurement: str, z: npt.ArrayLike, age: npt.ArrayLike, sex: Sex,
                reference: str = "cdc") -> FloatArray:
    """Height (m) or body mass index (kg/m²) at z-score `z` for age and sex code; the
    inverse of `z_score`. A centile curve is ``value_for_z(m, z_for_centile(c), ages, sex)``.
    """
    reference = check_reference(reference)
    scale = _cm(measurement)
    shape, a, s, zz = flat_arrays(age, sex, z)
    return (lms_value(_lms(reference, measurement, a, s), zz) / scale).reshape(shape)


def centile(z: npt.ArrayLike) -> FloatArray:
    """The centile (0 to 100) of z-scores: 100 times the standard normal distribution."""
    c: FloatArray = _ndtr(np.asarray(z, dtype=np.float64)) * 100
    return c


def z_for_centile(c: npt.ArrayLike) -> FloatArray:
    """The z-score of centiles (0 to 100)."""
    z: FloatArray = _ndtri(np.asarray(c, dtype=np.float64) / 100)
    return z
