"""Growth references for children: height and body mass index against age and sex.

The references are the LMS tables that `rcpchgrowth` (the Royal College of Paediatrics and
Child Health's package) ships: CDC 2000 ("cdc", body mass index from 2 to 20 years) and
UK-WHO ("uk-who": UK90 and WHO 2006 pieced together by age). They are read from its data
files and evaluated here over whole arrays at once; the results are rcpchgrowth's, found by
its own rules:

- an age within 0.0001 year of a table age (both rounded to 4 decimals) takes that row;
- between rows, L, M and S are interpolated cubically through the two rows on each side,
  or linearly in the first and last interval of a table and in the CDC body mass index
  table;
- above the CDC body mass index table's 95th centile, the z-score follows the extended
  method (a normal distribution of width sigma above the 95th centile).

Ages that a reference does not cover (body mass index below 2 years with CDC, any value
above 20 years, and the few where rcpchgrowth itself has no answer, such as UK-WHO between
its infant and child tables just before 2 years) give NaN, with a `ReferenceAgeWarning`.
"""

import dataclasses
import functools
import importlib.util
import json
import warnings
from collections.abc import Sequence
from pathlib import Path
from typing import TYPE_CHECKING

import numpy as np
import numpy.typing as npt
from scipy import special  # type: ignore[import-untyped, unused-ignore]

from . import _checks
from ._typing import FloatArray, Sex
from .result import LABEL_DTYPES, WEIGHT_STATUSES

if TYPE_CHECKING:
    from matplotlib.figure import Figure

    from .result import Result

REFERENCES = ("cdc", "uk-who")
MEASUREMENTS = ("height", "bmi")

WEIGHT_STATUS_DTYPE = LABEL_DTYPES["Weight_Status"]

# The 95th centile's z-score as the CDC tables round it.
_Z95 = 1.645


class ReferenceAgeWarning(UserWarning):
    """Some ages (or sex codes) have no growth reference; their values are NaN."""


@dataclasses.dataclass(frozen=True)
class _Table:
    """One LMS table: one measurement of one sex, rows by increasing age."""

    age: FloatArray  # years
    key: FloatArray  # the ages rounded to 4 decimals, as the lookup matches them
    l: FloatArray
    m: FloatArray
    s: FloatArray
    sigma: FloatArray | None  # CDC body mass index only


@dataclasses.dataclass(frozen=True)
class _Piece:
    """The ages [lo, hi) (or [lo, hi] when `closed`) that one data file serves."""

    lo: float
    hi: float
    closed: bool
    file: str


# 14 days after term as a decimal age; UK-WHO's body mass index starts there.
_TWO_WEEKS = ((42 * 7) - (40 * 7)) / 365.25
# 25 weeks of gestation as a decimal age, where UK-WHO's length starts.
_GESTATION_25_WEEKS = ((25 * 7) - (40 * 7)) / 365.25

_PIECES: dict[tuple[str, str], tuple[_Piece, ...]] = {
    ("cdc", "height"): (_Piece(0.0, 2.0, False, "who/pre_2025/who_infants.json"),
                        _Piece(2.0, 20.0, True, "cdc2-20.json")),
    ("cdc", "bmi"): (_Piece(2.0, 20.0, True, "cdc2-20.json"),),
    ("uk-who", "height"): (_Piece(_GESTATION_25_WEEKS, _TWO_WEEKS, False, "uk90_preterm.json"),
                           _Piece(_TWO_WEEKS, 2.0, False, "who/who_infants.json"),
                           _Piece(2.0, 4.0, False, "who/who_children.json"),
                           _Piece(4.0, 20.0, True, "uk90_child.json")),
    ("uk-who", "bmi"): (_Piece(_TWO_WEEKS, 2.0, False, "who/who_infants.json"),
                        _Piece(2.0, 4.0, False, "who/who_children.json"),
                        _Piece(4.0, 20.0, True, "uk90_child.json")),
}

_NAMES = {"cdc": "CDC 2000", "uk-who": "UK-WHO"}
_RANGES = {("cdc", "height"): "0 to 20", ("cdc", "bmi"): "2 to 20",
           ("uk-who", "height"): "0 to 20", ("uk-who", "bmi"): "0.04 (2 weeks) to 20"}


def _data_directory() -> Path:
    # Found without importing rcpchgrowth, whose import loads every table it has.
    spec = importlib.util.find_spec("rcpchgrowth")
    if spec is None or not spec.submodule_search_locations:
        raise ImportError("the growth references need the rcpchgrowth package: "
                          "pip install rcpchgrowth")
    return Path(list(spec.submodule_search_locations)[0]) / "data_tables"


