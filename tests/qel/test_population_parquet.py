"""Parquet row groups encoded apart and put under one footer, not encoded again."""

import io
import re
import struct

import numpy as np
import pytest

from qel._population.sinks import footer as _footer

pa = pytest.importorskip("pyarrow")
pq = pytest.importorskip("pyarrow.parquet")


def part(start, n, path=None, **options):
    table = pa.table({
        "id": pa.array([f"p{i}" for i in range(start, start + n)]),
        "Body_Weight": np.arange(start, start + n) * 0.25,
        "BMI_Category": pa.DictionaryArray.from_arrays(
            pa.array(np.arange(n) % 5, pa.int8()), pa.array(["a", "b", "c", "d", "e"]))})
    out = io.BytesIO() if path is None else path
    pq.write_table(table, out, **options)
    return out.getvalue() if path is None else path


def joined(parts):
    """One file of whole Parquet files' row groups, as a stream output writes it."""
    data, metas, starts = [_footer.MAGIC], [], []
    at = len(_footer.MAGIC)
    for whole in parts:
        end, length = _footer.bounds(whole)
        starts.append(at)
        data.append(whole[4:end])
        metas.append(whole[end:end + length])
        at += end - 4
    meta = _footer.join(metas, starts)
    return b"".join(data) + meta + struct.pack("<I", len(meta)) + _footer.MAGIC


@pytest.mark.parametrize("options", [{}, {"row_group_size": 70}, {"write_page_index": True},
                                     {"compression": "zstd", "write_statistics": False}],
                         ids=["default", "row-groups", "page-index", "zstd"])
def test_footer_reads_and_writes_back_to_the_same_bytes(tmp_path, options):
    data, _ = _footer.footer(part(0, 300, tmp_path / "a.parquet", **options))
    assert _footer.encode(_footer.decode(data)) == data


@pytest.mark.parametrize("options", [{}, {"row_group_size": 70}, {"write_page_index": True}],
                         ids=["default", "row-groups", "page-index"])
def test_joined_file_holds_the_parts_in_order(tmp_path, options):
    parts = [part(200 * k, 200 - k, **options) for k in range(3)]
    (tmp_path / "whole.parquet").write_bytes(joined(parts))
    got = pq.ParquetFile(tmp_path / "whole.parquet")
    assert got.read().equals(pa.concat_tables([pq.read_table(pa.BufferReader(p)) for p in parts]))
    assert got.metadata.num_rows == 597
    assert got.metadata.num_row_groups == sum(
        pq.ParquetFile(pa.BufferReader(p)).num_row_groups for p in parts)
    # Statistics moved with their row groups: a filter reads the right rows.
    some = pq.read_table(tmp_path / "whole.parquet", filters=[("id", "=", "p450")])
    assert some.column("Body_Weight").to_pylist() == [112.5]


def test_join_refuses_other_files():
    with pytest.raises(ValueError, match=re.escape("the Parquet data is not a Parquet file")):
        _footer.bounds(b"weight,height\n80,1.8\n")
    other = io.BytesIO()
    pq.write_table(pa.table({"other": [1.0]}), other)
    with pytest.raises(ValueError, match="part 1 has another schema than the first"):
        joined([part(0, 10), other.getvalue()])
