"""Plain-text tables for the terminal."""

from collections.abc import Sequence


def cell(value: str | float) -> str:
    """A number with as many decimals as a reader of body weights needs."""
    if isinstance(value, str):
        return value
    if value != value:  # NaN
        return "nan"
    return f"{value:.2f}" if abs(value) < 1e5 else f"{value:.4g}"


def table(headers: Sequence[str], rows: Sequence[Sequence[str | float]]) -> str:
    """Columns padded to their widest entry; text left-aligned, numbers right-aligned."""
    text = [[cell(v) for v in row] for row in rows]
    widths = [max([len(h)] + [len(r[i]) for r in text]) for i, h in enumerate(headers)]
    numeric = [bool(text) and all(_is_number(r[i]) for r in text) for i in range(len(headers))]

    def line(items: Sequence[str]) -> str:
        return "  ".join(s.rjust(w) if num else s.ljust(w)
                         for s, w, num in zip(items, widths, numeric)).rstrip()

    return "\n".join([line(headers), line(["-" * w for w in widths])] + [line(r) for r in text])


def _is_number(text: str) -> bool:
    try:
        float(text)
    except ValueError:
        return False
    return True
