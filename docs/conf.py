"""Sphinx configuration of the qel documentation site (built by ``./dev docs``)."""

import sys
from importlib.metadata import version as _version
from pathlib import Path

sys.path.insert(0, str(Path(__file__).parent / "_ext"))

project = "qel"
author = "the qel developers"
copyright = "2026, the qel developers"
release = _version("qel")
version = release

extensions = [
    "qel_cli",
    "myst_parser",
    "numpydoc",
    "sphinx.ext.autodoc",
    "sphinx.ext.autosummary",
    "sphinx.ext.intersphinx",
    "sphinx.ext.mathjax",
    # MathJax from a package, copied into the site, so equations render offline too.
    "sphinx-mathjax-offline",
    "sphinx_gallery.gen_gallery",
    "sphinxarg.ext",
]

source_suffix = {".rst": "restructuredtext", ".md": "markdown"}
# Drafts written beside the site are folded in by hand; they never break the build.
exclude_patterns = ["_build", "incoming", "gallery/README.rst", "**/GALLERY_HEADER.rst",
                    "sg_execution_times.rst"]
templates_path = ["_templates"]

myst_enable_extensions = ["dollarmath", "amsmath", "colon_fence", "deflist"]
myst_heading_anchors = 3

autosummary_generate = True
autodoc_typehints = "none"
autodoc_default_options = {"members": True}
numpydoc_show_class_members = False
numpydoc_class_members_toctree = False
numpydoc_xref_param_type = False

# No network in the build: links to other projects' docs are written out.
intersphinx_mapping: dict[str, tuple[str, str | None]] = {}

sphinx_gallery_conf = {
    "examples_dirs": "gallery",
    "gallery_dirs": "gallery_output",
    "filename_pattern": r"/plot_",
    "within_subsection_order": "FileNameSortKey",
    "download_all_examples": False,
    "remove_config_comments": True,
    "write_computation_times": False,
    "image_scrapers": ("qel_figures", "matplotlib"),
}

html_theme = "pydata_sphinx_theme"
html_title = f"qel {release}"
html_theme_options = {
    "navigation_with_keys": False,
    "show_prev_next": True,
    "footer_start": ["copyright"],
    "footer_end": ["sphinx-version"],
}
html_static_path: list[str] = []
html_show_sourcelink = False

# Option names such as --carb-fraction in help texts must keep their two hyphens.
smartquotes = False
