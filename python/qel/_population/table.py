"""Population tables: reading them, checking their rows, and pointing at a row as a
person sees it (the header is row 1 of a spreadsheet)."""

import csv
import dataclasses
import hashlib
import inspect
import itertools
import os
from collections.abc import Callable, Mapping, Sequence
from pathlib import Path
from typing import Any, TypeAlias

import numpy as np
import numpy.typing as npt

from .. import checks as check
from .. import extras, parameters
from .._models import AdultRun, ChildRun, prepare_adult, prepare_child
from .._stack import check_scenarios, same_time

Array: TypeAlias = npt.NDArray[Any]
PreparedRun: TypeAlias = AdultRun | ChildRun

PREPARE: dict[str, Callable[..., PreparedRun]] = {"adult": prepare_adult,
                                                  "child": prepare_child}

# Columns a population table may hold, one value per individual.
COLUMNS = {model: parameters.columns(model) for model in parameters.MODELS}
# Columns (or shared arguments) every population of a model needs; a child's body is its
# weight, or its fat-free and fat mass, which `prepare_child` checks.
REQUIRED = {model: parameters.required(model) for model in parameters.MODELS}
# Columns (or shared arguments) of which a population needs one set, and only one.
ONE_OF = {"adult": (), "child": (("weight",), ("fat_free_mass", "fat_mass"))}
# Inputs that may vary over time; in a table they hold one constant per individual.
_OVER_TIME = tuple(dict.fromkeys(n for model in parameters.MODELS for n in parameters.changing(model)))
# Columns kept as text: labels rather than numbers.
_TEXT = ("id", "sex")
# Words a column of numbers may also hold: a child's intake may be named by its source.
_WORDS = {"intake": ("maintenance", "reference")}


@dataclasses.dataclass
class _Source:
    """Where the table came from, to point at its rows as a person sees them."""

    name: str | None        # the file as given, or None for a DataFrame or dict
    ids: Array | None = None
    # The first individual's row as the file's program shows it: 2 in a spreadsheet,
    # whose header is row 1; 1 in Stata, SAS and SPSS, which number observations.
    first_row: int = 2

    def at(self, i: int) -> str:
        """Row i (from 0) as the file's program shows it; and its id."""
        where = f"row {i + self.first_row}" if self.name else f"individual {i}"
        return where + (f" (id {self.ids[i]})" if self.ids is not None else "")

    def span(self, index: Array) -> str:
        """The rows of a chunk: first to last, and their ids."""
        if len(index) == 0:
            return "no rows"
        first, last = int(index[0]), int(index[-1])
        if first == last:
            return self.at(first) + (f" of {self.name}" if self.name else "")
        if self.name:
            text = f"rows {first + self.first_row} to {last + self.first_row} of {self.name}"
        else:
            text = f"individuals {first} to {last}"
        if self.ids is not None:
            text += f" (ids {self.ids[first]} to {self.ids[last]})"
        return text

    @property
    def row_header(self) -> str:
        return "row" if self.name else "individual"

    def row_label(self, i: int) -> int:
        return i + self.first_row if self.name else i

    def the_table(self) -> str:
        return self.name if self.name else "the table"


@dataclasses.dataclass(frozen=True)
class _Table:
    """A table read once, to be prepared several times (once per scenario)."""

    columns: dict[str, Array]
    origin: _Source


def read_once(source: Any) -> _Table:
    if isinstance(source, _Table):
        return source
    return _Table(*_read(source))


def read_table(source: Any) -> dict[str, Array]:
    """Columns of a population table: a file (CSV, Parquet, or a spreadsheet's or a
    statistics program's), a DataFrame or a dict."""
    columns, origin = _read(source)
    bad: list[tuple[int, str]] = []
    out = {name: _column(name, values, origin, bad) for name, values in columns.items()}
    if bad:
        raise _cell_error(origin, bad)
    return out


