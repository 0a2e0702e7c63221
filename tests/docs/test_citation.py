"""CITATION.cff is a valid Citation File Format 1.2.0 file, and the docs cite the same."""

import datetime
import importlib.metadata
import json
import re
from pathlib import Path

import jsonschema
import pytest
import yaml

ROOT = Path(__file__).resolve().parents[2]
SCHEMA = Path(__file__).resolve().parent / "data" / "cff-1.2.0.schema.json"


def as_json(value):
    """YAML's dates as the strings the schema expects (as its own comment says to)."""
    if isinstance(value, dict):
        return {k: as_json(v) for k, v in value.items()}
    if isinstance(value, list):
        return [as_json(v) for v in value]
    return value.isoformat() if isinstance(value, datetime.date) else value


@pytest.fixture(scope="module")
def citation():
    with open(ROOT / "CITATION.cff", encoding="utf-8") as f:
        return as_json(yaml.safe_load(f))


@pytest.fixture(scope="module")
def validator():
    schema = json.loads(SCHEMA.read_text(encoding="utf-8"))
    return jsonschema.Draft7Validator(schema,
                                      format_checker=jsonschema.Draft7Validator.FORMAT_CHECKER)


def test_citation_file_validates(citation, validator):
    assert [e.message for e in validator.iter_errors(citation)] == []


def test_schema_refuses_a_broken_citation(citation, validator):
    broken = {**citation, "references": [{**citation["references"][0], "type": "novel"}]}
    del broken["authors"]
    assert len(list(validator.iter_errors(broken))) == 2


def test_citation_gives_the_version_and_licence_of_the_package(citation):
    assert citation["version"] == importlib.metadata.version("qel")
    assert citation["license"] == importlib.metadata.metadata("qel")["License-Expression"]


@pytest.mark.parametrize(("year", "journal", "pages"), [
    (2011, "The Lancet", (826, 837)),
    (2013, "The Lancet Diabetes & Endocrinology", (97, 105))], ids=["adults", "children"])
def test_citation_and_docs_cite_the_models_papers(citation, year, journal, pages):
    paper, = (r for r in citation["references"] if r["year"] == year)
    assert paper["authors"][0]["family-names"] == "Hall"
    assert (paper["journal"], (paper["start"], paper["end"])) == (journal, pages)
    page = (ROOT / "docs" / "citing.md").read_text(encoding="utf-8")
    title = " ".join(paper["title"].split())
    assert title in " ".join(page.split())
    assert re.search(rf"{re.escape(journal)}\*? {paper['volume']} \({paper['issue']}\): "
                     rf"{pages[0]}–{pages[1]}, {year}", " ".join(page.split()))