@functools.cache
def _table(file: str, measurement: str, sex: str) -> _Table:
    with open(_data_directory() / file, encoding="utf-8") as f:
        rows = json.load(f)["measurement"][measurement][sex]
    age = np.array([r["decimal_age"] for r in rows], dtype=np.float64)

    def column(k: str) -> FloatArray:
        return np.array([r[k] for r in rows], dtype=np.float64)

    return _Table(age=age, key=np.array([round(a, 4) for a in age.tolist()]), l=column("L"),
                  m=column("M"), s=column("S"),
                  sigma=column("sigma") if "sigma" in rows[0] else None)


def _round4(x: FloatArray) -> FloatArray:
    """`round(x, 4)` as Python rounds each float (exactly, from its decimal value)."""
    out: FloatArray = np.round(x, 4)
    # Where x * 1e4 lies this near a half, its own rounding may have moved it across.
    scaled = x * 1e4
    near = np.abs(scaled - np.floor(scaled) - 0.5) < 1e-6
    if near.any():
        out[near] = [round(v, 4) for v in x[near].tolist()]
    return out


def _cubic(t: FloatArray, a0: FloatArray, a1: FloatArray, a2: FloatArray, a3: FloatArray,
           p0: FloatArray, p1: FloatArray, p2: FloatArray, p3: FloatArray) -> FloatArray:
    """The cubic through four rows, in the order of operations rcpchgrowth uses."""
    tt0, tt1, tt2, tt3 = t - a0, t - a1, t - a2, t - a3
    t01, t02, t03 = a0 - a1, a0 - a2, a0 - a3
    t12, t13, t23 = a1 - a2, a1 - a3, a2 - a3
    value: FloatArray = (p0 * tt1 * tt2 * tt3 / t01 / t02 / t03
                         - p1 * tt0 * tt2 * tt3 / t01 / t12 / t13
                         + p2 * tt0 * tt1 * tt3 / t02 / t12 / t23
                         - p3 * tt0 * tt1 * tt2 / t03 / t13 / t23)
    return value


def _lookup(t: _Table, age: FloatArray, clamp_two: bool) -> dict[str, FloatArray]:
    """L, M, S (and sigma) of table `t` at each age; NaN where rcpchgrowth has none."""
    if clamp_two:
        # An age of exactly 2 years is moved onto the table that serves it.
        age = np.where(age == 2.0, np.clip(age, t.age[0], t.age[-1]), age)
    n = len(t.age)
    key = _round4(age)
    pos = np.minimum(np.searchsorted(t.key, key), n - 1)
    exact = t.key[pos] == key
    below = np.maximum(np.searchsorted(t.age, age, side="left") - 1, 0)
    cubic = ~exact & (below >= 1) & (below < n - 2) & (t.sigma is None)
    # Linear between the row below and the next; rcpchgrowth fails outside those two.
    linear = (~exact & ~cubic & (below + 1 < n) & (age >= t.age[below])
              & (age <= t.age[np.minimum(below + 1, n - 1)]))
    columns = {"l": t.l, "m": t.m, "s": t.s}
    if t.sigma is not None:
        columns["sigma"] = t.sigma
    out: dict[str, FloatArray] = {}
    for name, v in columns.items():
        value = np.full(age.shape, np.nan)
        value[exact] = v[pos[exact]]
        value[linear] = np.interp(age[linear], t.age, v)
        i = below[cubic]
        value[cubic] = _cubic(age[cubic], t.age[i - 1], t.age[i], t.age[i + 1], t.age[i + 2],
                              v[i - 1], v[i], v[i + 1], v[i + 2])
        out[name] = value
    return out


def check_reference(reference: str) -> str:
    if not isinstance(reference, str) or reference.lower() not in REFERENCES:
        raise ValueError(f'reference must be "cdc" or "uk-who", got {reference!r}')
    return reference.lower()


def _lms(reference: str, measurement: str, age: FloatArray,
         sex: FloatArray) -> dict[str, FloatArray]:
    """L, M, S (and sigma for CDC body mass index) at each age and sex code (same shape),
    NaN where the reference has no value, with a warning saying how many."""
    keys = ("l", "m", "s", "sigma") if (reference, measurement) == ("cdc", "bmi") else (
        "l", "m", "s")
    out = {k: np.full(age.shape, np.nan) for k in keys}
    for code, sex_name in ((0.0, "male"), (1.0, "female")):
        for piece in _PIECES[reference, measurement]:
            upper = (age <= piece.hi) if piece.closed else (age < piece.hi)
            at = (sex == code) & (age >= piece.lo) & upper
            if not at.any():
                continue
            values = _lookup(_table(piece.file, measurement, sex_name), age[at],
                             clamp_two=reference == "uk-who")
            for k in keys:
                out[k][at] = values[k]
    missing = np.isnan(out["m"]) & ~np.isnan(age)
    if missing.any():
        odd_sex = missing & (sex != 0.0) & (sex != 1.0)
        what = (f"{int(missing.sum())} of {missing.size} values have no {_NAMES[reference]} "
                f"{'height' if measurement == 'height' else 'body mass index'} reference "
                f"(ages {_RANGES[reference, measurement]} years"
                + (", sex codes 0 and 1 only" if odd_sex.any() else "") + "); they are NaN")
        warnings.warn(what, ReferenceAgeWarning, stacklevel=3)
    return out


