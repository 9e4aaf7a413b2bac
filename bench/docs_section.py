"""The sections of docs/benchmarks.md that scripts other than bench/run write
after its table: each script replaces its own section (up to the next "## "
heading) or adds it at the end, and bench/run keeps them all when it
rewrites the rest."""
from pathlib import Path

DOCS = Path(__file__).resolve().parents[1] / "docs" / "benchmarks.md"
CACHE_SECTION = "## Packing with the cache"    # bench/pack_cache.py
WINDOW_SECTION = "## Brotli window 24 beside 22"  # bench/window.py
PARTS_SECTION = "## Packing on every core"  # bench/parts.py
REMOTE_SECTION = "## Packing with a remote cache"  # bench/remote_cache.py
# Written by hand from A/B runs of two stubs (bench/run measures one).
READING_SECTION = "## Reading and hashing an existing file"
# Written by hand from runs of bench/parts.py and of single parts.
PARTS_NOTES_SECTION = "## The parts' bound, the encoders beside each other and the part size"


def kept_sections(text):
    """The part of `text` from the first of those sections on, else ""."""
    starts = [text.find(heading) for heading in (CACHE_SECTION, WINDOW_SECTION, PARTS_SECTION, REMOTE_SECTION, READING_SECTION,
                                          PARTS_NOTES_SECTION) if heading in text]
    return text[min(starts):] if starts else ""


def write_section(heading, lines):
    """`lines` start with the heading itself."""
    text = DOCS.read_text() if DOCS.exists() else "# Benchmarks\n"
    start = text.find(heading)
    if start >= 0:
        end = text.find("\n## ", start + len(heading))
        text = text[:start] + text[end + 1:] if end >= 0 else text[:start]
    DOCS.write_text(text.rstrip("\n") + "\n\n" + "\n".join(lines))
