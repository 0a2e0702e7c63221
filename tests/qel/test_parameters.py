"""The library, the command line, the population table and the web take each model
argument with the same default and unit: one case per declared argument."""

import inspect
import re

import numpy as np
import pytest

import qel
from qel import parameters
from qel.cli import parser
from qel.cli.common import model_arguments
from qel._population.table import COLUMNS, prepare_population

schemas = pytest.importorskip("qel.web.schemas")

CASES = [(model, a) for model, args in parameters.MODELS.items() for a in args]
IDS = [f"{model}-{a.name}" for model, a in CASES]
REQUEST = {"adult": "AdultRequest", "child": "ChildRequest"}
# One individual of each model, with every required argument.
PEOPLE = {"adult": {"weight": [80.0, 95.0], "height": [1.8, 1.65], "age": [40.0, 50.0],
                    "sex": ["male", "female"]},
          "child": {"age": [8.0, 10.0], "sex": ["male", "female"], "weight": [30.0, 34.0]}}


@pytest.mark.parametrize(("model", "a"), CASES, ids=IDS)
def test_library_default(model, a):
    for function in (getattr(qel, model), getattr(qel._models, f"prepare_{model}")):
        parameter = inspect.signature(function).parameters[a.name]
        want = inspect.Parameter.empty if a.required else a.default
        assert parameter.default == want


@pytest.mark.parametrize(("model", "a"), CASES, ids=IDS)
def test_web_default_and_unit(model, a):
    field = getattr(schemas, REQUEST[model]).model_fields[a.name]
    if a.required:
        assert field.is_required()
    else:
        assert field.default == a.default
    assert a.unit in field.description


@pytest.mark.parametrize(("model", "a"), CASES, ids=IDS)
def test_command_line_default_and_unit(model, a):
    command = "adult" if model == "adult" else "child"
    p = parser()
    required = ["--age", "8", "--sex", "male", "--weight", "30", "--height", "1.3"]
    args = p.parse_args([command, *required])
    given = model_arguments(args, model)
    if a.kind == "run" and a.name in ("days", "dt", "interpolation"):
        # Options with a default of their own: it is the library's.
        assert given[a.name] == a.default
    elif a.option.lstrip("-") not in " ".join(required):
        # Left out, the library's default applies.
        assert a.name not in given
    action = next(x for x in p._subparsers._group_actions[0].choices[command]._actions
                  if a.option in x.option_strings)
    assert a.unit in (action.help or "")
    default = re.search(r"\(default ([^):;]+)\)", action.help or "")
    if default:
        assert default[1] == f"{a.default:g}" if isinstance(a.default, float) else a.default


@pytest.mark.parametrize(("model", "a"), [(m, a) for m, a in CASES
                                          if a.kind != "run" and a.default is not None
                                          and not a.required],
                         ids=lambda x: getattr(x, "name", x))
def test_table_default(model, a):
    """A column left out takes the default: the same run as a column of the default."""
    assert a.name in COLUMNS[model]
    left_out = prepare_population(dict(PEOPLE[model]), model, {"days": 7.0}).run
    column = {**PEOPLE[model], a.name: [a.default, a.default]}
    given = prepare_population(column, model, {"days": 7.0}).run
    one, other = left_out.run(), given.run()
    assert one.keys() == other.keys()
    for name in one.keys():
        np.testing.assert_array_equal(one[name], other[name], err_msg=name)

def test_table_columns_are_the_declared_arguments():
    assert COLUMNS["adult"] == ("weight", "height", "age", "sex", "pal", "carb_fraction",
                                "baseline_carb_fraction", "baseline_intake", "baseline_fat",
                                "intake_change", "sodium_change", "activity_change")
    assert COLUMNS["child"] == ("age", "sex", "weight", "fat_free_mass", "fat_mass", "height",
                                "intake", "intake_change")


@pytest.mark.parametrize("function", [qel.adult, qel.child])
def test_library_documents_each_unit(function):
    """Each parameter's docstring entry states the unit the declaration gives."""
    doc = function.__doc__
    for a in parameters.MODELS[function.__name__]:
        entry = re.search(rf"^    (?:\w+, )*{a.name}(?:, \w+)* : .*\n((?:        .*\n|\n)+)",
                          doc, re.M)
        assert entry, a.name
        assert a.unit in entry[1], a.name


def test_plans_take_their_least_intakes_from_one_constant():
    assert inspect.signature(qel.plan).parameters["min_intake"].default == 1000.0
    assert schemas.PlanRequest.model_fields["min_intake"].default == qel.plans.MIN_INTAKE
    assert inspect.signature(qel.child_plan).parameters["min_intake"].default == 800.0
    assert (schemas.ChildPlanRequest.model_fields["min_intake"].default
            == qel.child_plans.MIN_INTAKE)