# Table files read into a pandas data frame, by suffix: the reader (module.function), the
# package it needs besides pandas, the extra of qel that installs both, and whether rows
# count from 1 (observations) rather than from a header row. pandas reads only version 5
# of SAS transport files; pyreadstat reads versions 5 and 8.
READERS: dict[str, tuple[str, str | None, str, bool]] = {
    ".xlsx": ("pandas.read_excel", "openpyxl", "excel", False),
    ".xlsm": ("pandas.read_excel", "openpyxl", "excel", False),
    ".xls": ("pandas.read_excel", "xlrd", "excel", False),
    ".dta": ("pandas.read_stata", None, "stata", True),
    ".xpt": ("pyreadstat.read_xport", "pyreadstat", "sas", True),
    ".sas7bdat": ("pandas.read_sas", None, "sas", True),
    ".sav": ("pandas.read_spss", "pyreadstat", "spss", True),
    ".zsav": ("pandas.read_spss", "pyreadstat", "spss", True),
}
SUFFIXES = (".csv", ".parquet", *READERS)


def _read(source: Any) -> tuple[dict[str, Array], _Source]:
    if isinstance(source, (str, os.PathLike)):
        path = Path(source)
        suffix = path.suffix.lower()
        name = str(source)
        if suffix == ".csv":
            columns = _csv_columns(path, name)
        elif suffix in (".parquet", ".pq"):
            pq: Any = extras.require("pyarrow.parquet")
            pa: Any = extras.require("pyarrow")
            if path.is_dir():
                raise ValueError(f"cannot read {name}: it is a directory, not a file")
            try:
                data = pq.read_table(path).to_pydict()
            except OSError as e:
                raise ValueError(f"cannot read {name}: {_reason(e)}") from None
            except pa.ArrowInvalid as e:
                raise ValueError(f"cannot read {name}: it is not a Parquet file ({e})") from None
            columns = {k: np.asarray(v) for k, v in data.items()}
        elif suffix in READERS:
            return _read_with_pandas(path, name, suffix)
        else:
            raise ValueError(f"source must be a {', '.join(SUFFIXES[:-1])} or "
                             f"{SUFFIXES[-1]} file, got {name!r}")
        return columns, _Source(name)
    if hasattr(source, "columns") and hasattr(source, "__getitem__"):  # a DataFrame
        return {str(c): np.asarray(source[c]) for c in source.columns}, _Source(None)
    if isinstance(source, dict):
        return _dict_columns(source), _Source(None)
    raise TypeError("source must be a path to a table file (.csv, .parquet, ...), a "
                    f"DataFrame or a dict of columns, got {check.show(source)}")


def _dict_columns(source: dict[Any, Any]) -> dict[str, Array]:
    """The columns of a dict: lists of one value per individual, of one length; a single
    value holds for every individual, as a shared argument does (but an id, which tells
    them apart)."""
    columns = {k: np.asarray(v) for k, v in source.items()}
    # A column (n, 1), as a model's per-individual argument may be shaped, is its n values.
    columns = {k: v[:, 0] if v.ndim == 2 and v.shape[1] == 1 else v for k, v in columns.items()}
    lists = {k: v for k, v in columns.items() if v.ndim > 0}
    for name, values in lists.items():
        if values.ndim > 1:
            raise ValueError(f"column {name} must hold one value per individual, got "
                             f"{check.show(values)}")
    first = next(iter(lists), None)
    for name, values in lists.items():
        if len(values) != len(lists[first]):
            raise ValueError(f"column {name} has {len(values)} values but column {first} has "
                             f"{len(lists[first])}; every column holds one per individual")
    single = [k for k in columns if k not in lists]
    if single and (first is None or "id" in single):
        name = "id" if "id" in single else single[0]
        why = ("ids tell the individuals apart" if name == "id" else
               "a dict of single values gives no number of individuals")
        raise ValueError(f"column {name} must be a list of values, one per individual, got "
                         f"{check.show(source[name])}; {why}")
    n = 0 if first is None else len(lists[first])
    return {k: v if k in lists else np.repeat(v.reshape(1), n) for k, v in columns.items()}


