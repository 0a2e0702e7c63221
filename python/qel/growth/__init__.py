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
taken (see `_lookup`). Below 2 years rcpchgrowth's CDC reference takes WHO 2006 length;
qel keeps to CDC 2000's own length table there, so that "cdc" needs no other package.
"""

import csv
import dataclasses
import functools
import importlib.util
import json
import warnings
from collections.abc import Sequence
from pathlib import Path
from typing import TYPE_CHECKING, Any

import numpy as np
import numpy.typing as npt

from .. import checks, extras
from ..series import LABEL_DTYPES, OBESITY_CLASSES, WEIGHT_STATUSES
from ..typing import FloatArray, Sex

if TYPE_CHECKING:
    from matplotlib.figure import Figure

    from ..result import Result

REFERENCES = ("cdc", "uk-who")
MEASUREMENTS = ("height", "bmi")

WEIGHT_STATUS_DTYPE = LABEL_DTYPES["Weight_Status"]
OBESITY_CLASS_DTYPE = LABEL_DTYPES["Obesity_Class"]

# The 95th centile's z-score as the CDC tables round it.
_Z95 = 1.645
# Where the children's references end, years; from this age adults' definitions apply.
ADULT_AGE = 20.0
# Values worked on at a time, so that temporaries stay in the caches (`_lms_rows`,
# `child_series`).
_BLOCK = 8192


class ReferenceAgeWarning(UserWarning):
    """Some ages (or sex codes) have no growth reference; their values are NaN."""


@dataclasses.dataclass(frozen=True)
class _Table:
    """One LMS table of one measurement for both sexes, rows by increasing age."""

    age: FloatArray  # years; both sexes have the same rows
    key: FloatArray  # the ages rounded to 4 decimals, as the lookup matches them
    values: FloatArray  # (sex, column, row): L, M, S, and sigma for CDC body mass index
    linear: bool  # interpolated linearly only (the CDC body mass index table)


@dataclasses.dataclass(frozen=True)
class _Piece:
    """The ages [lo, hi) (or [lo, hi] when `closed`) that one data file serves."""

    lo: float
    hi: float
    closed: bool
    file: str  # qel's own tables are CSV files in DATA_DIRECTORY, rcpchgrowth's JSON


# qel's own tables: CSV files whose comment lines give their source and terms.
DATA_DIRECTORY = Path(__file__).parent.parent / "data"

# 14 days after term as a decimal age; UK-WHO's body mass index starts there.
_TWO_WEEKS = ((42 * 7) - (40 * 7)) / 365.25
# 25 weeks of gestation as a decimal age, where UK-WHO's length starts.
_GESTATION_25_WEEKS = ((25 * 7) - (40 * 7)) / 365.25

_PIECES: dict[tuple[str, str], tuple[_Piece, ...]] = {
    ("cdc", "height"): (_Piece(0.0, 2.0, False, "cdc2000_infant_length.csv"),
                        _Piece(2.0, 20.0, True, "cdc2000_stature.csv")),
    ("cdc", "bmi"): (_Piece(2.0, 20.0, True, "cdc2000_bmi.csv"),),
    ("uk-who", "height"): (_Piece(_GESTATION_25_WEEKS, _TWO_WEEKS, False, "uk90_preterm.json"),
                           _Piece(_TWO_WEEKS, 2.0, False, "who/who_infants.json"),
                           _Piece(2.0, 4.0, False, "who/who_children.json"),
                           _Piece(4.0, 20.0, True, "uk90_child.json")),
    ("uk-who", "bmi"): (_Piece(_TWO_WEEKS, 2.0, False, "who/who_infants.json"),
                        _Piece(2.0, 4.0, False, "who/who_children.json"),
                        _Piece(4.0, 20.0, True, "uk90_child.json")),
}

REFERENCE_NAMES = {"cdc": "CDC 2000", "uk-who": "UK-WHO"}
# What the z-scores and centiles of each reference are, for labels: above the 95th centile
# CDC's z-scores are those of its 2022 extended BMI-for-age method, not of the 2000 LMS.
REFERENCE_LABELS = {
    "cdc": "CDC 2000 (BMI above the 95th centile by CDC's 2022 extended method)",
    "uk-who": "UK-WHO (WHO 2006 to 4 years, UK90 from 4)"}
# The youngest age (years) with a BMI reference.
BMI_FROM = {"cdc": 2.0, "uk-who": _TWO_WEEKS}
_RANGES = {("cdc", "height"): "0 to 20", ("cdc", "bmi"): "2 to 20",
           ("uk-who", "height"): "0 to 20", ("uk-who", "bmi"): "0.04 (2 weeks) to 20"}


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


def _data_directory() -> Path:
    """rcpchgrowth's data files, found without importing it: its import loads every
    table it has."""
    spec = importlib.util.find_spec("rcpchgrowth")
    if spec is None or not spec.submodule_search_locations:
        raise extras.missing("uk-who")
    return Path(list(spec.submodule_search_locations)[0]) / "data_tables"


def bundled_rows(file: str) -> dict[str, dict[str, list[float]]]:
    """The rows of one of qel's own tables, by sex: "age" and the LMS columns."""
    with open(DATA_DIRECTORY / file, encoding="utf-8", newline="") as f:
        rows = list(csv.reader(line for line in f if not line.startswith("#")))
    header = rows[0]
    out: dict[str, dict[str, list[float]]] = {
        sex: {c: [] for c in header[1:]} for sex in ("male", "female")}
    for row in rows[1:]:
        for c, cell in zip(header[1:], row[1:]):
            out[row[0]][c].append(float(cell))
    return out


