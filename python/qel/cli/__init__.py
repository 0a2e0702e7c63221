"""The `qel` command line: one module per group of commands, each calling the public
functions of the package: `models` (adult, child), `population`, `plans` (plan,
estimate), `bands` (draws) and `serve` (the web planner)."""

import argparse
import sys
from collections.abc import Sequence
from importlib.metadata import PackageNotFoundError, version

from ..extras import MissingExtra
from ..tables import RunError
from . import models, plans, population, serve
from .common import notes, words


def _version() -> str:
    try:
        return version("qel")
    except PackageNotFoundError:  # run from a source tree that is not installed
        return "unknown"


def parser() -> argparse.ArgumentParser:
    top = argparse.ArgumentParser(
        prog="qel", description="Simulate human body weight for adults and children.",
        epilog="Run `qel COMMAND --help` for each command's options and an example.")
    top.add_argument("--version", action="version", version=f"qel {_version()}")
    sub = top.add_subparsers(dest="command", required=True, metavar="COMMAND")
    fmt = argparse.RawDescriptionHelpFormatter
    for group in (models, population, plans, serve):
        group.add_parsers(sub, fmt)
    return top


def main(argv: Sequence[str] | None = None) -> int:
    p = parser()
    args = p.parse_args(argv)
    commands = {**models.COMMANDS, **population.COMMANDS, **plans.COMMANDS, **serve.COMMANDS}
    try:
        with notes():
            commands[args.command](args)
    except (ValueError, TypeError, MissingExtra) as e:
        if getattr(args, "debug", False):
            raise
        p.exit(2, f"qel {args.command}: error: {words(str(e))}\n")
    except OSError as e:
        # Checked before the run, so only a file that fails while written gets here.
        if getattr(args, "debug", False):
            raise
        where = f"cannot write {e.filename}: " if e.filename else ""
        p.exit(2, f"qel {args.command}: error: {where}{e.strerror or e}\n")
    except RunError as e:
        if getattr(args, "debug", False):
            if e.details:
                print(e.details, file=sys.stderr)
            raise
        p.exit(1, f"qel {args.command}: error: {words(str(e))}\n")
    except KeyboardInterrupt as e:
        p.exit(130, f"qel {args.command}: interrupted{': ' if e.args else ''}"
                    f"{words(str(e.args[0])) if e.args else ''}\n")
    return 0