def _read_with_pandas(path: Path, name: str, suffix: str) -> tuple[dict[str, Array], _Source]:
    """A table of a spreadsheet or statistics program, as a CSV file of it would read:
    names and text stripped, a missing value an empty cell, labelled values their labels."""
    reader, package, extra, observations = READERS[suffix]
    extras.need("pandas", *filter(None, [package]), extra=extra)
    if path.is_dir():
        raise ValueError(f"cannot read {name}: it is a directory, not a file")
    library, function = reader.split(".")
    try:
        frame = _frame(library, function, path)
    except OSError as e:
        raise ValueError(f"cannot read {name}: {_reason(e)}") from None
    except Exception as e:  # each reader has its own errors for a file it cannot parse
        raise ValueError(f"cannot read {name}: it is not a {suffix} file that {library} reads "
                         f"({type(e).__name__}: {e})") from None
    columns = {str(c).strip(): _as_read(frame[c]) for c in frame.columns}
    return columns, _Source(name, first_row=1 if observations else 2)


def _frame(library: str, function: str, path: Path) -> Any:
    """The data frame of a file, read by `library.function`."""
    if library == "pyreadstat":
        pyreadstat: Any = extras.require("pyreadstat")
        # Opened here, so that a missing file is an OSError as with pandas' readers.
        with open(path, "rb") as f:
            return getattr(pyreadstat, function)(f)[0]  # (data frame, metadata)
    pd: Any = extras.require("pandas")
    options = {"encoding": "infer"} if function == "read_sas" else {}
    return getattr(pd, function)(path, **options)


def _as_read(column: Any) -> Array:
    """A column of a data frame as its CSV text would read: numbers stay numbers, a missing
    value is an empty cell, labels and text are stripped text."""
    missing = np.asarray(column.isna())
    if column.dtype.kind in "biuf":
        values = column.to_numpy()
        if not missing.any():
            return np.asarray(values)
        out = np.asarray(values, dtype=object)
        out[missing] = ""
        return out
    return np.array(["" if gone else v.strip() if isinstance(v, str) else
                     v if isinstance(v, (int, float)) else str(v)
                     for v, gone in zip(column.astype(object).to_numpy(), missing)], dtype=object)


def _reason(e: OSError) -> str:
    if isinstance(e, IsADirectoryError):
        return "it is a directory, not a file"
    return e.strerror or str(e)


# Rows of a CSV file read at once: the text of a block is held only while it is converted.
_BLOCK_ROWS = 65_536


def _csv_columns(path: Path, name: str) -> dict[str, Array]:
    """The columns of a CSV file as spreadsheets save them, a block of rows at a time: the
    cells of id and sex as stripped text, those of the others as numbers where they all
    are (else the numbers and the text of the cells that are not, for `_column` to name).

    A byte-order mark ("CSV UTF-8") is dropped. A header with semicolons and no commas
    marks the semicolon-separated form of locales that write decimal commas: its
    numbers then have their commas read as points.
    """
    try:
        with open(path, newline="", encoding="utf-8-sig") as f:
            first = f.readline()  # the header
            semicolons = ";" in first and "," not in first
            rows = csv.reader(itertools.chain([first], f), delimiter=";" if semicolons else ",")
            header = next(rows, None)
            if header is None:
                raise ValueError(f"{name} is empty; it needs a header row of column names")
            names = [h.strip() for h in header]
            parts: list[list[Array]] = [[] for _ in names]
            texts: list[dict[str, str]] = [{} for _ in names]  # one copy of each label
            done = 0
            for block in itertools.batched(rows, _BLOCK_ROWS):
                for k, row in enumerate(block):
                    if len(row) != len(header):
                        raise ValueError(f"{name} row {done + k + 2} has {len(row)} fields "
                                         f"but the header has {len(header)}")
                for j, column in enumerate(names):
                    cells = [r[j] for r in block]
                    if column in _TEXT:
                        parts[j].append(np.array([texts[j].setdefault(c, c) for c in map(
                            str.strip, cells)], dtype=object))
                        continue
                    if semicolons:
                        cells = [c.replace(",", ".") for c in cells]
                    parts[j].append(_numbers(cells))
                done += len(block)
    except UnicodeDecodeError:
        raise _not_utf8(path, name) from None
    except OSError as e:
        raise ValueError(f"cannot read {name}: {_reason(e)}") from None
    return {column: (np.concatenate(blocks) if blocks else np.zeros(0, dtype=object if
                                                                    column in _TEXT else None))
            for column, blocks in zip(names, parts)}


