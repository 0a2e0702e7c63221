"""Progress of a long run: a bar on the terminal, or calls of a function (done, total)."""

import importlib
from typing import Any


class Progress:
    """Counts what a run has done and shows it.

    `show` is True or False for a bar (tqdm's) or none, None for a bar when the run has
    more than one chunk, or a function ``show(done, total)`` called after each update. The
    function may raise to stop the run, as Ctrl-C does; for example a web server
    cancelling a background run.
    """

    def __init__(self, show: Any, total: int, n_chunks: int, what: str,
                 unit: str = " people") -> None:
        self.total, self.done = total, 0
        self.call = show if callable(show) else None
        self.bar: Any = None
        # No bar at all when none is shown: even a disabled tqdm starts its monitor thread.
        if self.call is None and (n_chunks > 1 if show is None else show):
            tqdm: Any = importlib.import_module("tqdm").tqdm
            self.bar = tqdm(total=total, unit=unit, desc=what)

    def update(self, count: int) -> None:
        self.done += count
        if self.bar is not None:
            self.bar.update(count)
        elif self.call is not None:
            self.call(self.done, self.total)

    def __enter__(self) -> "Progress":
        return self

    def __exit__(self, *exc: Any) -> None:
        if self.bar is not None:
            self.bar.close()
