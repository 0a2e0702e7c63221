"""Whatever the arguments, every entry point keeps its contract.

Each example starts from a valid call and replaces any number of its arguments with what a
data pipeline might produce: arrays of any shape, length, dtype and layout, lists, 0-d
arrays, NaN, infinities, extreme and negative values, objects of the wrong type. The call
must return the documented result or raise ValueError, TypeError or MemoryError with a
message that says what was wrong, and must leave the caller's objects as they were.

The values drawn are either outside the domain or small, so a valid call never asks for a
huge run: the spans that are too long for memory have their own tests.
"""
import copy
import gc
import re
import sys

import numpy as np
import pytest
from hypothesis import event, given
from hypothesis import strategies as st
from hypothesis.extra import numpy as hnp

import calls
from arrays import LAYOUTS, relayout

# Extremes whose quotients with one another and with the moderate values below are either
# about 1 or far outside any step counter: no span between a few thousand steps and 2^31.
EXTREME = [np.nan, np.inf, -np.inf, 0.0, -0.0, 5e-324, -5e-324, 2.2250738585072014e-308,
           1.7976931348623157e308, -1.7976931348623157e308]
MODERATE = st.floats(0.25, 50.0)
FLOATS = st.one_of(st.sampled_from(EXTREME), MODERATE, MODERATE.map(lambda x: -x))
METHODS = ["Linear", "Exponential", "Logarithmic", "Stepwise_L", "Stepwise_R"]
DTYPES = [np.float64, np.float32, np.float16, np.int64, np.int32, np.int16, np.uint8, np.bool_]


def cast(dtype):
    def to(x):
        with np.errstate(over="ignore"):  # float32 and float16 overflow to infinity
            return dtype(x)
    return to


def elements(dtype):
    if np.issubdtype(dtype, np.floating):
        return FLOATS.map(cast(dtype))
    if dtype == np.bool_:
        return st.booleans()
    info = np.iinfo(dtype)
    return st.one_of(st.integers(max(info.min, -50), min(info.max, 50)),
                     st.sampled_from([info.min, info.max]))


@st.composite
def arrays(draw, kind, like):
    """An array argument as callers produce them: often of the shape of `like`."""
    ndim = {"vec": 1, "mat": 2}[kind]
    shape = draw(st.one_of(
        st.just(np.shape(like)),
        hnp.array_shapes(min_dims=ndim, max_dims=ndim, min_side=0, max_side=4),
        hnp.array_shapes(min_dims=0, max_dims=3, min_side=0, max_side=4)))
    dtype = draw(st.sampled_from(DTYPES))
    a = draw(hnp.arrays(dtype, shape, elements=elements(dtype)))
    how = draw(st.sampled_from(LAYOUTS + ["broadcast", "scalar"]))
    if how == "broadcast" and a.size:
        return np.broadcast_to(a.flat[0], a.shape)
    if how == "scalar":
        return a.flat[0].item() if a.size else 1.5
    return relayout(a, how)


def scalars(kind):
    if kind == "float":
        return st.one_of(FLOATS, FLOATS.map(cast(np.float32)), st.integers(-50, 50),
                         st.sampled_from([10**400, None, "1.0", [1.0], True]))
    if kind == "bool":
        return st.sampled_from([True, False, np.True_, np.False_, 0, 1, None, "yes", 1.5])
    return st.one_of(st.sampled_from(METHODS + ["linear", "", "Linear\x00", b"Stepwise_R"]),
                     st.text(max_size=12), st.binary(max_size=12),
                     st.sampled_from([None, 3, ["Linear"]]))


@st.composite
def arguments(draw, name):
    """A valid call of `name` with a few of its arguments, or all, replaced."""
    args = calls.valid(name, n=draw(st.integers(0, 3)), steps=draw(st.integers(0, 4)))
    params = calls.SIGNATURES[name]
    count = draw(st.sampled_from([0, 1, 1, 2, 3, len(params)]))
    for i in draw(st.permutations(range(len(params))))[:count]:
        param, kind = params[i]
        if kind in ("vec", "mat"):
            args[param] = draw(arrays(kind, args[param]))
        else:
            args[param] = draw(scalars(kind))
    return args


def owner(a):
    """The array that owns the memory `a` views."""
    while isinstance(a.base, np.ndarray):
        a = a.base
    return a


def snapshot(value):
    if isinstance(value, np.ndarray):
        return owner(value).tobytes()
    return repr(copy.deepcopy(value))


def assert_names_the_problem(name, args, error):
    message = str(error)
    params = [p for p, _ in calls.SIGNATURES[name]]
    if isinstance(error, TypeError):
        assert message.startswith(f"{name}(): incompatible function arguments."), message
        return
    if isinstance(error, MemoryError):
        assert re.fullmatch(r"a result of shape \(\d+, \d+\) \(.+\) needs \d+ bytes, more than "
                            r"the \d+ bytes of memory of this machine", message), message
    assert type(error) in (ValueError, MemoryError), repr(error)
    if re.fullmatch(r"array has incorrect number of dimensions: \d+; expected [12]", message):
        return
    if message == "cannot create std::vector larger than max_size()":
        return
    prefix = "unknown/unsupported interpolation: "
    if name == "energy_builder" and message.startswith(prefix):
        method = args["method"]
        if isinstance(method, bytes):
            method = method.decode("utf-8", "backslashreplace")
        assert message == prefix + method.split("\x00")[0]  # Python's text ends at a NUL
        return
    assert any(re.search(rf"(?<![\w.]){re.escape(p)}\b", message) for p in params), message


def owned_references(args):
    """Reference counts of the arrays and lists the example made, which nothing else holds."""
    return {k: sys.getrefcount(v) for k, v in args.items() if isinstance(v, (np.ndarray, list))}


@pytest.mark.parametrize("name", calls.FUNCTIONS)
@given(data=st.data())
def test_any_arguments_give_the_result_or_a_clear_error(name, data):
    args = data.draw(arguments(name), label="args")
    before = {k: snapshot(v) for k, v in args.items()}
    gc.disable()  # a collection during the call would move counts of what it frees
    try:
        refs = owned_references(args)
        try:
            result = calls.call(name, args)
        except (ValueError, TypeError, MemoryError) as e:
            event(type(e).__name__)
            assert_names_the_problem(name, args, e)
        else:
            event("returned")
            calls.check_result(name, args, result)
        assert owned_references(args) == refs
    finally:
        gc.enable()
    assert {k: snapshot(v) for k, v in args.items()} == before
