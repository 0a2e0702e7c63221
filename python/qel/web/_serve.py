"""The `qel serve` command: the web planner on this machine, under uvicorn."""

from __future__ import annotations

import argparse
import sys
import threading
import webbrowser
from typing import Any

from .security import is_loopback, parse_size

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


def add_parser(sub: Any, formatter: type[argparse.HelpFormatter]) -> None:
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


def run(args: argparse.Namespace) -> None:
    try:
        import uvicorn

        from .app import create_app
    except ImportError as e:
        raise ValueError(f"qel serve needs the web extra (pip install 'qel[web]'): {e}") from None
    if not 0 <= args.port <= 65535:
        raise ValueError(f"port must be from 0 to 65535, got {args.port}")
    if args.max_jobs < 1:
        raise ValueError(f"max_jobs must be at least 1, got {args.max_jobs}")
    app = create_app(host=args.host, port=args.port, max_upload=args.max_upload,
                     max_jobs=args.max_jobs)
    shown = f"[{args.host}]" if ":" in args.host else args.host
    url = f"http://{shown}:{args.port}/"
    if not is_loopback(args.host):
        print(f"warning: listening on {args.host}, not only on this machine: anybody who can "
              "reach it can use the planner and run jobs on it", file=sys.stderr)
    print(f"qel planner on {url} (Ctrl-C to stop)", flush=True)
    if args.open:
        threading.Timer(1.0, webbrowser.open, [url]).start()
    uvicorn.run(app, host=args.host, port=args.port, log_level="warning")
