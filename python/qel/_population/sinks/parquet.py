"""Parquet output: one file, its row groups written straight into it in table order.

Each chunk is encoded where it ran, as a small Parquet file in memory (from the engine's
arrays as Arrow arrays, each value encoded once); its column chunks are appended to the
output and its footer kept beside, and at the end one footer lists every row group
(`footer.join`). Nothing is encoded again or copied. The file records the run that made
it in its key-value metadata (key "qel", see `qel.read_run`), and each column's unit in
its field's metadata.
"""

import dataclasses
import json
from collections.abc import Sequence
from typing import Any

import numpy as np

from ... import extras
from ..._result import Result
from ...series import LABELS, category_codes, series_attrs
from ..settings import KEY
from .footer import MAGIC, bounds, file, join
from .base import Stream, Writer


def _long(pieces: Sequence[Result], scenarios: tuple[str, ...] | None) -> list[tuple[
        str, Any]]:
    """The long form's columns, one array per column in table order, as Arrow arrays."""
    pa = _arrow()
    columns: dict[str, list[Any]] = {}
    for j, piece in enumerate(pieces):
        n, t = piece.n_individuals, len(piece.time)
        repeat = pa.array(np.repeat(np.arange(n), t))
        if scenarios is not None:
            name = pa.DictionaryArray.from_arrays(pa.array(np.zeros(n * t, np.int8)),
                                                  pa.array([scenarios[j]]))
            columns.setdefault("scenario", []).append(name.cast(pa.string()))
        columns.setdefault("Individual", []).append(
            pa.array(np.repeat(np.asarray(piece.individuals, dtype=np.int64), t)))
        if piece.ids is not None:
            ids = piece.ids.tolist() if piece.ids.dtype == object else piece.ids
            columns.setdefault("id", []).append(pa.array(ids).take(repeat))
        columns.setdefault("Time", []).append(pa.array(np.tile(piece.time, n)))
        for key, values in piece.series.items():
            if key in LABELS:
                codes = category_codes(values, LABELS[key]).reshape(-1)
                array = pa.DictionaryArray.from_arrays(pa.array(codes), pa.array(LABELS[key]))
            else:
                array = pa.array(np.ascontiguousarray(values).reshape(-1))
            columns.setdefault(key, []).append(array)
    return [(k, pa.chunked_array(v) if len(v) > 1 else v[0]) for k, v in columns.items()]


# Columns with few distinct values, which a dictionary makes small. A series has nearly as
# many values as rows: a dictionary of them costs a hash per value (most of the time of
# writing the file, by measurement) and then is given up as too large.
DICTIONARY = ("scenario", "Individual", "id", "Time", *LABELS)


def parquet_options(columns: Sequence[str]) -> dict[str, Any]:
    """The settings of `pyarrow.parquet.write_table` for a table of these columns."""
    return {"use_dictionary": [c for c in columns if c in DICTIONARY]}


def arrow_table(pieces: Sequence[Result], scenarios: tuple[str, ...] | None,
                record: dict[str, Any] | None = None) -> Any:
    """A chunk's results in long form as one Arrow table (scenario first, if any), each
    column's unit in its field's metadata and `record` (the run's) in the table's."""
    pa = _arrow()
    names, arrays = zip(*_long(pieces, scenarios))
    fields = [pa.field(name, array.type, metadata=series_attrs(name))
              for name, array in zip(names, arrays)]
    meta = None if record is None else {KEY: json.dumps(record)}
    return pa.table(list(arrays), schema=pa.schema(fields, metadata=meta))


@dataclasses.dataclass(frozen=True)
class ParquetWriter(Writer):
    scenarios: tuple[str, ...] | None
    record: dict[str, Any]

    def write(self, index: int, start: int, pieces: Sequence[Result]) -> tuple[Any, bytes]:
        """The chunk's column chunks (a buffer) and their footer."""
        pa = _arrow()
        table = arrow_table(pieces, self.scenarios, self.record)
        out = pa.BufferOutputStream()
        _parquet().write_table(table, out, **parquet_options(table.column_names))
        whole = out.getvalue()
        end, length = bounds(memoryview(whole))
        return whole.slice(len(MAGIC), end - len(MAGIC)), \
            whole.slice(end, length).to_pybytes()


class ParquetSink(Stream):
    format = "parquet"
    suffixes = (".parquet", ".pq")
    modules = ("pyarrow",)
    head = MAGIC

    def writer(self) -> ParquetWriter:
        return ParquetWriter(self.layout.scenarios, self.layout.record)

    def _close(self, f: Any) -> None:
        ends = self.manifest["ends"]
        starts = [len(self.head)] + [e[0] for e in ends[:-1]]
        meta = join(self.metas(), starts)
        f.write(file(b"", meta)[len(MAGIC):])

    def read(self, index: int) -> list[Result]:
        pa = _arrow()
        layout = self.layout
        rows = layout.rows(index)
        n = rows.stop - rows.start
        time = self._time()
        data, meta = self.parts(index)
        table = _parquet().read_table(pa.BufferReader(file(data, meta)))
        columns: dict[str, Any] = {}
        for name in layout.series:
            values = table.column(name)
            if name in LABELS:
                # Codes as written: each part's dictionary is the series' labels, in order.
                columns[name] = np.concatenate(
                    [c.indices.to_numpy(zero_copy_only=False) for c in values.chunks])
            else:
                columns[name] = values.to_numpy()
        size = n * len(time)
        return [Result(self._model(), time, {
            name: np.asarray(columns[name][j * size:(j + 1) * size]).reshape(n, len(time))
            for name in layout.series}) for j in range(len(layout.scenarios or (None,)))]


def _parquet() -> Any:
    return extras.require("pyarrow.parquet")


def _arrow() -> Any:
    return extras.require("pyarrow")
