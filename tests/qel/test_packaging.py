"""What the installed package says of itself: its version, licence and requirements."""

import importlib.metadata
import re
import subprocess
import sys

import qel


def test_version_on_the_command_line_is_the_package_version():
    out = subprocess.run([sys.executable, "-m", "qel", "--version"], capture_output=True,
                         text=True, check=True).stdout
    assert out == f"qel {importlib.metadata.version('qel')}\n"


def test_licence_is_in_the_metadata():
    meta = importlib.metadata.metadata("qel")
    assert meta["License-Expression"] == "BSD-3-Clause"
    assert meta.get_all("License-File") == ["LICENSE"]
    files = importlib.metadata.files("qel") or []
    licence, = (f for f in files if f.name == "LICENSE")
    assert "BSD 3-Clause License" in licence.read_text()


def test_only_numpy_scipy_and_tqdm_are_required():
    requires = importlib.metadata.requires("qel") or []
    required = {re.match(r"[\w.-]+", r).group() for r in requires if "extra ==" not in r}
    assert required == {"numpy", "scipy", "tqdm"}


def test_the_uk_who_extra_brings_rcpchgrowth():
    requires = importlib.metadata.requires("qel") or []
    assert [r.split(";")[0] for r in requires if 'extra == "uk-who"' in r] == [
        "rcpchgrowth<5,>=4.6"]


def test_growth_tables_are_installed_with_the_package():
    assert {p.name for p in qel.growth.DATA_DIRECTORY.glob("*.csv")} == {
        "cdc2000_bmi.csv", "cdc2000_infant_length.csv", "cdc2000_stature.csv"}
