"""docs/licenses.md says what the packages and the project's metadata say."""

import importlib.metadata
import re
import tomllib
from pathlib import Path

import pytest

from qel import growth

ROOT = Path(__file__).resolve().parents[2]


def table(heading):
    """The rows of the first table under `heading` in docs/licenses.md, cells stripped."""
    text = (ROOT / "docs" / "licenses.md").read_text(encoding="utf-8")
    section = text.split(f"## {heading}\n", 1)[1].split("\n## ", 1)[0]
    lines = [line for line in section.splitlines() if line.startswith("|")][2:]
    return [[c.strip() for c in line.strip("|").split("|")] for line in lines]


def requirement_names(requirements):
    return {re.match(r"[A-Za-z0-9_.-]+", r).group().lower() for r in requirements}


def extras():
    """Each extra's packages, the extras that "all" names resolved."""
    with open(ROOT / "pyproject.toml", "rb") as f:
        project = tomllib.load(f)["project"]
    out = {name: requirement_names(r for r in reqs if not r.startswith("qel["))
           for name, reqs in project["optional-dependencies"].items()}
    out["qel"] = requirement_names(project["dependencies"])
    return out


DEPENDENCIES = table("Dependencies")


@pytest.mark.parametrize(("package", "licence", "installed_with"), DEPENDENCIES,
                         ids=[row[0] for row in DEPENDENCIES])
def test_dependency_licences_are_those_of_the_installed_packages(package, licence,
                                                                  installed_with):
    try:
        meta = importlib.metadata.metadata(package)
    except importlib.metadata.PackageNotFoundError:
        pytest.skip(f"{package} is not installed")
    stated = {meta.get("License-Expression"), (meta.get("License") or "").strip()}
    stated |= {c.rsplit(" :: ", 1)[-1] for c in meta.get_all("Classifier") or []
               if c.startswith("License ::")}
    assert licence in stated


@pytest.mark.parametrize(("package", "licence", "installed_with"), DEPENDENCIES,
                         ids=[row[0] for row in DEPENDENCIES])
def test_dependencies_come_with_the_extras_named(package, licence, installed_with):
    named = {w.strip("` ") for w in installed_with.split(",")}
    assert {name for name, packages in extras().items() if package in packages
            and name not in ("all", "docs", "test")} == named


def test_every_dependency_and_optional_package_is_listed():
    listed = {row[0] for row in DEPENDENCIES}
    wanted = set().union(*(p for name, p in extras().items() if name not in ("docs", "test")))
    assert listed == wanted


def test_all_installs_every_extra_but_docs_and_test():
    with open(ROOT / "pyproject.toml", "rb") as f:
        extras_of_all = tomllib.load(f)["project"]["optional-dependencies"]["all"]
    named = {e for r in extras_of_all for e in re.fullmatch(r"qel\[(.*)\]", r).group(1).split(",")}
    assert named == set(extras()) - {"all", "docs", "test", "qel"}


def test_bundled_data_files_are_listed():
    data = growth.DATA_DIRECTORY  # as installed
    assert {row[0].strip("`") for row in table("Data that comes with qel")} == {
        p.name for p in data.glob("*.csv")}