def _z(lms: dict[str, FloatArray], x: FloatArray) -> FloatArray:
    l, m, s = lms["l"], lms["m"], lms["s"]
    with np.errstate(divide="ignore", invalid="ignore"):
        z: FloatArray = np.where(l != 0.0, ((x / m) ** l - 1) / (l * s), np.log(x / m) / s)
        if "sigma" in lms:
            p95 = m * (1 + l * s * _Z95) ** (1 / l)
            above = x > p95
            if above.any():
                c = special.ndtr((x[above] - p95[above]) / lms["sigma"][above]) * 10 + 90
                z[above] = special.ndtri(c / 100)
    return z


def _value(lms: dict[str, FloatArray], z: FloatArray) -> FloatArray:
    l, m, s = lms["l"], lms["m"], lms["s"]
    with np.errstate(divide="ignore", invalid="ignore"):
        first = 1 + (l * s * z)
        # A negative base has no real power: rcpchgrowth gives no value there either.
        x: FloatArray = np.where(l != 0.0, np.where(first < 0, np.nan, first ** (1 / l)) * m,
                                 np.exp(s * z) * m)
        if "sigma" in lms:
            above = z > _Z95
            if above.any():
                p95 = m[above] * (1 + l[above] * s[above] * _Z95) ** (1 / l[above])
                c = special.ndtr(z[above]) * 100
                x[above] = special.ndtri((c - 90) / 10) * lms["sigma"][above] + p95
    return x


def _sex_codes(sex: Sex) -> FloatArray:
    """Sex codes in the shape given: "male"/"female" (any case) or 0 and 1."""
    a = np.asarray(sex)
    if a.dtype.kind in "iufb":
        return a.astype(np.float64)
    return _checks.sex(a.reshape(-1).tolist()).reshape(a.shape)


def _arrays(age: npt.ArrayLike, sex: Sex, *more: npt.ArrayLike) -> tuple[FloatArray, ...]:
    return tuple(np.asarray(a, dtype=np.float64)
                 for a in np.broadcast_arrays(age, _sex_codes(sex), *more))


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
    a, s, x = _arrays(age, sex, value)
    return _z(_lms(reference, measurement, a, s), x * scale)


def value_for_z(measurement: str, z: npt.ArrayLike, age: npt.ArrayLike, sex: Sex,
                reference: str = "cdc") -> FloatArray:
    """Height (m) or body mass index (kg/m²) at z-score `z` for age and sex code; the
    inverse of `z_score`. A centile curve is ``value_for_z(m, z_for_centile(c), ages, sex)``.
    """
    reference = check_reference(reference)
    scale = _cm(measurement)
    a, s, zz = _arrays(age, sex, z)
    return _value(_lms(reference, measurement, a, s), zz) / scale


def centile(z: npt.ArrayLike) -> FloatArray:
    """The centile (0 to 100) of z-scores: 100 times the standard normal distribution."""
    c: FloatArray = special.ndtr(np.asarray(z, dtype=np.float64)) * 100
    return c


def z_for_centile(c: npt.ArrayLike) -> FloatArray:
    """The z-score of centiles (0 to 100)."""
    z: FloatArray = special.ndtri(np.asarray(c, dtype=np.float64) / 100)
    return z


def _status_codes(bmi: FloatArray, z: FloatArray, lms: dict[str, FloatArray],
                  reference: str) -> "npt.NDArray[np.int8]":
    c = centile(z)
    codes = np.full(bmi.shape, WEIGHT_STATUSES.index("Unknown"), dtype=np.int8)
    codes[c < 5] = 0
    codes[(c >= 5) & (c < 85)] = 1
    codes[(c >= 85) & (c < 95)] = 2
    codes[c >= 95] = 3
    with np.errstate(invalid="ignore"):
        if reference == "cdc":
            l, m, s = lms["l"], lms["m"], lms["s"]
            severe = bmi >= 1.2 * (m * (1 + l * s * _Z95) ** (1 / l))
        else:
            severe = c >= 99.6
    codes[severe & (c >= 95)] = 4
    return codes


