"""Parquet parts joined into one file by copying their row groups, not encoding again."""

import re

import numpy as np
import pytest

from qel.population import parquet as _parquet

pa = pytest.importorskip("pyarrow")
pq = pytest.importorskip("pyarrow.parquet")


def part(path, start, n, **options):
    table = pa.table({
        "id": pa.array([f"p{i}" for i in range(start, start + n)]),
        "Body_Weight": np.arange(start, start + n) * 0.25,
        "BMI_Category": pa.DictionaryArray.from_arrays(
            pa.array(np.arange(n) % 5, pa.int8()), pa.array(["a", "b", "c", "d", "e"]))})
    pq.write_table(table, path, **options)
    return path


@pytest.mark.parametrize("options", [{}, {"row_group_size": 70}, {"write_page_index": True},
                                     {"compression": "zstd", "write_statistics": False}],
                         ids=["default", "row-groups", "page-index", "zstd"])
def test_footer_reads_and_writes_back_to_the_same_bytes(tmp_path, options):
    data, _ = _parquet.footer(part(tmp_path / "a.parquet", 0, 300, **options))
    assert _parquet.encode(_parquet.decode(data)) == data


@pytest.mark.parametrize("options", [{}, {"row_group_size": 70}, {"write_page_index": True}],
                         ids=["default", "row-groups", "page-index"])
def test_joined_file_holds_the_parts_in_order(tmp_path, options):
    parts = [part(tmp_path / f"{k}.parquet", 200 * k, 200 - k, **options) for k in range(3)]
    _parquet.join(parts, tmp_path / "whole.parquet")
    got = pq.ParquetFile(tmp_path / "whole.parquet")
    assert got.read().equals(pa.concat_tables([pq.read_table(p) for p in parts]))
    assert got.metadata.num_rows == 597
    assert got.metadata.num_row_groups == sum(pq.ParquetFile(p).num_row_groups for p in parts)
    # Statistics moved with their row groups: a filter reads the right rows.
    some = pq.read_table(tmp_path / "whole.parquet", filters=[("id", "=", "p450")])
    assert some.column("Body_Weight").to_pylist() == [112.5]


def test_join_refuses_other_files(tmp_path):
    (tmp_path / "x.parquet").write_bytes(b"weight,height\n80,1.8\n")
    with pytest.raises(ValueError, match=re.escape(f"{tmp_path / 'x.parquet'} is not a Parquet file")):
        _parquet.join([tmp_path / "x.parquet"], tmp_path / "whole.parquet")
    a = part(tmp_path / "a.parquet", 0, 10)
    pq.write_table(pa.table({"other": [1.0]}), tmp_path / "b.parquet")
    with pytest.raises(ValueError, match="has another schema than"):
        _parquet.join([a, tmp_path / "b.parquet"], tmp_path / "whole.parquet")


@pytest.mark.parametrize("kernel", ["refused", "partly", "absent"])
def test_join_copies_the_same_bytes_when_the_kernel_cannot(tmp_path, monkeypatch, kernel):
    parts = [part(tmp_path / f"{k}.parquet", 200 * k, 200 - k, row_group_size=70)
             for k in range(3)]
    _parquet.join(parts, tmp_path / "kernel.parquet")
    real = _parquet.os.copy_file_range
    calls = []

    def copy(src, dst, count, *args):
        calls.append(count)
        if kernel == "partly" and len(calls) % 2:
            return real(src, dst, min(count, 100), *args)  # then fails half way
        raise OSError(18, "Invalid cross-device link")

    if kernel == "absent":
        monkeypatch.delattr(_parquet.os, "copy_file_range")
    else:
        monkeypatch.setattr(_parquet.os, "copy_file_range", copy)
    _parquet.join(parts, tmp_path / "buffered.parquet")
    assert (tmp_path / "buffered.parquet").read_bytes() == (tmp_path / "kernel.parquet").read_bytes()
    assert pq.read_table(tmp_path / "buffered.parquet").num_rows == 597
