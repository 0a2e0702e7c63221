"""Population tables as analysts hold them: Excel workbooks, Stata, SAS and SPSS files, read
through pandas with the checks and messages of a CSV table. Each test writes its small
file with a writer from PyPI: pandas for Excel and Stata, pyreadstat for SAS (XPORT
versions 5 and 8, and SAS7BDAT) and SPSS."""

import re
import sys

import numpy as np
import pytest

import qel
from qel.extras import MissingExtra
from qel._population import table as population_table

pd = pytest.importorskip("pandas")

PEOPLE = {"id": ["p0", "p1", "p2"], "weight": [80.0, 95.5, 70.25], "height": [1.8, 1.65, 1.7],
          "age": [40.0, 55.0, 30.0], "sex": ["male", "female", "female"]}


def write(frame, path, xport_version=5):
    suffix = path.suffix
    if suffix == ".xlsx":
        pytest.importorskip("openpyxl")
        frame.to_excel(path, index=False)
    elif suffix == ".dta":
        frame.to_stata(path, write_index=False)
    else:
        pyreadstat = pytest.importorskip("pyreadstat")
        if suffix == ".xpt":
            pyreadstat.write_xport(frame, path, file_format_version=xport_version)
        elif suffix == ".sas7bdat":
            pyreadstat.write_sas7bdat(frame, path)
        else:
            pyreadstat.write_sav(frame, path, compress=suffix == ".zsav")
    return path


# Suffix, and the row of the third person as the file's program shows it.
FORMATS = [(".xlsx", 4), (".dta", 3), (".xpt", 3), (".sas7bdat", 3), (".sav", 3), (".zsav", 3)]


@pytest.mark.parametrize(("suffix", "row"), FORMATS, ids=[f[0] for f in FORMATS])
def test_tables_of_other_programs_run_as_the_csv_table_does(tmp_path, suffix, row):
    frame = pd.DataFrame(PEOPLE)
    frame.to_csv(tmp_path / "people.csv", index=False)
    path = write(frame, tmp_path / f"people{suffix}")
    want = qel.population(tmp_path / "people.csv", days=20, progress=False)
    got = qel.population(path, days=20, progress=False)
    for name in want.series:
        np.testing.assert_array_equal(got[name], want[name])
    assert list(got.ids) == PEOPLE["id"]
    # The same checks, rows named as the program numbers them.
    bad = frame.copy()
    bad.loc[2, "weight"] = np.nan
    path = write(bad, tmp_path / f"bad{suffix}")
    with pytest.raises(ValueError, match=re.escape(
            f"{path} row {row} (id p2): column weight must hold numbers, got ''")):
        qel.population(path, days=20)
    summary = qel.population(path, days=20, skip_invalid=True, output=tmp_path / "out.csv",
                             progress=False)
    assert summary.count == 2
    assert pd.read_csv(tmp_path / "out.csv.rejected.csv").row.tolist() == [row]


def test_labelled_values_read_as_their_labels(tmp_path):
    # Stata keeps sex as codes with value labels; their labels are what the table says.
    frame = pd.DataFrame({**PEOPLE, "sex": pd.Categorical(PEOPLE["sex"])})
    path = write(frame, tmp_path / "people.dta")
    assert list(population_table.read_table(path)["sex"]) == PEOPLE["sex"]


def test_missing_reader_names_the_extra_to_install(tmp_path, monkeypatch):
    path = tmp_path / "people.sav"
    path.write_bytes(b"")
    monkeypatch.setitem(sys.modules, "pyreadstat", None)  # as if not installed
    with pytest.raises(MissingExtra, match="^" + re.escape(
            'install qel[spss] for SPSS files: pip install "qel[spss]"') + "$"):
        qel.population(path)


@pytest.mark.parametrize("suffix", [".xlsx", ".dta", ".xpt", ".sas7bdat", ".sav"])
def test_a_file_that_is_not_what_it_says_is_a_message(tmp_path, suffix):
    path = tmp_path / f"people{suffix}"
    path.write_bytes(b"weight,height,age,sex\n80,1.8,40,male\n" * 40)
    library = "pyreadstat" if suffix == ".xpt" else "pandas"
    with pytest.raises(ValueError, match=re.escape(
            f"cannot read {path}: it is not a {suffix} file that {library} reads (")):
        qel.population(path)
    (tmp_path / f"dir{suffix}").mkdir()
    with pytest.raises(ValueError, match=re.escape(
            f"cannot read {tmp_path / f'dir{suffix}'}: it is a directory, not a file")):
        qel.population(tmp_path / f"dir{suffix}")


# A child's table: version 8 of SAS transport files holds names longer than 8 characters,
# such as intake_change, which version 5 cannot.
CHILDREN = {"id": ["c0", "c1", "c2"], "age": [7.0, 9.5, 12.0], "sex": ["male", "female", "male"],
            "weight": [24.0, 30.5, 41.0], "intake_change": [-100.0, 0.0, 150.0]}


@pytest.mark.extra("sas")
@pytest.mark.parametrize("version", [5, 8])
def test_sas_transport_files_of_both_versions_run_as_the_csv_table_does(tmp_path, version):
    columns = CHILDREN if version == 8 else {k: v for k, v in CHILDREN.items()
                                            if k != "intake_change"}
    frame = pd.DataFrame(columns)
    frame.to_csv(tmp_path / "children.csv", index=False)
    path = write(frame, tmp_path / "children.xpt", xport_version=version)
    options = dict(model="child", days=30, intake="maintenance", progress=False)
    want = qel.population(tmp_path / "children.csv", **options)
    got = qel.population(path, **options)
    for name in want.series:
        np.testing.assert_array_equal(got[name], want[name])
    assert list(got.ids) == CHILDREN["id"]
    # A missing value and text in a column of numbers: the CSV table's messages, rows
    # numbered as SAS numbers its observations.
    bad = frame.copy()
    bad.loc[1, "weight"] = np.nan
    path = write(bad, tmp_path / "bad.xpt", xport_version=version)
    with pytest.raises(ValueError, match=re.escape(
            f"{path} row 2 (id c1): column weight must hold numbers, got ''")):
        qel.population(path, **options)
    bad = frame.assign(age=["7", "nine", "12"])
    path = write(bad, tmp_path / "text.xpt", xport_version=version)
    with pytest.raises(ValueError, match=re.escape(
            f"{path} row 2 (id c1): column age must hold numbers, got 'nine'")):
        qel.population(path, **options)


@pytest.mark.extra("sas")
def test_sas_transport_file_missing_or_without_pyreadstat_is_a_message(tmp_path, monkeypatch):
    with pytest.raises(ValueError, match=re.escape(
            f"cannot read {tmp_path / 'none.xpt'}: No such file or directory")):
        qel.population(tmp_path / "none.xpt")
    path = write(pd.DataFrame(PEOPLE), tmp_path / "people.xpt")
    monkeypatch.setitem(sys.modules, "pyreadstat", None)  # as if not installed
    with pytest.raises(MissingExtra, match="^" + re.escape(
            'install qel[sas] for SAS files: pip install "qel[sas]"') + "$"):
        qel.population(path)
