"""One section of docs/benchmarks.md, written by the script that measures it:
the section of that heading is replaced (up to the next "## " heading) or,
when missing, added at the end."""
from pathlib import Path

DOCS = Path(__file__).resolve().parents[1] / "docs" / "benchmarks.md"


def write_section(heading, lines):
    """`lines` start with the heading itself."""
    text = DOCS.read_text() if DOCS.exists() else "# Benchmarks\n"
    start = text.find(heading)
    if start >= 0:
        end = text.find("\n## ", start + len(heading))
        text = text[:start] + text[end + 1:] if end >= 0 else text[:start]
    DOCS.write_text(text.rstrip("\n") + "\n\n" + "\n".join(lines))
