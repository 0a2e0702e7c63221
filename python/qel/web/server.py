"""The web planner on this machine, under uvicorn."""

from __future__ import annotations

import sys
import threading
import webbrowser

from .. import extras
from .security import is_loopback


def serve(host: str = "127.0.0.1", port: int = 8000, open_browser: bool = False,
          max_upload: int = 200 * 10**6, max_jobs: int = 2) -> None:
    """Serve the planner on `host`:`port` until Ctrl-C; open it in the browser if asked.

    It listens on 127.0.0.1 only unless `host` says otherwise, and warns when it does.
    """
    extras.need_extra("web")
    import uvicorn

    from .app import create_app

    if not 0 <= port <= 65535:
        raise ValueError(f"port must be from 0 to 65535, got {port}")
    if max_jobs < 1:
        raise ValueError(f"max_jobs must be at least 1, got {max_jobs}")
    app = create_app(host=host, port=port, max_upload=max_upload, max_jobs=max_jobs)
    shown = f"[{host}]" if ":" in host else host
    url = f"http://{shown}:{port}/"
    if not is_loopback(host):
        print(f"warning: listening on {host}, not only on this machine: anybody who can "
              "reach it can use the planner and run jobs on it", file=sys.stderr)
    print(f"qel planner on {url} (Ctrl-C to stop)", flush=True)
    if open_browser:
        threading.Timer(1.0, webbrowser.open, [url]).start()
    uvicorn.run(app, host=host, port=port, log_level="warning")