def _numbers(cells: list[str]) -> Array:
    """Cells as float64 (`float` leaves out the spaces around a number), or, if one is not
    a number, as objects: the numbers, and the stripped text of the cells that are not."""
    try:
        return np.fromiter(map(float, cells), np.float64, len(cells))
    except ValueError:
        out = np.empty(len(cells), dtype=object)
        for i, c in enumerate(cells):
            try:
                out[i] = float(c)
            except ValueError:
                out[i] = c.strip()
        return out


def _not_utf8(path: Path, name: str) -> ValueError:
    """Where a file stops being UTF-8 text, as a message."""
    data = path.read_bytes()
    try:
        data.decode("utf-8")
    except UnicodeDecodeError as e:
        return ValueError(
            f"cannot read {name}: it is not UTF-8 text (byte 0x{data[e.start]:02x} at "
            f"position {e.start} is not valid UTF-8); save it as \"CSV UTF-8\"")
    return ValueError(f"cannot read {name}: it is not UTF-8 text; save it as \"CSV UTF-8\"")


def _column(name: str, values: Array, origin: _Source, bad: list[tuple[int, str]]) -> Array:
    """Numbers as float64; text kept where a column may hold labels.

    A cell that is not a number becomes NaN and is reported in `bad` as (row, reason).
    """
    values = np.asarray(values)
    if values.dtype.kind in "iuf" or name in _TEXT:
        return values.astype(np.float64) if values.dtype.kind in "iu" and name != "id" else values
    out = np.empty(len(values))
    words: dict[int, str] = {}
    for i, v in enumerate(values):
        try:
            out[i] = float(v)
        except (TypeError, ValueError):
            if isinstance(v, str) and v.strip().lower() in _WORDS.get(name, ()):
                words[i] = v.strip().lower()
                continue
            out[i] = np.nan
            bad.append((i, f"column {name} must hold numbers"
                        + "".join(f' or "{w}"' for w in _WORDS.get(name, ()))
                        + f", got {check.show(v)}"))
    if words:
        mixed = out.astype(object)
        for i, word in words.items():
            mixed[i] = word
        return mixed
    return out


def _cell_error(origin: _Source, bad: list[tuple[int, str]]) -> ValueError:
    i, reason = bad[0]
    return ValueError(f"{_where(origin, i)}: {reason}" if origin.name
                      else f"{reason} for individual {i}")


@dataclasses.dataclass
class Population:
    """A checked population: the run of its valid rows and what was left out."""

    run: PreparedRun
    ids: Array | None
    index: Array                          # table row (from 0) of each individual run
    rejected: list[tuple[int, str, str]]  # (row as shown, id, reason)
    source: _Source
    fingerprint: str
    reasons: dict[int, str] = dataclasses.field(default_factory=dict)  # row (from 0): why
    columns: tuple[str, ...] = ()         # the table's columns, but id