def _rcpchgrowth_rows(file: str, measurement: str) -> dict[str, dict[str, list[float]]]:
    """The rows of one of rcpchgrowth's tables, by sex, as `bundled_rows` gives them."""
    with open(_data_directory() / file, encoding="utf-8") as f:
        data = json.load(f)["measurement"][measurement]
    columns = ["L", "M", "S"] + (["sigma"] if "sigma" in data["male"][0] else [])
    return {sex: {"age": [r["decimal_age"] for r in data[sex]],
                  **{c: [r[c] for r in data[sex]] for c in columns}}
            for sex in ("male", "female")}


@functools.cache
def _table(file: str, measurement: str) -> _Table:
    own = file.endswith(".csv")
    rows = bundled_rows(file) if own else _rcpchgrowth_rows(file, measurement)
    columns = [c for c in rows["male"] if c != "age"]
    ages = [np.array(rows[sex]["age"], dtype=np.float64) for sex in ("male", "female")]
    values = np.array([[rows[sex][c] for c in columns] for sex in ("male", "female")],
                      dtype=np.float64)
    age = ages[0]
    # The lookup relies on both: one row index serves both sexes, and an age can match
    # (to 4 decimals) only the row just below it or the one just above.
    if not np.array_equal(ages[0], ages[1]) or not (np.diff(age) > 2e-4).all():
        where = f"qel's {file}" if own else f"rcpchgrowth's {file} ({measurement})"
        raise RuntimeError(f"{where} is not laid out as expected: its rows must be the same "
                           "ages for both sexes, more than 0.0002 year apart")
    return _Table(age=age, key=np.array([round(a, 4) for a in age.tolist()]), values=values,
                  linear="sigma" in columns)


def _round4(x: FloatArray) -> FloatArray:
    """`round(x, 4)` as Python rounds each float (exactly, from its decimal value)."""
    out: FloatArray = np.round(x, 4)
    # Where x * 1e4 lies this near a half, its own rounding may have moved it across.
    scaled = x * 1e4
    near = np.abs(scaled - np.floor(scaled) - 0.5) < 1e-6
    if near.any():
        out[near] = [round(v, 4) for v in x[near].tolist()]
    return out


