import os

import numpy as np
import pytest
from hypothesis import HealthCheck, settings

# "ci" keeps the property tests to a few seconds each, under the sanitizers too; pass
# --hypothesis-profile=thorough for a longer search.
settings.register_profile("ci", max_examples=60, deadline=None, print_blob=True,
                          suppress_health_check=[HealthCheck.too_slow])
settings.register_profile("thorough", max_examples=2000, deadline=None, print_blob=True)
settings.load_profile("ci")


def pytest_report_header():
    import _qel_cpp
    from qel import engine as qel_engine
    return [f"_qel_cpp: {_qel_cpp.__file__}", f"qel._engine: {qel_engine.extension().__file__}"]


def pytest_runtest_setup(item):
    """Skip a test marked `extra(name)` when qel[name]'s packages are not installed."""
    from qel import extras

    for mark in item.iter_markers("extra"):
        for extra in mark.args:
            try:
                for name in extras.MODULES if extra == "all" else [extra]:
                    extras.need_extra(name)
            except extras.MissingExtra as e:
                pytest.skip(str(e))


def _check_installed(env, extras_installed):
    """./dev dist tests the wheel installed in `env`: the package and the module must be
    those, and with no extras, no optional package may be there."""
    import importlib.util

    import _qel_cpp
    import qel
    from qel import extras

    for module in (qel, _qel_cpp):
        if not os.path.realpath(module.__file__).startswith(os.path.realpath(env) + os.sep):
            raise pytest.UsageError(f"testing {module.__file__}, not the one installed in {env}")
    present = [m for m in extras.EXTRA_OF if importlib.util.find_spec(m) is not None]
    if extras_installed == "none" and present:
        raise pytest.UsageError(f"the environment without extras has {', '.join(present)}")


def pytest_configure(config):
    installed = os.environ.get("QEL_INSTALLED_IN")
    if installed:
        _check_installed(installed, os.environ.get("QEL_INSTALLED_EXTRAS", ""))
    # ./dev test sets this for its run under the sanitizers: a run that imported another
    # build of the module, or lacks the sanitizer runtime, would prove nothing.
    expected = os.environ.get("QEL_SANITIZED_MODULE")
    if not expected:
        return
    import _qel_cpp
    if not os.path.samefile(_qel_cpp.__file__, expected):
        raise pytest.UsageError(f"testing {_qel_cpp.__file__}, not the sanitized {expected}")
    from qel import engine as qel_engine
    engine, expected = qel_engine.extension().__file__, os.environ.get("QEL_SANITIZED_ENGINE", "")
    if not (expected and os.path.samefile(engine, expected)):
        raise pytest.UsageError(f"testing {engine}, not the sanitized engine {expected!r}")
    with open("/proc/self/maps") as f:
        maps = f.read()
    for runtime in ("libasan.so", "libubsan.so"):
        if f"/{runtime}" not in maps:
            raise pytest.UsageError(f"the sanitizer runtime {runtime} is not loaded")


@pytest.fixture
def two_by_two():
    """Two individuals, intake at days 0 and 10."""
    return np.array([[2000.0, 2500.0], [2600.0, 2100.0]])


def unaligned(a):
    """A float64 copy of `a` whose elements start one byte past an 8-byte boundary."""
    a = np.asarray(a, dtype=np.float64)
    buf = np.zeros(a.nbytes + 1, dtype=np.uint8)
    out = buf[1:].view(np.float64).reshape(a.shape)
    out[...] = a
    return out


# Memory layouts of the same content, for relayout.
LAYOUTS = ["c", "list", "reversed", "strided", "fortran", "unaligned", "read-only"]


def relayout(a, how):
    """`a` in the layout `how` of LAYOUTS, with the same elements (float64 if unaligned)."""
    if how == "list":
        nested = a.tolist()
        return nested if np.shape(nested) == a.shape else a  # [] cannot be 0 x 2
    if a.ndim == 0 or how == "c":
        return a
    if how == "reversed":
        rev = (slice(None, None, -1),) * a.ndim
        return np.ascontiguousarray(a[rev])[rev]
    if how == "strided":
        wide = np.zeros(tuple(2 * s for s in a.shape), dtype=a.dtype)
        view = wide[(slice(None, None, 2),) * a.ndim]
        view[...] = a
        return view
    if how == "fortran":
        return np.asfortranarray(a)
    if how == "unaligned":
        return unaligned(a)
    a = a.copy()
    a.flags.writeable = False
    return a


def layouts(a):
    """The same 2-D float64 content in the layouts callers produce, each with an id."""
    a = np.asarray(a, dtype=np.float64)
    wide = np.zeros((a.shape[0], 2 * a.shape[1]))
    wide[:, ::2] = a
    return [
        ("list", a.tolist()),
        ("fortran", np.asfortranarray(a)),
        ("transposed", np.ascontiguousarray(a.T).T),
        ("column-slice", wide[:, ::2]),
        ("reversed", np.ascontiguousarray(a[::-1, ::-1])[::-1, ::-1]),
        ("unaligned", unaligned(a)),
    ]


def assert_same_result(a, b):
    """Two result dictionaries with the same keys, in order, and the same values to the bit."""
    assert list(a) == list(b)
    for k in a:
        if isinstance(a[k], np.ndarray):
            np.testing.assert_array_equal(a[k], b[k], err_msg=k)
        else:
            assert a[k] == b[k], k
