"""The kernel's stub says what the module does, and the package ships its types."""

import ast
import importlib.metadata
import re
import runpy
import sys
from pathlib import Path

import numpy as np
import pytest

import _qel_cpp

ROOT = Path(__file__).resolve().parents[2]
STUB = ROOT / "src" / "module" / "_qel_cpp.pyi"

# What pybind11 writes for each kind of parameter in a signature line, and the stub's name.
KINDS = {"typing.Annotated[numpy.typing.ArrayLike, numpy.float64]": "array",
         "typing.SupportsFloat | typing.SupportsIndex": "float", "bool": "bool", "str": "str"}
STUB_KINDS = {"_Vector": "array", "_Matrix": "array", "float": "float", "bool": "bool",
              "str": "str"}


def stub_functions():
    tree = ast.parse(STUB.read_text())
    return [f for f in tree.body if isinstance(f, ast.FunctionDef)]


def module_functions():
    return [(name, f) for name, f in vars(_qel_cpp).items() if callable(f)]


def kernel_signature(function):
    """Parameter kinds and return kind from pybind11's signature line."""
    line = function.__doc__.splitlines()[0]
    params, returns = re.fullmatch(rf"{function.__name__}\((.*)\) -> (.*)", line).groups()
    kinds = [KINDS[p.split(": ", 1)[1]] for p in re.split(r", (?=arg\d+:)", params)]
    return kinds, "dict" if returns == "dict" else "array"


def test_stub_names_the_functions_in_module_order():
    assert [f.name for f in stub_functions()] == [name for name, _ in module_functions()]


@pytest.mark.parametrize(("stub", "function"),
                         list(zip(stub_functions(), [f for _, f in module_functions()])),
                         ids=[name for name, _ in module_functions()])
def test_stub_parameters_and_result_match_the_module(stub, function):
    kinds, returns = kernel_signature(function)
    assert not stub.args.args and not stub.args.kwonlyargs and not stub.args.vararg
    assert [STUB_KINDS[ast.unparse(a.annotation)] for a in stub.args.posonlyargs] == kinds
    stub_returns = ast.unparse(stub.returns)
    assert stub_returns.endswith("Result" if returns == "dict" else "_Matrix") or (
        stub_returns == "_MassReference" and returns == "dict")
    # A call with one argument too few is refused by the module as well.
    with pytest.raises(TypeError, match="incompatible function arguments"):
        function(*[None] * (len(kinds) - 1))


ONE, DAYS = np.ones(1), 2
ADULT = (80 * ONE, 1.8 * ONE, 40 * ONE, 0 * ONE, np.zeros((DAYS + 1, 1)), np.zeros((DAYS + 1, 1)),
         1.6 * ONE, 0.5 * ONE, 0.5 * ONE, 1.0, float(DAYS), False)
CHILD = (6 * ONE, ONE, 18 * ONE, 4 * ONE, 2700.0, 1.0, 1400.0, 0.3, 1.0, 1.0, 3.0, 1.0, False)


@pytest.mark.parametrize(("name", "result"), [
    ("_AdultResult", _qel_cpp.adult_baseline(*ADULT)),
    ("_ChildResult", _qel_cpp.child_richardson(*CHILD)),
    ("_MassReference", _qel_cpp.mass_reference(*CHILD[:2])),
], ids=["adult", "child", "mass_reference"])
def test_stub_result_keys_are_the_module_keys(name, result):
    cls = next(c for c in ast.parse(STUB.read_text()).body
               if isinstance(c, ast.ClassDef) and c.name == name)
    assert sorted(a.target.id for a in cls.body if isinstance(a, ast.AnnAssign)) == sorted(result)


def test_the_package_installs_its_types():
    files = {str(f): f for f in importlib.metadata.files("qel")}
    assert "qel/py.typed" in files
    for stub in ("_qel_cpp.pyi", "_qel_cpp-stubs/__init__.pyi"):
        assert files[stub].locate().read_text() == STUB.read_text(), stub


def test_user_script_runs(tmp_path, monkeypatch):
    for extra in ("xarray", "pandas", "matplotlib", "rcpchgrowth"):
        pytest.importorskip(extra)
    monkeypatch.setattr(sys, "argv", ["user_script.py", str(tmp_path)])
    runpy.run_path(str(ROOT / "tests" / "docs" / "typing" / "user_script.py"), run_name="__main__")