def _lookup(t: _Table, age: FloatArray, female: "npt.NDArray[np.intp]",
            clamp: bool) -> FloatArray:
    """The columns of table `t` (one row each) at each age (1-D) and sex (0 male, 1
    female), as rcpchgrowth finds them; NaN where it has none.

    A row whose age equals the age to 4 decimals is taken as it is. Otherwise the
    columns are interpolated cubically through the two rows on each side (Lagrange's
    form, as rcpchgrowth writes it), or linearly in a table's first and last interval
    and in tables interpolated linearly only. Each value is a weighted sum of four
    rows, so that every age is done at once.

    With `clamp`, ages beyond the table's first or last row take that row.
    """
    if clamp:
        # UK-WHO's WHO tables stop half a day short of 2 years on either side. At exactly
        # 2 years rcpchgrowth takes the child table's first row; it has nothing for the
        # ages in between, which take the nearest row here, so that a child growing
        # through 2 years keeps a height and a status. Everywhere rcpchgrowth gives a
        # value this changes nothing: such an age matches the edge row to 4 decimals.
        age = np.clip(age, t.age[0], t.age[-1])
    rows = len(t.age)
    key = _round4(age)
    below = np.maximum(np.searchsorted(t.age, age, side="left") - 1, 0)
    at_below = t.key[below] == key
    at_above = ~at_below & (t.key[np.minimum(below + 1, rows - 1)] == key)
    exact = at_below | at_above
    cubic = ~exact & (below >= 1) & (below < rows - 2) & (not t.linear)
    # rcpchgrowth fails outside the two rows it interpolates between.
    linear = ~exact & ~cubic & (below + 1 < rows) & (age >= t.age[below])
    index = [np.clip(below + k, 0, rows - 1) for k in (-1, 0, 1, 2)]
    a0, a1, a2, a3 = (t.age[i] for i in index)
    with np.errstate(divide="ignore", invalid="ignore"):
        tt0, tt1, tt2, tt3 = age - a0, age - a1, age - a2, age - a3
        t01, t02, t03 = a0 - a1, a0 - a2, a0 - a3
        t12, t13, t23 = a1 - a2, a1 - a3, a2 - a3
        span = a2 - a1
        w0 = np.where(cubic, tt1 * tt2 * tt3 / t01 / t02 / t03, 0.0)
        w1 = np.where(cubic, -(tt0 * tt2 * tt3 / t01 / t12 / t13),
                      np.where(linear, (a2 - age) / span, np.where(at_below, 1.0, 0.0)))
        w2 = np.where(cubic, tt0 * tt1 * tt3 / t02 / t12 / t23,
                      np.where(linear, (age - a1) / span, np.where(at_above, 1.0, 0.0)))
        w3 = np.where(cubic, -(tt0 * tt1 * tt2 / t03 / t13 / t23), 0.0)
    w1[~(exact | cubic | linear)] = np.nan
    n_columns = t.values.shape[1]
    flat = t.values.reshape(-1)
    out = np.empty((n_columns, len(age)))
    for c in range(n_columns):
        base = (female * n_columns + c) * rows
        p0, p1, p2, p3 = (flat[base + i] for i in index)
        # Weights of 0 leave a row's value out exactly: a matched row is taken as it is.
        out[c] = ((p0 * w0 + p1 * w1) + p2 * w2) + p3 * w3
    return out


def check_reference(reference: str) -> str:
    if not isinstance(reference, str) or reference.lower() not in REFERENCES:
        raise ValueError(f'reference must be "cdc" or "uk-who", got {reference!r}')
    if reference.lower() == "uk-who":
        _data_directory()  # before any work: its tables come with an extra
    return reference.lower()


def _keys(reference: str, measurement: str) -> tuple[str, ...]:
    return ("l", "m", "s", "sigma") if (reference, measurement) == ("cdc", "bmi") else (
        "l", "m", "s")


def _lms_rows(reference: str, measurement: str, age: FloatArray,
              sex: FloatArray) -> FloatArray:
    """L, M, S (and sigma) as rows, at each age and sex code (1-D); NaN where the
    reference has no value."""
    female = (sex == 1.0).astype(np.intp)
    out = np.full((len(_keys(reference, measurement)), age.size), np.nan)
    # In blocks, so that the lookup's many temporaries stay in the processor's caches.
    for start in range(0, age.size, _BLOCK):
        block = slice(start, start + _BLOCK)
        a, f = age[block], female[block]
        for piece in _PIECES[reference, measurement]:
            with np.errstate(invalid="ignore"):
                upper = (a <= piece.hi) if piece.closed else (a < piece.hi)
                at = (a >= piece.lo) & upper
            table = _table(piece.file, measurement)
            if at.all():  # the usual case: one table serves every age
                out[:, block] = _lookup(table, a, f, reference == "uk-who")
            elif at.any():
                out[:, start + np.flatnonzero(at)] = _lookup(table, a[at], f[at],
                                                             reference == "uk-who")
    out[:, (sex != 0.0) & (sex != 1.0)] = np.nan
    return out


