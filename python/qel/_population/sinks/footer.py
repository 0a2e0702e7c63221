"""Parquet footers: one file's row groups made of the row groups of several, without
decoding a value.

A Parquet file is ``PAR1``, its column chunks, a footer (the file's metadata in Thrift's
compact protocol), the footer's length and ``PAR1``. The footer locates every page by
its offset in the file. So each chunk of a run is encoded as a small Parquet file in
memory, its column chunks are appended to the output as they are, and at the end one
footer lists the row groups of them all, with their offsets moved to where they now
are. The footer is read and written here with a small Thrift compact codec that keeps
every field it does not know as it was.
"""

import os
import struct
from collections.abc import Sequence
from typing import Any, TypeAlias

MAGIC = b"PAR1"

# Thrift compact types.
_STOP, _TRUE, _FALSE, _BYTE, _I16, _I32, _I64, _DOUBLE, _BINARY, _LIST, _SET, _MAP, \
    _STRUCT = range(13)

# A struct is its fields in order: (field id, type, value). Lists hold (element type,
# values); maps (key type, value type, pairs).
Struct: TypeAlias = list[list[Any]]

# Field ids of the footer's structs (FileMetaData, RowGroup, ColumnChunk, ColumnMetaData)
# that hold offsets in the file or counts that a join changes.
_NUM_ROWS, _ROW_GROUPS, _SCHEMA = 3, 4, 2
_RG_COLUMNS, _RG_FILE_OFFSET, _RG_ORDINAL = 1, 5, 7
_CC_FILE_OFFSET, _CC_META, _CC_OFFSET_INDEX, _CC_COLUMN_INDEX = 2, 3, 4, 6
_CM_OFFSETS = (9, 10, 11, 14)  # data page, index page, dictionary page, bloom filter


class _Reader:
    def __init__(self, data: bytes) -> None:
        self.data, self.at = data, 0

    def byte(self) -> int:
        if self.at >= len(self.data):
            raise ValueError("Parquet footer ends inside a value")
        b = self.data[self.at]
        self.at += 1
        return b

    def varint(self) -> int:
        shift = result = 0
        while True:
            b = self.byte()
            result |= (b & 0x7F) << shift
            if b < 0x80:
                return result
            shift += 7
            if shift > 70:
                raise ValueError("Parquet footer holds a varint longer than 10 bytes")

    def zigzag(self) -> int:
        n = self.varint()
        return (n >> 1) ^ -(n & 1)

    def take(self, n: int) -> bytes:
        if n < 0 or self.at + n > len(self.data):
            raise ValueError("Parquet footer ends inside a value")
        out = self.data[self.at:self.at + n]
        self.at += n
        return out

    def value(self, kind: int) -> Any:
        if kind in (_TRUE, _FALSE):  # in a collection: one byte, 1 for true
            return self.byte() == 1
        if kind == _BYTE:
            return self.byte()
        if kind in (_I16, _I32, _I64):
            return self.zigzag()
        if kind == _DOUBLE:
            return self.take(8)
        if kind == _BINARY:
            return self.take(self.varint())
        if kind in (_LIST, _SET):
            head = self.byte()
            size = head >> 4 if head >> 4 != 15 else self.varint()
            elem = head & 0x0F
            return (elem, [self.value(elem) for _ in range(size)])
        if kind == _MAP:
            size = self.varint()
            types = self.byte() if size else 0
            return (types >> 4, types & 0x0F,
                    [(self.value(types >> 4), self.value(types & 0x0F)) for _ in range(size)])
        if kind == _STRUCT:
            return self.struct()
        raise ValueError(f"Parquet footer holds an unknown Thrift type {kind}")

    def struct(self) -> Struct:
        fields: Struct = []
        last = 0
        while True:
            head = self.byte()
            kind = head & 0x0F
            if kind == _STOP:
                return fields
            delta = head >> 4
            fid = last + delta if delta else self.zigzag()
            if kind in (_TRUE, _FALSE):
                fields.append([fid, kind, kind == _TRUE])
            else:
                fields.append([fid, kind, self.value(kind)])
            last = fid


