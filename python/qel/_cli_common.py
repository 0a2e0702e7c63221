"""Helpers that the command line's commands share: reading numbers and sexes, outputs."""

import argparse
import sys
from collections.abc import Sequence
from typing import Any

from .population.sinks import writable


def numbers(text: Sequence[str | float]) -> float | list[float]:
    return [float(x) for x in text] if len(text) > 1 else float(text[0])


def number_list(name: str, tokens: Sequence[str | float]) -> float | list[float]:
    try:
        return numbers(tokens)
    except ValueError:
        raise ValueError(f"--{name.replace('_', '-')} must be numbers, got "
                         f"{' '.join(map(str, tokens))!r}") from None


def sex(tokens: Sequence[str]) -> str | float | list[str | float]:
    out: list[str | float] = []
    for t in tokens:
        try:
            out.append(float(t))
        except ValueError:
            out.append(t)
    return out if len(out) > 1 else out[0]


def check_outputs(args: argparse.Namespace, *names: str) -> None:
    """Refuse, before any work, output files that cannot be written."""
    for name in names:
        path = getattr(args, name, None)
        if path:
            writable(path)


def write_frames(frame_source: Any, args: argparse.Namespace) -> None:
    """Write `frame_source.to_frame()` to the --csv and --parquet files given."""
    for path in filter(None, (args.csv, args.parquet)):
        frame = frame_source.to_frame()
        if path == args.csv:
            frame.to_csv(path, index=False)
        else:
            frame.to_parquet(path, index=False)
        print(f"wrote {path}", file=sys.stderr)


def execution(args: argparse.Namespace) -> dict[str, Any]:
    """The population run's options of where and how to run and write."""
    if args.workers is not None and args.processes is not None:
        raise ValueError("give one of --workers and --processes")
    return {"output": args.csv or args.parquet or args.zarr, "keep": False,
            "chunk_size": args.chunk_size,
            "workers": args.workers if args.processes is None else args.processes,
            "executor": "threads" if args.processes is None else "processes",
            "scheduler": args.scheduler, "progress": False if args.no_progress else None,
            "resume": args.resume, "skip_invalid": args.skip_invalid, "_cli": True}


def report_rejected(summary: Any) -> None:
    if summary.rejected:
        where = f"; see {summary.rejected_path}" if summary.rejected_path else ""
        print(f"left out {summary.rejected} row{'s' if summary.rejected != 1 else ''} that "
              f"failed their checks{where}", file=sys.stderr)