def prepare_population(source: Any, model: str, arguments: dict[str, Any],
                       skip_invalid: bool = False,
                       exclude: Mapping[int, str] | None = None) -> Population:
    """The checked population of a table (a source, or what `_read` made of one).

    Rows in `exclude` (row from 0: reason) are left out as if they had failed.
    """
    if model not in PREPARE:
        raise ValueError(f"model must be 'adult' or 'child', got {check.show(model)}")
    if isinstance(source, _Table):
        raw, origin = dict(source.columns), dataclasses.replace(source.origin)
    else:
        raw, origin = _read(source)
    fingerprint = _fingerprint(raw)
    ids = raw.pop("id", None)
    origin.ids = ids
    unknown = [c for c in raw if c not in COLUMNS[model]]
    if unknown:
        raise ValueError(f"unknown column {unknown[0]!r} for the {model} model; a population "
                         f"table may hold id, {', '.join(COLUMNS[model])}, and the columns "
                         "named as weights or to group by")
    both = [c for c in raw if c in arguments]
    if both:
        raise ValueError(f"{both[0]} is given both as a column and as an argument; give it once")
    missing = [c for c in REQUIRED[model] if c not in raw and c not in arguments]
    sets = ONE_OF[model]
    given = [cols for cols in sets if any(c in raw or c in arguments for c in cols)]
    if not missing and sets and not any(all(c in raw or c in arguments for c in cols)
                                        for cols in sets):
        missing = [c for c in (given or sets)[0] if c not in raw and c not in arguments]
    if missing:
        needs = REQUIRED[model]
        article = "an" if model == "adult" else "a"
        what = (f"{', '.join(needs)}, and " + " or ".join(" and ".join(c) for c in sets)
                if sets else f"{', '.join(needs[:-1])} and {needs[-1]}")
        raise ValueError(f"{origin.the_table()} has no column {missing[0]} and "
                         f"no {missing[0]}= argument was given; {article} {model} population "
                         f"needs {what}")
    if len(given) > 1:
        raise ValueError(f"{origin.the_table()} gives both {' and '.join(given[0])} and "
                         f"{' and '.join(given[1])}, as columns or arguments; give one")
    bad: list[tuple[int, str]] = []
    columns = {name: _column(name, values, origin, bad) for name, values in raw.items()}
    if bad and not skip_invalid:
        raise _cell_error(origin, bad)
    n_rows = len(next(iter(raw.values()))) if raw else 0
    if ids is not None and raw and len(ids) != n_rows:
        raise ValueError(f"column id has {len(ids)} values but there are {n_rows} individuals")
    for name in _OVER_TIME:
        if name in columns:
            columns[name] = columns[name].reshape(-1, 1)
    prepare = PREPARE[model]
    reasons = {i: reason for i, reason in bad}
    reasons.update(exclude or {})
    rows = np.setdiff1d(np.arange(n_rows), list(reasons)) if raw else np.arange(0)
    try:
        run = prepare(**_rows(columns, rows), **arguments)
    except ValueError as whole:
        if not columns:
            raise
        first = _first_bad(prepare, columns, arguments, rows)
        if first is None or not _about_a_row(first[1], whole, columns):
            raise
        if not skip_invalid:
            raise ValueError(f"{_where(origin, first[0])}: {first[1]}") from None
        reasons.update(_bad_rows(prepare, columns, arguments, rows))
        rows = np.setdiff1d(np.arange(n_rows), list(reasons))
        if len(rows) == 0:
            raise
        run = prepare(**_rows(columns, rows), **arguments)
    if not raw:
        rows = np.arange(run.n)
    rejected = rejected_rows(origin, reasons)
    return Population(run, None if ids is None else ids[rows], rows, rejected, origin,
                      fingerprint, reasons, tuple(raw))


def rejected_rows(origin: _Source, reasons: Mapping[int, str]) -> list[tuple[int, str, str]]:
    """Rows left out, as the rejected-rows file lists them: (row as shown, id, reason)."""
    ids = origin.ids
    return [(origin.row_label(i), "" if ids is None else str(ids[i]), reasons[i])
            for i in sorted(reasons)]