def weight_status(bmi: npt.ArrayLike, age: npt.ArrayLike, sex: Sex,
                  reference: str = "cdc") -> "npt.NDArray[np.str_]":
    """Weight status of children by body mass index (kg/m²), age (years) and sex code.

    The population-monitoring cut-offs: "Underweight" below the 5th centile, "Healthy
    weight" from the 5th to below the 85th, "Overweight" from the 85th to below the 95th,
    "Obesity" at or above the 95th, and "Severe obesity" in place of "Obesity" at or
    above 120 % of the 95th-centile body mass index (CDC) or at or above the 99.6th
    centile (UK-WHO, as population monitoring in England uses it). "Unknown" where the
    reference has no value.
    """
    reference = check_reference(reference)
    a, s, x = _arrays(age, sex, bmi)
    lms = _lms(reference, "bmi", a, s)
    labels = np.asarray(WEIGHT_STATUSES, dtype=WEIGHT_STATUS_DTYPE)
    return labels[_status_codes(x, _z(lms, x), lms, reference)]


def child_series(age: FloatArray, weight: FloatArray, sex: FloatArray, height_z: FloatArray,
                 reference: str) -> dict[str, "npt.NDArray[np.generic]"]:
    """Height, body mass index, its z-score and centile, and weight status of children
    who keep their height z-score `height_z`: one row per child (`sex`, `height_z`) and
    one column per time point (`age` in years, `weight` in kg)."""
    rows = age.shape[:1] + (1,) * (age.ndim - 1)
    s, hz = sex.reshape(rows), height_z.reshape(rows)
    s, hz = np.broadcast_to(s, age.shape), np.broadcast_to(hz, age.shape)
    height = _value(_lms(reference, "height", age, s), hz) / 100.0
    bmi = weight / (height * height)
    lms = _lms(reference, "bmi", age, s)
    z = _z(lms, bmi)
    labels = np.asarray(WEIGHT_STATUSES, dtype=WEIGHT_STATUS_DTYPE)
    return {"Height": height, "Body_Mass_Index": bmi, "BMI_Z": z, "BMI_Centile": centile(z),
            "Weight_Status": labels[_status_codes(bmi, z, lms, reference)]}


def bmi_chart(result: "Result", sex: Sex, reference: str = "cdc",
              individuals: Sequence[int] | None = None) -> "Figure":
    """A figure of children's body mass index over age, drawn over the reference's 5th,
    85th and 95th centile curves (the weight-status cut-offs), one panel per sex.

    `result` is a child result holding "Age" and "Body_Mass_Index"; `sex` gives each
    child's sex as for `qel.child`; `individuals` picks rows by position (all by default).
    """
    from matplotlib.figure import Figure

    reference = check_reference(reference)
    for name in ("Age", "Body_Mass_Index"):
        if name not in result:
            raise ValueError(f"result must hold the series Age and Body_Mass_Index, got "
                             f"{', '.join(result.series)}")
    n = result.n_individuals
    codes = _checks.sex(sex)
    if len(codes) not in (1, n):
        raise ValueError(f"sex must give one value for everybody or one per individual "
                         f"({n}), got {len(codes)}")
    codes = np.broadcast_to(codes, (n,))
    rows = list(range(n)) if individuals is None else list(individuals)
    sexes = [c for c in (0.0, 1.0) if any(codes[i] == c for i in rows)]
    if not sexes:
        raise ValueError("sex must be male or female (0 or 1) for the charted individuals")
    fig = Figure(figsize=(7, 1.2 + 3.2 * len(sexes)), layout="constrained")
    axes = fig.subplots(len(sexes), 1, squeeze=False)[:, 0]
    age, bmi = result["Age"], result["Body_Mass_Index"]
    names_of = result.ids if result.ids is not None else result.individuals
    for ax, code in zip(axes, sexes):
        mine = [i for i in rows if codes[i] == code]
        span = np.linspace(age[mine].min(), age[mine].max(), 200)
        with warnings.catch_warnings():
            # Ages the reference does not cover are simply left blank.
            warnings.simplefilter("ignore", ReferenceAgeWarning)
            for c, style in ((95, "-"), (85, "--"), (5, ":")):
                ax.plot(span, value_for_z("bmi", z_for_centile(c), span, code, reference),
                        color="0.35", linestyle=style, linewidth=1, label=f"{c}th centile")
        for i in mine:
            ax.plot(age[i], bmi[i], linewidth=1.8 if len(mine) < 20 else 0.6,
                    label=f"individual {names_of[i]}" if len(mine) <= 10 else None)
        ax.set_title(f"{'Girls' if code else 'Boys'}, {_NAMES[reference]} reference",
                     fontsize="medium")
        ax.set_ylabel("Body mass index (kg/m²)")
        ax.set_xlabel("Age (years)")
        ax.grid(True, alpha=0.3)
        ax.legend(fontsize="small")
    return fig


__all__ = ["REFERENCES", "bmi_chart", "WEIGHT_STATUSES", "ReferenceAgeWarning", "centile", "child_series",
           "value_for_z", "weight_status", "z_for_centile", "z_score"]
