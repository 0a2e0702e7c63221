"""Population jobs: each runs `qel.population` in a process of its own.

A process per job keeps the server answering while a job computes, and cancels cleanly:
the process is ended and its directory removed. A bounded number run at once; the rest
wait in order. Each job has a directory in the manager's private temporary directory,
named by its unguessable id; no file name comes from a request.
"""

from __future__ import annotations

import json
import secrets
import shutil
import subprocess
import sys
import tempfile
import threading
import time
from collections.abc import Mapping
from concurrent.futures import ThreadPoolExecutor
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any

# Jobs waiting beyond the running ones: more are refused, so the disk does not fill up
# with tables nobody will see run.
MAX_WAITING = 20
_POLL = 0.1  # seconds between looks at a running job


@dataclass
class Job:
    id: str
    dir: Path
    state: str = "queued"     # queued, running, done, failed, cancelled
    done: int = 0
    total: int | None = None
    message: str = ""
    finished: float | None = None
    process: subprocess.Popen[bytes] | None = field(default=None, repr=False)

    def status(self) -> dict[str, Any]:
        return {"id": self.id, "state": self.state, "done": self.done, "total": self.total,
                "message": self.message}


class JobManager:
    def __init__(self, max_jobs: int = 2, parent: str | Path | None = None,
                 keep_seconds: float = 86400.0) -> None:
        if max_jobs < 1:
            raise ValueError(f"max_jobs must be at least 1, got {max_jobs}")
        self.root = Path(tempfile.mkdtemp(prefix="qel-serve-", dir=parent))  # mode 0700
        self.keep_seconds = keep_seconds
        self.jobs: dict[str, Job] = {}
        self.lock = threading.Lock()
        self.pool = ThreadPoolExecutor(max_workers=max_jobs, thread_name_prefix="qel-job")
        self.max_jobs = max_jobs
        self.closed = False

    # -- from the requests ---------------------------------------------------------------

    def new_dir(self) -> tuple[str, Path]:
        """An id and a fresh directory for a job about to be submitted."""
        self.expire()
        with self.lock:
            waiting = sum(j.state == "queued" for j in self.jobs.values())
        if waiting >= MAX_WAITING:
            raise OverflowError(f"{waiting} jobs are waiting to run; try again when one "
                                "has finished")
        job_id = secrets.token_urlsafe(16)
        path = self.root / job_id
        path.mkdir()
        return job_id, path

    def submit(self, job_id: str, path: Path, table: str, options: Mapping[str, Any]) -> Job:
        """Queue the job: `table` is the name of the table in `path`."""
        (path / "options.json").write_text(json.dumps({"table": table, **options}))
        job = Job(job_id, path)
        with self.lock:
            self.jobs[job_id] = job
        self.pool.submit(self._run, job)
        return job

    def get(self, job_id: str) -> Job | None:
        self.expire()
        with self.lock:
            return self.jobs.get(job_id)

    def cancel(self, job_id: str) -> bool:
        """End the job if it runs and remove it and its files; False if there is none."""
        with self.lock:
            job = self.jobs.pop(job_id, None)
            if job is None:
                return False
            if job.state in ("queued", "running"):
                job.state = "cancelled"
            process = job.process
        if process is not None and process.poll() is None:
            process.kill()
            process.wait()
        shutil.rmtree(job.dir, ignore_errors=True)
        return True

    def expire(self, now: float | None = None) -> None:
        """Remove the jobs finished more than `keep_seconds` ago."""
        now = time.time() if now is None else now
        with self.lock:
            old = [j.id for j in self.jobs.values()
                   if j.finished is not None and now - j.finished > self.keep_seconds]
        for job_id in old:
            self.cancel(job_id)

    def close(self) -> None:
        """End every job and remove every file."""
        self.closed = True
        for job_id in list(self.jobs):
            self.cancel(job_id)
        self.pool.shutdown(wait=True, cancel_futures=True)
        shutil.rmtree(self.root, ignore_errors=True)

    # -- in the pool ---------------------------------------------------------------------

    def _run(self, job: Job) -> None:
        with self.lock:
            if job.state != "queued" or self.closed:
                return
            job.state = "running"
            # stderr goes to a file: a pipe nobody reads could fill and stall the job.
            with open(job.dir / "log.txt", "wb") as log:
                job.process = subprocess.Popen(
                    [sys.executable, "-m", "qel.web.job_process", str(job.dir)],
                    stdin=subprocess.DEVNULL, stdout=log, stderr=log)
        while job.process.poll() is None:
            time.sleep(_POLL)
            self._read_status(job)
        with self.lock:
            if job.state == "cancelled":
                return
            final = self._read_status(job)
            if final is None or (final == "done") != (job.process.returncode == 0):
                final = "failed"
                job.message = (f"the job's process ended unexpectedly (exit code "
                               f"{job.process.returncode})")
            job.finished = time.time()
            job.state = final

    @staticmethod
    def _read_status(job: Job) -> str | None:
        """Take the progress the job's process reports; returns the state it reports.

        The job is done or failed only once its process has ended, so the state is the
        caller's to set.
        """
        try:
            status = json.loads((job.dir / "status.json").read_text())
        except (OSError, ValueError):
            return None
        if job.state == "cancelled":
            return None
        job.done = int(status.get("done", 0))
        job.total = status.get("total")
        job.message = str(status.get("message", ""))
        return str(status.get("state"))