class _Writer:
    def __init__(self) -> None:
        self.out = bytearray()

    def varint(self, n: int) -> None:
        while n >= 0x80:
            self.out.append((n & 0x7F) | 0x80)
            n >>= 7
        self.out.append(n)

    def zigzag(self, n: int) -> None:
        self.varint((n << 1) ^ (n >> 63))

    def value(self, kind: int, v: Any) -> None:
        if kind in (_TRUE, _FALSE):
            self.out.append(1 if v else 2)
        elif kind == _BYTE:
            self.out.append(v)
        elif kind in (_I16, _I32, _I64):
            self.zigzag(v)
        elif kind == _DOUBLE:
            self.out += v
        elif kind == _BINARY:
            self.varint(len(v))
            self.out += v
        elif kind in (_LIST, _SET):
            elem, items = v
            if len(items) < 15:
                self.out.append(len(items) << 4 | elem)
            else:
                self.out.append(0xF0 | elem)
                self.varint(len(items))
            for item in items:
                self.value(elem, item)
        elif kind == _MAP:
            key, val, pairs = v
            self.varint(len(pairs))
            if pairs:
                self.out.append(key << 4 | val)
            for k, x in pairs:
                self.value(key, k)
                self.value(val, x)
        else:
            self.struct(v)

    def struct(self, fields: Struct) -> None:
        last = 0
        for fid, kind, v in fields:
            if kind in (_TRUE, _FALSE):
                kind = _TRUE if v else _FALSE
            if 0 < fid - last <= 15:
                self.out.append((fid - last) << 4 | kind)
            else:
                self.out.append(kind)
                self.zigzag(fid)
            if kind not in (_TRUE, _FALSE):
                self.value(kind, v)
            last = fid
        self.out.append(_STOP)


def decode(footer: bytes) -> Struct:
    """A footer's FileMetaData as its fields."""
    return _Reader(footer).struct()


def encode(metadata: Struct) -> bytes:
    w = _Writer()
    w.struct(metadata)
    return bytes(w.out)


def _field(fields: Struct, fid: int) -> list[Any] | None:
    return next((f for f in fields if f[0] == fid), None)


def _shift(fields: Struct, ids: Sequence[int], by: int) -> None:
    for f in fields:
        if f[0] in ids and f[1] == _I64 and f[2]:
            f[2] += by


def bounds(data: bytes | memoryview, name: str = "the Parquet data") -> tuple[int, int]:
    """Where a whole Parquet file's column chunks end and its footer starts, and the
    footer's length."""
    size = len(data)
    if size < 12:
        raise ValueError(f"{name} is too short to be a Parquet file")
    length = struct.unpack("<I", bytes(data[size - 8:size - 4]))[0]
    if bytes(data[size - 4:]) != MAGIC or bytes(data[:4]) != MAGIC or length > size - 12:
        raise ValueError(f"{name} is not a Parquet file")
    return size - 8 - length, length


def footer(path: str | os.PathLike[str]) -> tuple[bytes, int]:
    """A Parquet file's footer and where it starts (the end of its column chunks)."""
    with open(path, "rb") as f:
        data = f.read()
    end, length = bounds(data, str(path))
    return data[end:end + length], end


def file(data: bytes | memoryview, meta: bytes) -> bytes:
    """A whole Parquet file of column chunks `data` (as they stood after ``PAR1``) and
    their footer `meta`."""
    return b"".join((MAGIC, data, meta, struct.pack("<I", len(meta)), MAGIC))


def join(metas: Sequence[bytes], starts: Sequence[int]) -> bytes:
    """The footer of a file holding the row groups of parts whose footers are `metas`,
    each part's column chunks moved from offset 4 (after ``PAR1``) to `starts`.

    The parts must share one schema, as the chunks of a run do; the file's other metadata
    (its key-value metadata, the writer's name) is the first part's.
    """
    first: Struct | None = None
    groups: list[Any] = []
    rows = 0
    for k, (data, start) in enumerate(zip(metas, starts)):
        meta = decode(data)
        if first is None:
            first = meta
        elif _field(meta, _SCHEMA) != _field(first, _SCHEMA):
            raise ValueError(f"part {k} has another schema than the first")
        by = start - len(MAGIC)
        row_groups = _field(meta, _ROW_GROUPS)
        for group in (row_groups[2][1] if row_groups else []):
            _shift(group, (_RG_FILE_OFFSET,), by)
            columns = _field(group, _RG_COLUMNS)
            for chunk in (columns[2][1] if columns else []):
                _shift(chunk, (_CC_FILE_OFFSET, _CC_OFFSET_INDEX, _CC_COLUMN_INDEX), by)
                meta_data = _field(chunk, _CC_META)
                if meta_data is not None:
                    _shift(meta_data[2], _CM_OFFSETS, by)
            ordinal = _field(group, _RG_ORDINAL)
            if ordinal is not None:
                ordinal[2] = len(groups)
            groups.append(group)
        num_rows = _field(meta, _NUM_ROWS)
        rows += num_rows[2] if num_rows else 0
    if first is None:
        raise ValueError("a Parquet file needs at least one part")
    for field in first:
        if field[0] == _NUM_ROWS:
            field[2] = rows
        elif field[0] == _ROW_GROUPS:
            field[2] = (_STRUCT, groups)
    return encode(first)
