"""The package's layout holds: no private name crosses a module (a package's private
modules serve that package alone, and qel's own private modules serve the library, never
its command line or web planner), the public modules are documented and none is hidden
behind a function, each top-level function name has one home, and no logic is written
twice."""

import ast
import re
from collections import defaultdict
from pathlib import Path

import pytest

PACKAGE = Path(__file__).resolve().parents[2] / "python" / "qel"
# The compiled modules: qel._engine is the engine's private entry, which engine.py faces.
COMPILED = {"_engine", "_qel_cpp"}
# Names that several modules define on purpose, as one protocol: each web router's page
# and its computation, each command group's parsers, a runnable module's main.
PROTOCOLS = {"page", "compute", "add_parsers", "main", "__getattr__"}


def modules():
    return sorted(p for p in PACKAGE.rglob("*.py"))


def parsed(path):
    return ast.parse(path.read_text(), filename=str(path))


# A named tuple's own methods, public despite the underscore.
NAMED_TUPLE = {"_asdict", "_fields", "_replace", "_make"}


def private(name):
    return (name.startswith("_") and not name.startswith("__") and name not in COMPILED
            and name not in NAMED_TUPLE)


def own_part(path, node, name=None):
    """Whether `node` imports a private module of the importer's own package, as in ``from
    ._tables import joins`` or ``from . import _tables``: such modules are the parts of a
    package whose `__init__` is its face, as SciPy's are, for that package alone."""
    parts = (node.module.split(".") if node.module else []) + ([name] if name else [])
    return node.level == 1 and len(parts) == 1 and (path.parent / f"{parts[0]}.py").is_file()


# The applications on top of the library: they use its public face as any user does.
APPLICATIONS = ("cli", "web")


def application(path):
    return path.relative_to(PACKAGE).parts[0] in APPLICATIONS


def target(path, node, name=None):
    """The absolute module path a `from ... import` names, as a list of parts."""
    parts = (node.module.split(".") if node.module else []) + ([name] if name else [])
    if node.level == 0:
        return parts
    here = ["qel", *path.relative_to(PACKAGE).parent.parts]
    return here[:len(here) - node.level + 1] + parts


def library_part(path, node, name=None):
    """Whether a library module imports one of qel's own private modules, as in ``from
    .._population.table import read_once``: those serve the whole library."""
    parts = target(path, node, name)
    return (not application(path) and parts[:1] == ["qel"]
            and not any(private(p) for p in parts[2:]))


@pytest.mark.skipif(not PACKAGE.is_dir(), reason="the package's sources are not here")
def test_no_module_imports_a_private_name_of_another():
    found = []
    for path in modules():
        tree = parsed(path)
        imported = set()
        for node in ast.walk(tree):
            if isinstance(node, ast.ImportFrom) and node.module != "__future__":
                parts = (node.module or "").split(".")
                found += [f"{path.name}:{node.lineno} from {node.module} import {a.name}"
                          for a in node.names
                          if private(a.name) and not own_part(path, node, a.name)
                          and not library_part(path, node, a.name)]
                if (any(private(p) for p in parts) and not own_part(path, node)
                        and not library_part(path, node)):
                    found.append(f"{path.name}:{node.lineno} from {node.module}")
                imported |= {a.asname or a.name for a in node.names}
            elif isinstance(node, ast.Import):
                imported |= {(a.asname or a.name).split(".")[0] for a in node.names}
        # A private attribute of an imported module, such as chunks._results.
        for node in ast.walk(tree):
            if (isinstance(node, ast.Attribute) and private(node.attr)
                    and isinstance(node.value, ast.Name) and node.value.id in imported):
                found.append(f"{path.name}:{node.lineno} {node.value.id}.{node.attr}")
    assert found == []


