"""One population job, run as ``python -m qel.web.job_process DIR`` by the job manager.

DIR holds the uploaded table and options.json; the job writes status.json as it goes
(state, done and total individuals, message), then result.parquet and summary.json.
"""

from __future__ import annotations

import json
import os
import sys
import time
from pathlib import Path
from typing import Any

import numpy as np

# Arguments the server sets itself: where the job runs and writes.
FIXED = ("output", "workers", "client", "scheduler", "progress", "resume", "chunk_size",
         "skip_invalid", "source", "percentiles", "keep")
PERCENTILES = (5, 25, 50, 75, 95)
JOB_NICENESS = 19


class Status:
    def __init__(self, path: Path) -> None:
        self.path = path
        self.state: dict[str, Any] = {"state": "running", "done": 0, "total": None,
                                      "message": ""}
        self.last = 0.0

    def write(self, force: bool = False, **changes: Any) -> None:
        self.state.update(changes)
        now = time.monotonic()
        if not force and now - self.last < 0.05:
            return
        self.last = now
        tmp = self.path.with_name("status.json.tmp")
        tmp.write_text(json.dumps(self.state))
        os.replace(tmp, self.path)


def summary_json(summaries: dict[str, Any], comparison: Any) -> dict[str, Any]:
    from .convert import plain

    out: dict[str, Any] = {"scenarios": {}}
    for name, s in summaries.items():
        series = {}
        for key in s.mean:
            series[key] = {"mean": plain(s.mean[key]), "sd": plain(s.sd(key)),
                           **{f"p{q}": plain(s.percentile(key, q)) for q in PERCENTILES}}
        shares = {c: plain(v) for c, v in s.shares.items()}
        out["time"] = plain(s.time)
        out["model"] = s.model
        out["count"] = s.count
        out["scenarios"][name] = {"series": series, "shares": shares}
    if comparison is not None:
        out["reference"] = comparison.reference
        out["differences"] = {name: {"mean": plain(comparison.mean[name]),
                                     "shares": plain(comparison.shares.get(name, {}))}
                              for name in comparison.scenarios}
    return out


def summary_rows(summaries: dict[str, Any]) -> tuple[list[str], list[list[Any]]]:
    """The statistics of every scenario as one long table: scenario, then each
    `Summary.columns`, with empty cells where a statistic does not apply."""
    tables = {name: s.columns(PERCENTILES) for name, s in summaries.items()}
    names: list[str] = []
    for columns in tables.values():
        names += [k for k in columns if k not in names]
    rows: list[list[Any]] = []
    for scenario, columns in tables.items():
        for j in range(len(columns["day"])):
            values = [columns[k][j] if k in columns else np.nan for k in names[2:]]
            if not all(v != v for v in values):  # a row with no value is left out
                rows.append([scenario, columns["day"][j], columns["statistic"][j],
                             *("" if v != v else v for v in values)])
    return ["scenario", *names], rows


def run_job(directory: Path) -> None:
    import qel

    from .convert import csv_text

    status = Status(directory / "status.json")
    status.write(force=True)
    options = json.loads((directory / "options.json").read_text())
    table = directory / options.pop("table")
    for name in FIXED:
        if name in options:
            raise ValueError(f"the web planner sets {name} itself; leave it out")
    def report(done: int, total: int) -> None:
        status.write(force=done >= total, done=done, total=total)

    output = directory / "result.parquet"
    # The job's summary gives the percentiles of every series.
    out = qel.population(str(table), output=str(output), workers=1, progress=report,
                         percentiles="all", **options)
    summaries = out if isinstance(out, dict) else {"": out}
    comparison = None
    if isinstance(out, dict) and len(out) > 1:
        names = list(out)
        comparison = qel.compare(out, baseline="baseline" if "baseline" in out else names[0])
    summary = summary_json(summaries, comparison)
    (directory / "summary.json").write_text(json.dumps(summary))
    header, rows = summary_rows(summaries)
    (directory / "summary.csv").write_text(csv_text(header, rows))
    count = summary.get("count", 0)
    status.write(force=True, state="done", done=status.state["total"] or count,
                 message=f"{count} individuals simulated")


def main() -> int:
    directory = Path(sys.argv[1])
    # A job is background work: the requests of people at the pages come first.
    os.nice(JOB_NICENESS)
    status = Status(directory / "status.json")
    try:
        run_job(directory)
    except (ValueError, TypeError, FileNotFoundError, RuntimeError) as e:
        # qel's checked messages, in words; the traceback stays in the job's log.
        import traceback

        traceback.print_exc()
        # Names of the job's own files, not where the server keeps them.
        message = str(e).replace(f"{directory}{os.sep}", "")
        status.write(force=True, state="failed", message=message)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