class _Missing:
    """Counts the values without a reference, to warn once about all of them."""

    def __init__(self, reference: str, measurement: str) -> None:
        self.reference, self.measurement = reference, measurement
        self.count = self.size = 0
        self.odd_sex = False

    def add(self, m: FloatArray, age: FloatArray, sex: FloatArray) -> None:
        missing = np.isnan(m) & ~np.isnan(age)
        self.count += int(missing.sum())
        self.size += missing.size
        self.odd_sex = self.odd_sex or bool((missing & (sex != 0.0) & (sex != 1.0)).any())

    def warn(self) -> None:
        if self.count:
            what = "height" if self.measurement == "height" else "body mass index"
            warnings.warn(
                f"{self.count} of {self.size} values have no "
                f"{REFERENCE_NAMES[self.reference]} {what} reference (ages {_RANGES[self.reference, self.measurement]} years"
                + (", sex codes 0 and 1 only" if self.odd_sex else "") + "); they are NaN",
                # Shown at the caller's line, outside this package.
                ReferenceAgeWarning, skip_file_prefixes=(str(Path(__file__).parent.parent),))


def _lms(reference: str, measurement: str, age: FloatArray,
         sex: FloatArray) -> dict[str, FloatArray]:
    """L, M, S (and sigma for CDC body mass index) at each age and sex code (same shape),
    NaN where the reference has no value, with a warning saying how many."""
    flat_age, flat_sex = age.reshape(-1), sex.reshape(-1)
    out = _lms_rows(reference, measurement, flat_age, flat_sex)
    missing = _Missing(reference, measurement)
    missing.add(out[1], flat_age, flat_sex)
    missing.warn()
    return {k: out[i].reshape(age.shape) for i, k in enumerate(_keys(reference, measurement))}


def _p95(lms: dict[str, FloatArray]) -> FloatArray:
    """The 95th centile of a CDC table as CDC computes it, at z = 1.645."""
    l, m, s = lms["l"], lms["m"], lms["s"]
    with np.errstate(divide="ignore", invalid="ignore"):
        p95: FloatArray = m * (1 + l * s * _Z95) ** (1 / l)
    return p95


def _z(lms: dict[str, FloatArray], x: FloatArray, p95: FloatArray | None = None) -> FloatArray:
    l, m, s = lms["l"], lms["m"], lms["s"]
    with np.errstate(divide="ignore", invalid="ignore"):
        z: FloatArray = ((x / m) ** l - 1) / (l * s)
        zero = l == 0.0
        if zero.any():  # the limit of the above as L goes to 0
            z[zero] = np.log(x[zero] / m[zero]) / s[zero]
        if "sigma" in lms:
            p95 = _p95(lms) if p95 is None else p95
            above = x > p95
            if above.any():
                c = _ndtr((x[above] - p95[above]) / lms["sigma"][above]) * 10 + 90
                z[above] = _ndtri(c / 100)
    return z


def _value(lms: dict[str, FloatArray], z: FloatArray) -> FloatArray:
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


def _sex_codes(sex: Sex) -> FloatArray:
    """Sex codes in the shape given: "male"/"female" (any case) or 0 and 1."""
    a = np.asarray(sex)
    if a.dtype.kind in "iufb":
        return a.astype(np.float64)
    return checks.sex(a.reshape(-1).tolist()).reshape(a.shape)


def _arrays(age: npt.ArrayLike, sex: Sex,
            value: npt.ArrayLike) -> tuple[tuple[int, ...], FloatArray, FloatArray, FloatArray]:
    """The shape the arguments broadcast to, and each of them flat in that shape."""
    a, s, v = np.broadcast_arrays(age, _sex_codes(sex), value)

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
    shape, a, s, x = _arrays(age, sex, value)
    return _z(_lms(reference, measurement, a, s), x * scale).reshape(shape)