@pytest.mark.skipif(not PACKAGE.is_dir(), reason="the package's sources are not here")
def test_each_top_level_function_name_has_one_home():
    homes = defaultdict(list)
    for path in modules():
        for node in parsed(path).body:
            if isinstance(node, (ast.FunctionDef, ast.AsyncFunctionDef)):
                homes[node.name].append(str(path.relative_to(PACKAGE)))
    twice = {name: where for name, where in homes.items()
             if len(where) > 1 and name not in PROTOCOLS}
    assert twice == {}


def logic_lines(path):
    """The lines of a module that carry logic, as (line number, text with spaces folded):
    no docstrings, comments, imports or lone brackets, and no class fields, which
    declare rather than compute."""
    tree = parsed(path)
    skip = set()
    for node in ast.walk(tree):
        body = getattr(node, "body", None)
        if isinstance(body, list) and body and isinstance(body[0], ast.Expr) and isinstance(
                getattr(body[0], "value", None), ast.Constant) and isinstance(
                body[0].value.value, str):
            skip |= set(range(body[0].lineno, body[0].end_lineno + 1))
        if isinstance(node, (ast.Import, ast.ImportFrom)):
            skip |= set(range(node.lineno, node.end_lineno + 1))
        if isinstance(node, ast.ClassDef):
            skip |= {f.lineno for f in node.body if isinstance(f, ast.AnnAssign)}
    out = []
    for number, line in enumerate(path.read_text().splitlines(), 1):
        text = re.sub(r"\s+", " ", line.split("  #")[0].strip())
        if number in skip or not text or text.startswith("#") or re.fullmatch(r"[\])}:,]+",
                                                                              text):
            continue
        out.append((number, text))
    return out


@pytest.mark.skipif(not PACKAGE.is_dir(), reason="the package's sources are not here")
def test_no_six_lines_of_logic_appear_twice():
    seen = defaultdict(list)
    for path in modules():
        lines = logic_lines(path)
        for k in range(len(lines) - 5):
            run = "\n".join(text for _, text in lines[k:k + 6])
            seen[run].append(f"{path.relative_to(PACKAGE)}:{lines[k][0]}")
    twice = {places[0]: places[1:] for places in seen.values() if len(places) > 1}
    assert twice == {}


# Sizes: a module a reader can hold, a function that does one thing.
MAX_MODULE_LINES = 600
MAX_FUNCTION_LINES = 80
MAX_PARAMETERS = 10
# Modules still over the limits, and functions with too many parameters in them, which are
# being split now: strike each as it comes under, so the limits hold for every module.
LONG_MODULES: set[str] = set()
MANY_PARAMETERS: set[str] = set()


def code_lines(node, lines):
    """The lines of a function that are code: not blank, a comment or a docstring."""
    docs = set()
    for inner in ast.walk(node):
        body = getattr(inner, "body", None)
        if isinstance(body, list) and body and isinstance(body[0], ast.Expr) and isinstance(
                body[0].value, ast.Constant) and isinstance(body[0].value.value, str):
            docs |= set(range(body[0].lineno, body[0].end_lineno + 1))
    return sum(1 for number in range(node.lineno, node.end_lineno + 1)
               if number not in docs and lines[number - 1].strip()
               and not lines[number - 1].strip().startswith("#"))


def functions():
    for path in modules():
        lines = path.read_text().splitlines()
        for node in ast.walk(parsed(path)):
            if isinstance(node, (ast.FunctionDef, ast.AsyncFunctionDef)):
                yield str(path.relative_to(PACKAGE)), node, lines


@pytest.mark.skipif(not PACKAGE.is_dir(), reason="the package's sources are not here")
def test_no_module_is_over_600_lines():
    long = {str(path.relative_to(PACKAGE)): n for path in modules()
            if (n := len(path.read_text().splitlines())) > MAX_MODULE_LINES}
    assert set(long) - LONG_MODULES == set()


@pytest.mark.skipif(not PACKAGE.is_dir(), reason="the package's sources are not here")
def test_no_function_is_over_80_lines_of_code():
    long = {f"{where}:{node.name}": n for where, node, lines in functions()
            if (n := code_lines(node, lines)) > MAX_FUNCTION_LINES}
    assert long == {}


