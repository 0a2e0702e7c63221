import glob
import os
import re
import shutil
import subprocess

import numpy as np
import pytest

import _qel_cpp as m
import calls
from arrays import unaligned

FUNCTIONS = [
    "adult_baseline", "adult_ei", "adult_ei_fat", "child_classic", "child_richardson",
    "mass_reference", "intake_reference", "energy_builder",
]


def test_docstring():
    assert m.__doc__ == "C++ kernel bindings for the qel dynamic body-weight models."


def test_functions_registered_in_order():
    assert [name for name in vars(m) if not name.startswith("__")] == FUNCTIONS


def test_second_import_returns_same_module():
    import importlib
    import sys

    again = importlib.import_module("_qel_cpp")
    assert again is m is sys.modules["_qel_cpp"]


def _other_pythons():
    root = subprocess.run(["pyenv", "root"], capture_output=True, text=True).stdout.strip() \
        if shutil.which("pyenv") else os.path.expanduser("~/.pyenv")
    found = []
    for minor in ("3.11", "3.13"):
        hits = sorted(glob.glob(f"{root}/versions/{minor}*/bin/python{minor}"))
        hits += [p for p in (shutil.which(f"python{minor}"),) if p and "shims" not in p]
        found.append(pytest.param(hits[0] if hits else None, id=minor))
    return found


@pytest.mark.parametrize("python", _other_pythons())
def test_import_under_other_python_fails(python, tmp_path):
    if python is None:
        pytest.skip("interpreter not installed")
    shutil.copy(m.__file__, tmp_path / "_qel_cpp.so")
    proc = subprocess.run(
        [python, "-c", "import _qel_cpp"], cwd=tmp_path, capture_output=True, text=True,
        # An instrumented module needs its runtime preloaded, in any interpreter.
        env={k: v for k, v in os.environ.items() if k != "PYTHONPATH"})
    assert proc.returncode != 0
    version = subprocess.run([python, "-c", "import sys; print(sys.version)"],
                             capture_output=True, text=True).stdout.strip()
    expected = ("ImportError: Python version mismatch: module was compiled for Python 3.12, "
                f"but the interpreter version is incompatible: {version}.")
    assert expected in proc.stderr


def test_keyword_arguments_raise_type_error(two_by_two):
    with pytest.raises(TypeError):
        m.energy_builder(values=two_by_two, times=np.array([0.0, 10.0]), method="Linear")


@pytest.mark.parametrize(("bad", "message"), [
    ("times", "array has incorrect number of dimensions: 0; expected 1"),
    ("values", "array has incorrect number of dimensions: 1; expected 2"),
], ids=str)
def test_dimension_messages(bad, message, two_by_two):
    args = {"values": two_by_two, "times": np.array([0.0, 10.0])}
    args[bad] = 5.0 if bad == "times" else np.array([1.0, 2.0])
    with pytest.raises(ValueError, match=re.escape(message)):
        m.energy_builder(args["values"], args["times"], "no such method")


def test_string_for_array_raises_type_error():
    with pytest.raises(TypeError):
        m.energy_builder("abc", [0.0, 1.0], "Linear")


@pytest.mark.parametrize("name", calls.FUNCTIONS)
def test_unaligned_arrays_read_as_aligned_ones(name):
    # NumPy hands over a float64 view at an odd byte offset without copying it.
    args = calls.valid(name)
    moved = {k: unaligned(v) if isinstance(v, np.ndarray) else v for k, v in args.items()}
    assert not any(v.flags.aligned for v in moved.values() if isinstance(v, np.ndarray))
    calls.assert_same(calls.call(name, moved), calls.call(name, args))
