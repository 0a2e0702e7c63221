"""The README's children example: its printed shares are what the example prints, and its
baseline is flat."""

import importlib.util
from pathlib import Path

import numpy as np
import pytest

ROOT = Path(__file__).resolve().parents[2]


def load_example():
    spec = importlib.util.spec_from_file_location("children_obesity",
                                                  ROOT / "examples" / "children_obesity.py")
    assert spec is not None and spec.loader is not None
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


@pytest.mark.extra("plot")
def test_readme_shows_what_the_example_prints_and_a_flat_baseline(capsys):
    example = load_example()
    example.main(None)
    printed = capsys.readouterr().out.splitlines()
    # The two tables of shares, down to the compare table, which the README leaves out.
    shown = printed[:printed.index("Difference from baseline on day 1095")]
    readme = (ROOT / "README.md").read_text(encoding="utf-8").splitlines()
    start = readme.index("$ python examples/children_obesity.py docs/children-obesity.png")
    assert readme[start + 1:start + 1 + len(shown) - 1] == shown[:-1]
    runs = example.run()
    obese = np.isin(runs["baseline"].weight_status, example.OBESE).mean(axis=0)
    assert (obese == obese[0]).all() and obese[0] > 0.1
    more = np.isin(runs["+250 kcal/day"].weight_status, example.OBESE).mean(axis=0)
    assert (more[1:] > obese[1:]).all()
