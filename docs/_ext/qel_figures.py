"""A sphinx-gallery image scraper for qel's figures.

qel's ``plot`` methods build ``matplotlib.figure.Figure`` objects without pyplot, so
that a library call never opens a window; the matplotlib scraper only sees figures that
pyplot knows. This one saves every such figure a code block left in the example's
variables, once.
"""

import weakref
from typing import Any

from matplotlib._pylab_helpers import Gcf
from matplotlib.figure import Figure
from sphinx_gallery.scrapers import figure_rst

_saved: "weakref.WeakSet[Figure]" = weakref.WeakSet()


def scraper(block: Any, block_vars: dict[str, Any], gallery_conf: dict[str, Any]) -> str:
    # Figures pyplot manages are the matplotlib scraper's, which runs after this one.
    pyplot_figures = {m.canvas.figure for m in Gcf.get_all_fig_managers()}
    _saved.update(pyplot_figures)
    paths = []
    for value in list(block_vars["example_globals"].values()):
        if isinstance(value, Figure) and value not in _saved:
            path = next(block_vars["image_path_iterator"])
            value.savefig(path, dpi=100)
            _saved.add(value)
            paths.append(path)
    return figure_rst(paths, gallery_conf["src_dir"])


def _get_sg_image_scraper() -> Any:
    """sphinx-gallery finds the scraper by the module's name through this."""
    return scraper
