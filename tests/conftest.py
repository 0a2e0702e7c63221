import os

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
    from qel import _runtime as qel_engine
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
    from qel import _runtime as qel_engine
    engine, expected = qel_engine.extension().__file__, os.environ.get("QEL_SANITIZED_ENGINE", "")
    if not (expected and os.path.samefile(engine, expected)):
        raise pytest.UsageError(f"testing {engine}, not the sanitized engine {expected!r}")
    with open("/proc/self/maps") as f:
        maps = f.read()
    for runtime in ("libasan.so", "libubsan.so"):
        if f"/{runtime}" not in maps:
            raise pytest.UsageError(f"the sanitizer runtime {runtime} is not loaded")
