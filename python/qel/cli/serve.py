"""The `qel serve` command: the web planner on this machine."""

import argparse
from typing import Any, Callable

from ..web import parse_size, serve

EXAMPLE = """\
example: the planner on http://127.0.0.1:8000, opened in the browser
  qel serve --open

It listens on 127.0.0.1 only, unless --host says otherwise. Pages: the plan (start page),
estimate, child and population; the JSON API is documented at /docs.
"""


def _size(text: str) -> int:
    try:
        return parse_size(text)
    except ValueError as e:
        raise argparse.ArgumentTypeError(str(e).removeprefix("max_upload must be ")) from None


def add_parsers(sub: Any, formatter: type[argparse.HelpFormatter]) -> None:
    """Add the `serve` command to the subcommands `sub`."""
    p = sub.add_parser("serve", help="start the web planner", epilog=EXAMPLE,
                       formatter_class=formatter)
    p.add_argument("--port", type=int, default=8000, help="port (default 8000)")
    p.add_argument("--host", default="127.0.0.1",
                   help="address to listen on (default 127.0.0.1, this machine only)")
    p.add_argument("--open", action="store_true", help="open the planner in the browser")
    p.add_argument("--max-upload", type=_size, default="200MB", metavar="SIZE",
                   help="largest population table to accept, such as 200MB (default) or 2MB")
    p.add_argument("--max-jobs", type=int, default=2,
                   help="population jobs that run at once; the others wait (default 2)")


def run_serve(args: argparse.Namespace) -> None:
    serve(host=args.host, port=args.port, open_browser=args.open,
          max_upload=args.max_upload, max_jobs=args.max_jobs)


COMMANDS: dict[str, Callable[[argparse.Namespace], None]] = {"serve": run_serve}