def prepare_scenarios(source: Any, model: str, arguments: dict[str, Any],
                      scenarios: Mapping[str, Mapping[str, Any]],
                      skip_invalid: bool, exclude: Mapping[int, str] | None = None
                      ) -> tuple[dict[str, dict[str, Any]], list[Population]]:
    """Each scenario's population of the same table; a row that fails in one scenario is
    left out of all of them, so they hold the same people. Rows in `exclude` are left out
    of all."""
    if model not in PREPARE:
        raise ValueError(f"model must be 'adult' or 'child', got {check.show(model)}")
    table = source if isinstance(source, _Table) else read_once(source)
    overrides = check_scenarios(model, scenarios, [c for c in table.columns if c != "id"],
                                ARGUMENTS[model])
    people = [prepare_population(table, model, {**arguments, **over}, skip_invalid, exclude)
              for over in overrides.values()]
    if skip_invalid:
        left_out: dict[int, str] = {}
        for p in people:
            for i, reason in sorted(p.reasons.items()):
                left_out.setdefault(i, reason)
        people = [p if p.reasons.keys() == left_out.keys() else prepare_population(
            table, model, {**arguments, **over}, skip_invalid, left_out)
            for p, over in zip(people, overrides.values())]
        people[0].rejected = rejected_rows(people[0].source, left_out)
    same_time({name: p.run for name, p in zip(overrides, people)})
    return overrides, people


def _rows(columns: Mapping[str, Array], rows: Array) -> dict[str, Array]:
    return {name: values[rows] for name, values in columns.items()}


def _where(origin: _Source, i: int) -> str:
    return f"{origin.name} {origin.at(i)}" if origin.name else origin.at(i)


def _about_a_row(message: str, whole: ValueError, columns: Mapping[str, Array]) -> bool:
    """Whether a row's error is about that row, not about an argument shared by all."""
    return message.split(" ", 1)[0] in columns or message != str(whole)


def _fails(prepare: Callable[..., PreparedRun], columns: Mapping[str, Array],
           arguments: dict[str, Any], rows: Array) -> str | None:
    try:
        prepare(**_rows(columns, rows), **arguments)
    except ValueError as e:
        return str(e)
    return None


def _first_bad(prepare: Callable[..., PreparedRun], columns: Mapping[str, Array],
               arguments: dict[str, Any], rows: Array) -> tuple[int, str] | None:
    """The first row that fails its checks on its own, by halving: log(n) checks."""
    while len(rows) > 1:
        half = rows[:len(rows) // 2]
        rows = half if _fails(prepare, columns, arguments, half) else rows[len(rows) // 2:]
    if len(rows) == 0:
        return None
    reason = _fails(prepare, columns, arguments, rows)
    return None if reason is None else (int(rows[0]), reason)


def _bad_rows(prepare: Callable[..., PreparedRun], columns: Mapping[str, Array],
              arguments: dict[str, Any], rows: Array) -> dict[int, str]:
    """Every row that fails its checks, by halving: a valid half is checked in one call."""
    reason = _fails(prepare, columns, arguments, rows)
    if reason is None:
        return {}
    if len(rows) == 1:
        return {int(rows[0]): reason}
    half = len(rows) // 2
    return {**_bad_rows(prepare, columns, arguments, rows[:half]),
            **_bad_rows(prepare, columns, arguments, rows[half:])}


def _fingerprint(columns: Mapping[str, Array]) -> str:
    """A hash of the table's content, to tell on resume whether it changed."""
    h = hashlib.sha256()
    for name in sorted(columns):
        values = np.asarray(columns[name])
        h.update(f"{name}\x1f{len(values)}\x1e".encode())
        if values.dtype.kind in "biuf":
            h.update(np.ascontiguousarray(values, dtype=np.float64).tobytes())
        else:
            h.update("\x1f".join(map(str, values.tolist())).encode())
    return h.hexdigest()


# Arguments a scenario may set: the keyword arguments of the model.
ARGUMENTS = {model: tuple(inspect.signature(prepare).parameters)
             for model, prepare in (("adult", prepare_adult), ("child", prepare_child))}