def value_for_z(measurement: str, z: npt.ArrayLike, age: npt.ArrayLike, sex: Sex,
                reference: str = "cdc") -> FloatArray:
    """Height (m) or body mass index (kg/m²) at z-score `z` for age and sex code; the
    inverse of `z_score`. A centile curve is ``value_for_z(m, z_for_centile(c), ages, sex)``.
    """
    reference = check_reference(reference)
    scale = _cm(measurement)
    shape, a, s, zz = _arrays(age, sex, z)
    return (_value(_lms(reference, measurement, a, s), zz) / scale).reshape(shape)


def joins(reference: str) -> tuple[float, ...]:
    """Ages (years) where `reference` passes from one table to the next, for height or
    body mass index: CDC at 2 years (WHO 2006 heights below), UK-WHO at 2 weeks, 2 years
    (WHO 2006 infants to children: length to height) and 4 years (WHO 2006 to UK90). The
    centile curves may step there.

    The tables are kept as published, as the UK-WHO charts draw them. At 4 years UK-WHO's
    heights at a z-score from -2 to 2 drop by 0.67 to 1.01 cm (boys) and 0.63 to 1.75 cm
    (girls), and its BMI centile curves rise by 0.40 to 0.63 kg/m²: a boy with a BMI of
    18.0 is "Obesity" at 3.999 years and "Overweight" at 4 (the 95th centile goes from
    17.62 to 18.08), and a weight held through the join gives a higher BMI from 4 by the
    height lost. `qel.child`'s own baseline moves the child from one side's centile to the
    other's over 30 days centred on the join."""
    reference = check_reference(reference)
    ages = {piece.lo for m in MEASUREMENTS for piece in _PIECES[reference, m][1:]}
    return tuple(sorted(ages))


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
    a, s, bz, hz = np.broadcast_arrays(np.asarray(age, dtype=np.float64), _sex_codes(sex),
                                       np.asarray(bmi_z, dtype=np.float64),
                                       np.asarray(height_z, dtype=np.float64))
    shape = a.shape
    flat_age = np.minimum(a.reshape(-1), ADULT_AGE)
    flat_sex, flat_bz, flat_hz = s.reshape(-1), bz.reshape(-1), hz.reshape(-1)
    out = np.empty(flat_age.size)
    for start in range(0, flat_age.size, _BLOCK):
        block = slice(start, start + _BLOCK)
        ab, sb = flat_age[block], flat_sex[block]
        lms = dict(zip(_keys(reference, "height"), _lms_rows(reference, "height", ab, sb)))
        height = _value(lms, flat_hz[block]) / 100.0
        lms = dict(zip(_keys(reference, "bmi"), _lms_rows(reference, "bmi", ab, sb)))
        out[block] = _value(lms, flat_bz[block]) * (height * height)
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
    a, s, b = np.broadcast_arrays(np.asarray(age, dtype=np.float64), _sex_codes(sex),
                                  np.asarray(bmi, dtype=np.float64))
    male = 1.0 - s
    children = 1.51 * b - 0.70 * a - 3.6 * male + 1.4
    adults = 1.20 * b + 0.23 * a - 10.8 * male - 5.4
    w = np.clip((a - 15.0) / 3.0, 0.0, 1.0)
    out: FloatArray = np.clip((1.0 - w) * children + w * adults, 3.0, 60.0)
    return out


def centile(z: npt.ArrayLike) -> FloatArray:
    """The centile (0 to 100) of z-scores: 100 times the standard normal distribution."""
    c: FloatArray = _ndtr(np.asarray(z, dtype=np.float64)) * 100
    return c


def z_for_centile(c: npt.ArrayLike) -> FloatArray:
    """The z-score of centiles (0 to 100)."""
    z: FloatArray = _ndtri(np.asarray(c, dtype=np.float64) / 100)
    return z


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
        cut = _value({k: v[near] for k, v in lms.items()}, np.full(near.size, zc))
        out[near] = (bmi[near] >= cut) if upward else (bmi[near] <= cut)
    return out


