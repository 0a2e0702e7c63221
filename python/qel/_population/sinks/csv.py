"""CSV output: one file of text, each chunk's rows appended in table order.

Each chunk's text is made where it ran, by `qel._csvfile` (as pandas would write it, and
without it), whose number text gives back the same doubles when read; the header comes
with the first chunk. Beside the file,
``<output>.json`` records the run that made it (key "qel", see `qel.read_run`) and each
column's unit.
"""

import csv
import dataclasses
import io
import json
import os
from collections.abc import Sequence
from typing import Any

import numpy as np

from ... import _csvfile as csvfile
from ..._result import Result
from ...series import LABELS, category_codes, series_attrs
from ..settings import KEY, sidecar
from .base import Stream, Writer, writable


def csv_tables(pieces: Sequence[Result], scenarios: tuple[str, ...] | None) -> list[
        dict[str, Any]]:
    """A chunk's results (one per scenario) in long form, scenario first."""
    tables = []
    for j, piece in enumerate(pieces):
        cols: dict[str, Any] = dict(piece.columns())
        if scenarios is not None:
            cols = {"scenario": np.full(len(cols["Time"]), scenarios[j]), **cols}
        tables.append(cols)
    return tables


@dataclasses.dataclass(frozen=True)
class CsvWriter(Writer):
    scenarios: tuple[str, ...] | None

    def write(self, index: int, start: int, pieces: Sequence[Result]) -> tuple[bytes, bytes]:
        """The chunk's lines (after the header, but for the first chunk) and the header."""
        tables = csv_tables(pieces, self.scenarios)
        header = csvfile.header(tables[0])
        text = "".join(csvfile.blocks(tables))
        return ((header if index == 0 else "") + text).encode(), header.encode()


class CsvSink(Stream):
    format = "csv"
    suffixes = (".csv",)

    def check(self) -> None:
        super().check()
        writable(sidecar(self.path))

    def writer(self) -> CsvWriter:
        return CsvWriter(self.layout.scenarios)

    def read(self, index: int) -> list[Result]:
        layout = self.layout
        rows = layout.rows(index)
        n = rows.stop - rows.start
        time = self._time()
        data, header = self.parts(index)
        lines = list(csv.reader(io.StringIO(data.decode(), newline="")))
        if index == 0:
            lines = lines[1:]
        names = next(csv.reader([header.decode().strip()]))
        columns = {h: [row[j] for row in lines] for j, h in enumerate(names)}
        size = n * len(time)
        out = []
        for j in range(len(layout.scenarios or (None,))):
            series = {}
            for name in layout.series:
                values = columns[name][j * size:(j + 1) * size]
                # float() of the text written gives back the same double.
                array = (category_codes(np.array(values, dtype=str), LABELS[name])
                         if name in LABELS else np.array([float(x) for x in values]))
                series[name] = array.reshape(n, len(time))
            out.append(Result(self._model(), time, series))
        return out

    def _beside(self) -> None:
        names = ["scenario"] if self.layout.scenarios is not None else []
        names += ["Individual", *(["id"] if self.layout.ids is not None else []), "Time",
                  *self.layout.series]
        record = {KEY: self.layout.record, "columns": {name: series_attrs(name)
                                                      for name in names}}
        tmp = self.partial / "record.json"
        with open(tmp, "w") as f:
            json.dump(record, f, indent=1)
        os.replace(tmp, sidecar(self.path))
