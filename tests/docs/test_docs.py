"""The examples of the documentation run and print what they show.

Every Examples section of a docstring of the qel package, and every ``>>>`` example of
the site's pages (docs/), runs as a doctest in a fresh directory, so files the examples
write land there.
"""

import doctest
import importlib
import pkgutil
import re
from pathlib import Path

import numpy as np
import pytest

import qel
from qel import extras

try:  # the examples show every feature, as qel[all] gives them
    for _extra in extras.MODULES:
        extras.need_extra(_extra)
except extras.MissingExtra as e:
    pytest.skip(f"the documentation's examples need every extra: {e}", allow_module_level=True)

ROOT = Path(__file__).resolve().parents[2]
DOCS = ROOT / "docs"
FLAGS = doctest.ELLIPSIS | doctest.NORMALIZE_WHITESPACE


def _module_tests() -> list[doctest.DocTest]:
    names = ["qel"] + [m.name for m in pkgutil.walk_packages(qel.__path__, "qel.")
                       if m.name.rpartition(".")[2] != "__main__"]
    finder = doctest.DocTestFinder(exclude_empty=True)
    tests = []
    for name in names:
        module = importlib.import_module(name)
        tests += [t for t in finder.find(module, name) if t.examples
                  and t.name.split(".")[0] == "qel"]
    return sorted(tests, key=lambda t: t.name)


def _page_tests() -> list[doctest.DocTest]:
    parser = doctest.DocTestParser()
    tests = []
    pages = [ROOT / "README.md"] + sorted(
        p for p in DOCS.rglob("*.md") if "_build" not in p.parts and "incoming" not in p.parts)
    for page in pages:
        # A fence line would otherwise read as the end of the expected output.
        text = re.sub(r"(?m)^```.*$", "", page.read_text(encoding="utf-8"))
        test = parser.get_doctest(text, {}, str(page.relative_to(ROOT)), str(page), 0)
        if test.examples:
            tests.append(test)
    return tests


def _run(test: doctest.DocTest, tmp_path: Path, monkeypatch: pytest.MonkeyPatch) -> None:
    monkeypatch.chdir(tmp_path)
    monkeypatch.setenv("MPLBACKEND", "Agg")
    runner = doctest.DocTestRunner(optionflags=FLAGS)
    # As in NumPy's docstrings, examples take ``np`` (and here ``qel``) as imported.
    test.globs = {**test.globs, "np": np, "qel": qel}
    result = runner.run(test, out=lambda text: failures.append(text))
    assert result.failed == 0, "".join(failures)


failures: list[str] = []


@pytest.fixture(autouse=True)
def _fresh_failures() -> None:
    failures.clear()


@pytest.mark.parametrize("test", _module_tests(), ids=lambda t: t.name)
def test_docstring_examples(test, tmp_path, monkeypatch):
    _run(test, tmp_path, monkeypatch)


@pytest.mark.parametrize("test", _page_tests(), ids=lambda t: t.name)
def test_page_examples(test, tmp_path, monkeypatch):
    _run(test, tmp_path, monkeypatch)


def test_pages_have_examples():
    # The front page's and getting-started page's outputs are what a newcomer checks first.
    names = [t.name for t in _page_tests()]
    assert "README.md" in names and "docs/getting-started.md" in names


def test_readme_links_exist():
    # The site is built locally, so the front page links to the files in the repository.
    links = re.findall(r"\]\(([^)#]+)\)", (ROOT / "README.md").read_text(encoding="utf-8"))
    assert links
    assert [link for link in links if not (ROOT / link).exists()] == []


def test_readme_stays_short():
    # The front page is read in full before anything else: details go to the guide.
    lines = (ROOT / "README.md").read_text(encoding="utf-8").splitlines()
    assert len(lines) <= 150


def test_every_public_name_has_a_reference_page():
    # The API reference lists names by hand, in groups; a new public name needs a line.
    text = (DOCS / "reference" / "index.md").read_text(encoding="utf-8")
    listed = set(re.findall(r"(?m)^   (\w+)$", text))
    assert sorted(set(qel.__all__) - listed) == []