def _classify(bmi: FloatArray, z: FloatArray, lms: dict[str, FloatArray],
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
        q95 = p95[i] if p95 is not None else _value({k: v[i] for k, v in lms.items()},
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
    shape, a, s, x = _arrays(age, sex, bmi)
    lms = dict(zip(_keys(reference, "bmi"), _lms_rows(reference, "bmi", a, s)))
    missing = _Missing(reference, "bmi")
    with np.errstate(invalid="ignore"):
        assessed = (a >= STATUS_FROM) & (a < ADULT_AGE)
    missing.add(np.where(assessed, lms["m"], 0.0), a, s)
    missing.warn()
    p95 = _p95(lms) if reference == "cdc" else None
    status, klass = _classify(x, _z(lms, x, p95), lms, p95, a, reference, cutoffs)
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
    missing = {m: _Missing(reference, m) for m in MEASUREMENTS}
    # In blocks, so that each block's values stay in the processor's caches throughout.
    for start in range(0, flat_age.size, _BLOCK):
        block = slice(start, start + _BLOCK)
        a, s = flat_age[block], flat_sex[block]
        grown = np.minimum(a, ADULT_AGE)
        lms = dict(zip(_keys(reference, "height"), _lms_rows(reference, "height", grown, s)))
        missing["height"].add(lms["m"], grown, s)
        height = _value(lms, flat_z[block]) / 100.0
        bmi = flat_weight[block] / (height * height)
        lms = dict(zip(_keys(reference, "bmi"), _lms_rows(reference, "bmi", a, s)))
        missing["bmi"].add(lms["m"], a, s)
        p95 = _p95(lms) if reference == "cdc" else None
        z = _z(lms, bmi, p95)
        c = centile(z)
        out["Height"][block], out["Body_Mass_Index"][block] = height, bmi
        out["BMI_Z"][block], out["BMI_Centile"][block] = z, c
        codes[block], classes[block] = _classify(bmi, z, lms, p95, a, reference, cutoffs)
    for m in missing.values():
        m.warn()
    labels = np.asarray(WEIGHT_STATUSES, dtype=WEIGHT_STATUS_DTYPE)
    series: dict[str, npt.NDArray[np.generic]] = {
        name: v.reshape(age.shape) for name, v in out.items()}
    series["Weight_Status"] = labels[codes].reshape(age.shape)
    series["Obesity_Class"] = np.asarray(OBESITY_CLASSES, dtype=OBESITY_CLASS_DTYPE)[
        classes].reshape(age.shape)
    return series


def bmi_chart(result: "Result", sex: Sex, reference: str = "cdc",
              individuals: Sequence[int] | None = None, cutoffs: str = "population") -> "Figure":
    """A figure of children's body mass index over age, drawn over the centile curves of
    the reference's weight-status cut-offs (`status_centiles` of `cutoffs`), one panel per
    sex, titled with the reference (for CDC, that above the 95th centile it follows CDC's
    2022 extended method) and the cut-offs.

    `result` is a child result holding "Age" and "Body_Mass_Index"; `sex` gives each
    child's sex as for `qel.child`; `individuals` picks rows by position (all by default).
    """
    extras.need("matplotlib")
    from matplotlib.figure import Figure

    reference = check_reference(reference)
    cutoffs = check_cutoffs(cutoffs)
    for name in ("Age", "Body_Mass_Index"):
        if name not in result:
            raise ValueError(f"result must hold the series Age and Body_Mass_Index, got "
                             f"{', '.join(result.series)}")
    n = result.n_individuals
    codes = checks.sex(sex)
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
            for c, style in zip(status_centiles(reference, cutoffs), ("-", "--", ":")):
                ax.plot(span, value_for_z("bmi", z_for_centile(c), span, code, reference),
                        color="0.35", linestyle=style, linewidth=1, label=centile_name(c))
        for i in mine:
            ax.plot(age[i], bmi[i], linewidth=1.8 if len(mine) < 20 else 0.6,
                    label=f"individual {names_of[i]}" if len(mine) <= 10 else None)
        ax.set_title(f"{'Girls' if code else 'Boys'}: {REFERENCE_LABELS[reference]}\n"
                     f"{CUTOFF_LABELS[reference, cutoffs]}", fontsize="medium")
        ax.set_ylabel("Body mass index (kg/m²)")
        ax.set_xlabel("Age (years)")
        ax.grid(True, alpha=0.3)
        ax.legend(fontsize="small")
    return fig


__all__ = ["CUTOFFS", "OBESITY_CLASSES", "REFERENCES", "WEIGHT_STATUSES",
           "ReferenceAgeWarning", "bmi_chart", "centile", "child_series", "obesity_class",
           "value_for_z", "weight_status", "z_for_centile", "z_score"]
