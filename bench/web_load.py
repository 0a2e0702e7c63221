"""Load on the web planner over the loopback interface: plans while population jobs run.

Starts `qel serve` on a free port of 127.0.0.1 (or uses --url), submits --jobs population
jobs at once, then sends --requests plan requests from --clients concurrent clients, and
prints the p50 and p95 time of a plan request, the errors, and how long the jobs took.
Every request and job has a time limit, so a run ends whatever happens.

    .venv/bin/python bench/web_load.py                     # 200 plans, 20 clients, 3 jobs
    .venv/bin/python bench/web_load.py --requests 20 --clients 4 --jobs 1 --people 50
"""

from __future__ import annotations

import argparse
import http.client
import json
import socket
import statistics
import subprocess
import sys
import threading
import time
import uuid
from concurrent.futures import ThreadPoolExecutor
from typing import Any

import numpy as np

TIMEOUT = 120.0  # seconds, for any one request


def _free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port: int = s.getsockname()[1]
        return port


def request(port: int, method: str, path: str, body: bytes | None = None,
            headers: dict[str, str] | None = None) -> tuple[int, bytes]:
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=TIMEOUT)
    try:
        conn.request(method, path, body=body, headers=headers or {})
        r = conn.getresponse()
        return r.status, r.read()
    finally:
        conn.close()


def table(people: int) -> bytes:
    rng = np.random.default_rng(0)
    lines = ["id,weight,height,age,sex"]
    for i in range(people):
        lines.append(f"p{i},{rng.uniform(55, 120):.1f},{rng.uniform(1.5, 1.95):.2f},"
                     f"{rng.integers(20, 75)},{rng.choice(['male', 'female'])}")
    return ("\n".join(lines) + "\n").encode()


def submit_job(port: int, data: bytes, days: int) -> str:
    boundary = uuid.uuid4().hex
    options = json.dumps({"days": days, "intake_change": -100, "keep_days": 30})
    body = (f"--{boundary}\r\nContent-Disposition: form-data; name=\"options\"\r\n\r\n"
            f"{options}\r\n--{boundary}\r\nContent-Disposition: form-data; name=\"file\"; "
            f"filename=\"people.csv\"\r\nContent-Type: text/csv\r\n\r\n").encode() + data + (
            f"\r\n--{boundary}--\r\n").encode()
    status, answer = request(port, "POST", "/api/jobs", body,
                             {"Content-Type": f"multipart/form-data; boundary={boundary}"})
    if status != 201:
        raise RuntimeError(f"job refused: {status} {answer[:200]!r}")
    job_id: str = json.loads(answer)["id"]
    return job_id


def wait_job(port: int, job_id: str, limit: float) -> tuple[str, float]:
    start = time.monotonic()
    while time.monotonic() - start < limit:
        status, answer = request(port, "GET", f"/api/jobs/{job_id}")
        state = json.loads(answer)["state"] if status == 200 else f"HTTP {status}"
        if state not in ("queued", "running"):
            return state, time.monotonic() - start
        time.sleep(0.2)
    return "timed out", time.monotonic() - start


def plan(port: int, k: int) -> tuple[float, str | None]:
    body = json.dumps({"weight": 80 + k % 40, "height": 1.7, "age": 30 + k % 40,
                       "sex": "female" if k % 2 else "male", "goal_weight": 75 + k % 30,
                       "goal_day": 90 + k % 200}).encode()
    start = time.perf_counter()
    try:
        status, answer = request(port, "POST", "/api/plan", body,
                                 {"Content-Type": "application/json"})
    except OSError as e:
        return time.perf_counter() - start, f"{type(e).__name__}: {e}"
    elapsed = time.perf_counter() - start
    return elapsed, None if status == 200 else f"HTTP {status}: {answer[:200]!r}"


def run(requests: int, clients: int, jobs: int, people: int, days: int,
        port: int | None = None) -> dict[str, Any]:
    own = None
    if port is None:
        port = _free_port()
        own = subprocess.Popen([sys.executable, "-m", "qel", "serve", "--port", str(port),
                                "--max-jobs", str(max(jobs, 1))],
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        deadline = time.monotonic() + 60
        while True:
            try:
                request(port, "GET", "/population")
                break
            except OSError:
                if time.monotonic() > deadline or (own is not None and own.poll() is not None):
                    raise RuntimeError("the server did not start") from None
                time.sleep(0.2)
        data = table(people)
        ids = [submit_job(port, data, days) for _ in range(jobs)]
        results: dict[str, tuple[str, float]] = {}
        waiters = [threading.Thread(target=lambda i=i: results.__setitem__(
            i, wait_job(port, i, 600.0))) for i in ids]
        for w in waiters:
            w.start()
        with ThreadPoolExecutor(clients) as pool:
            answers = list(pool.map(lambda k: plan(port, k), range(requests)))
        for w in waiters:
            w.join()
    finally:
        if own is not None:
            own.terminate()
            own.wait(timeout=30)
    times = sorted(t for t, _ in answers)
    errors = [e for _, e in answers if e] + [f"job {i}: {s}" for i, (s, _) in results.items()
                                              if s != "done"]
    return {"requests": requests, "clients": clients, "jobs": jobs, "people": people,
            "days": days, "p50_ms": 1000 * statistics.median(times),
            "p95_ms": 1000 * times[min(len(times) - 1, int(0.95 * len(times)))],
            "max_ms": 1000 * times[-1], "errors": errors,
            "job_seconds": [round(t, 1) for _, t in results.values()]}


def main() -> int:
    p = argparse.ArgumentParser(description=__doc__,
                                formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--requests", type=int, default=200)
    p.add_argument("--clients", type=int, default=20)
    p.add_argument("--jobs", type=int, default=3)
    p.add_argument("--people", type=int, default=2000, help="individuals per job")
    p.add_argument("--days", type=int, default=365, help="days each job simulates")
    p.add_argument("--port", type=int, help="use a server already on this port")
    a = p.parse_args()
    out = run(a.requests, a.clients, a.jobs, a.people, a.days, a.port)
    print(f"{out['requests']} plan requests from {out['clients']} clients while "
          f"{out['jobs']} population jobs of {out['people']} adults x {out['days']} days ran")
    print(f"plan request: p50 {out['p50_ms']:.0f} ms, p95 {out['p95_ms']:.0f} ms, "
          f"max {out['max_ms']:.0f} ms")
    print(f"jobs took {out['job_seconds']} s; errors: {len(out['errors'])}")
    for e in out["errors"][:10]:
        print("  " + e)
    return 1 if out["errors"] else 0


if __name__ == "__main__":
    sys.exit(main())
