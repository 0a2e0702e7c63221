"""``qel-cli-epilog``: the example at the end of a ``qel`` command's ``--help``.

sphinx-argparse would read the epilog as reStructuredText, but it is preformatted
text for a terminal, so it is shown as written.
"""

import argparse

from docutils import nodes
from docutils.parsers.rst import Directive
from sphinx.application import Sphinx

from qel.cli import parser


def _subparser(command: str) -> argparse.ArgumentParser:
    for action in parser()._actions:
        if isinstance(action, argparse._SubParsersAction):
            return action.choices[command]
    raise ValueError(f"qel has no command {command!r}")


class CliEpilog(Directive):
    required_arguments = 1

    def run(self) -> list[nodes.Node]:
        text = _subparser(self.arguments[0]).epilog or ""
        return [nodes.literal_block(text, text, language="none")]


def setup(app: Sphinx) -> dict[str, bool]:
    app.add_directive("qel-cli-epilog", CliEpilog)
    return {"parallel_read_safe": True, "parallel_write_safe": True}