@pytest.mark.skipif(not PACKAGE.is_dir(), reason="the package's sources are not here")
def test_no_function_takes_over_10_parameters_but_the_models_entry_points():
    # A model's arguments are declared once, in parameters.py. The functions that take
    # only those (prepare_adult, ...), and the public ones that run a model on them as
    # keywords (by name, or all of them as **arguments), are a caller's one call and not
    # counted; any other function takes a few values.
    import qel
    from qel import parameters

    declared = {a.name for arguments in parameters.MODELS.values() for a in arguments}
    many = {}
    for where, node, _ in functions():
        a = node.args
        names = {p.arg for p in (*a.posonlyargs, *a.args, *a.kwonlyargs)} - {"self", "cls"}
        names |= {p.arg for p in (a.vararg, a.kwarg) if p is not None}
        entry = names <= declared or (node.name in qel.__all__
                                      and (names & declared or a.kwarg is not None))
        if len(names) > MAX_PARAMETERS and not entry:
            many[f"{where}:{node.name}"] = len(names)
    assert set(many) - MANY_PARAMETERS == set()


def imports_of_qel(path):
    """Each module or name of qel that `path` imports, as a dotted path."""
    for node in ast.walk(parsed(path)):
        if isinstance(node, ast.ImportFrom):
            for a in node.names:
                parts = target(path, node, a.name)
                if parts[:1] == ["qel"]:
                    yield f"{path.relative_to(PACKAGE)}:{node.lineno} {'.'.join(parts)}"
        elif isinstance(node, ast.Import):
            yield from (f"{path.relative_to(PACKAGE)}:{node.lineno} {a.name}"
                        for a in node.names if a.name.split(".")[0] == "qel")


@pytest.mark.skipif(not PACKAGE.is_dir(), reason="the package's sources are not here")
def test_command_line_and_web_import_only_public_names():
    # Their own modules (qel.cli.common, qel.web.forms) are theirs to share; anything
    # else of qel they take from its public face (qel serve from qel.web's), so that face
    # is enough for a user too.
    found = []
    for path in modules():
        if not application(path):
            continue
        for where in imports_of_qel(path):
            parts = where.split(" ")[1].split(".")
            own = path.relative_to(PACKAGE).parts[0]
            room = len(parts) > 2 and parts[1] not in APPLICATIONS and parts[1] not in PUBLIC
            # Another application only through its face: qel.web.serve, not qel.web.server.
            other = len(parts) > 3 and parts[1] in APPLICATIONS and parts[1] != own
            if any(private(p) for p in parts[1:]) or room or other:
                found.append(where)
    assert found == []


# The public modules: qel itself, and the modules a user imports from it by name.
PUBLIC = {"checks", "child_plans", "display", "extras", "growth", "notices", "parameters",
          "plans", "series", "tables", "typing", "units"}


def top_level():
    """qel's modules and subpackages, by name, without the compiled ones."""
    return {p.stem for p in PACKAGE.glob("*.py") if p.stem != "__init__"} | {
        p.name for p in PACKAGE.iterdir() if (p / "__init__.py").is_file()}


@pytest.mark.skipif(not PACKAGE.is_dir(), reason="the package's sources are not here")
def test_every_module_is_public_and_documented_or_private():
    # A module without an underscore is a promise to users: it is in the API reference.
    reference = "\n".join(p.read_text() for p in (PACKAGE.parents[1] / "docs" / "reference")
                          .glob("*.md"))
    named = {m for m in top_level() if not m.startswith("_")}
    assert named - PUBLIC - set(APPLICATIONS) == set()
    assert {m for m in PUBLIC if f"qel.{m}" not in reference} == set()


def test_no_module_is_hidden_behind_a_function_of_the_same_name():
    # `import qel._population` would give the package, `qel.population` the function.
    import qel

    assert {name for name in qel.__all__ if name in top_level()} == set()
