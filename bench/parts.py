#!/usr/bin/env python3
"""Packing on every core with files cut into parts (--part-size): on the
49-file application and on the one 250 MB file, the cold pack's wall time
with all cores against max(the --jobs 1 pack's CPU time / cores, the
slowest single part's time), the archive's length against --part-size 0
(one encoder per file), and the packer's peak memory for --jobs 1, 4 and
all cores.

    bench/parts.py [--runs N] [--only app|large] [--docs]

Every pack is cold (--no-cache), at the defaults (quality 11, window 22).
The slowest part's time is that of the long items of the queue (whole
files and parts), each packed alone, its bytes as one file: the same work
as the part's own encoder. With --docs the figures replace the section
"Packing on every core" of docs/benchmarks.md."""
import argparse
import datetime
import os
import shutil
import statistics
import subprocess
import sys
import time
from pathlib import Path

from docs_section import PARTS_SECTION, write_section

ROOT = Path(__file__).resolve().parents[1]
WORK = ROOT / "build" / "bench"
HERE = WORK / "parts"
PACK = ROOT / "build" / "native" / "corvanta-pack"
TRIVIAL = ROOT / "build" / "windows" / "tests" / "programs" / "trivial.exe"
CORES = os.cpu_count() or 1
MIB = 1 << 20
DEFAULT_PART = 16 * MIB  # PackSettings' DEFAULT_PART_SIZE
PAYLOADS = {"app": ("49-file application", WORK / "payload", "app"),
            "large": ("one 250 MB file", WORK / "payload-large", "large")}
TIME_TARGET, LENGTH_TARGET, MEMORY_TARGET = 1.25, 1.01, 2 << 30


def log(message):
    print(f"bench: {message}", file=sys.stderr, flush=True)


def pack(folder, output, *options):
    """(wall seconds, CPU seconds, peak resident bytes, archive length)."""
    argv = [str(PACK), "pack", str(folder), "-o", str(output), "--no-cache", *map(str, options)]
    start = time.perf_counter()
    process = subprocess.Popen(argv, stderr=subprocess.PIPE)
    _, status, usage = os.wait4(process.pid, 0)
    wall = time.perf_counter() - start
    error = process.stderr.read().decode()
    process.stderr.close()
    if os.waitstatus_to_exitcode(status) != 0:
        raise SystemExit(f"bench: {' '.join(argv)} failed: {error}")
    return wall, usage.ru_utime + usage.ru_stime, usage.ru_maxrss * 1024, Path(output).stat().st_size


def queue_items(folder, part_size):
    """(length, file, offset) of every item of the packer's queue, longest first."""
    items = []
    for path in sorted(p for p in folder.rglob("*") if p.is_file()):
        size = path.stat().st_size
        if size <= part_size:
            items.append((size, path, 0))
        else:
            items += [(min(part_size, size - at), path, at) for at in range(0, size, part_size)]
    return sorted(items, key=lambda item: -item[0])


def slowest_item(folder, part_size):
    """The longest time of the long items, each packed alone: the three
    longest, and every item at least half as long as the longest. Parts of
    one length still differ in content, and so in time: the slowest part of
    the 250 MB file is any of its 15."""
    items = queue_items(folder, part_size)  # longest first
    long_count = sum(1 for length, _, _ in items if 2 * length >= items[0][0])
    times = []
    for length, path, offset in items[:max(3, long_count)]:
        alone = HERE / "alone"
        shutil.rmtree(alone, ignore_errors=True)
        alone.mkdir(parents=True)
        shutil.copy(TRIVIAL, alone / "corvanta.exe")
        with open(path, "rb") as f:
            f.seek(offset)
            (alone / "item.bin").write_bytes(f.read(length))
        # Two jobs: the tiny executable beside the item costs no wall time.
        times.append(pack(alone, HERE / "alone.bin", "--jobs", 2, "--part-size", 0)[0])
        log(f"  alone: {length / MIB:.1f} MiB of {path.name} at {offset}: {times[-1]:.1f} s")
    return max(times)


def measure(key, runs):
    title, folder, kind = PAYLOADS[key]
    subprocess.run([sys.executable, ROOT / "bench" / "make_payload.py", folder, "--kind", kind, "--trivial",
                    TRIVIAL], check=True)
    out = HERE / f"{key}.bin"
    log(f"{title}: {runs} cold packs on all {CORES} cores")
    cold = [pack(folder, out) for _ in range(runs)]
    log(f"{title}: --jobs 1, --jobs 4, --part-size 0")
    one = pack(folder, out, "--jobs", 1)
    four = pack(folder, out, "--jobs", 4)
    whole = pack(folder, out, "--part-size", 0)
    slowest = slowest_item(folder, DEFAULT_PART)
    wall = statistics.median(r[0] for r in cold)
    bound = max(one[1] / CORES, slowest)
    return {"title": title, "wall": wall, "cpu1": one[1], "slowest": slowest, "bound": bound,
            "time_ratio": wall / bound, "length": cold[0][3], "whole_length": whole[3],
            "whole_wall": whole[0], "length_ratio": cold[0][3] / whole[3],
            "rss": {1: one[2], 4: four[2], CORES: max(r[2] for r in cold)}, "runs": runs}


def verdict(value, target):
    return "met" if value <= target else "MISSED"


def report(results):
    lines = [PARTS_SECTION, "",
             f"`bench/parts.py` ({datetime.date.today()}, {CORES} cores, quality 11, window 22, cold packs, "
             f"default part size {DEFAULT_PART // MIB} MiB; wall time the median of the cold packs, the rest "
             "one run each). A file longer than the part size is compressed as parts, each by an encoder of its "
             "own on its own thread, joined into the file's one stream.", "",
             "| | " + " | ".join(r["title"] for r in results) + " |",
             "|---|" + "---:|" * len(results)]

    def row(name, cell):
        lines.append(f"| {name} | " + " | ".join(cell(r) for r in results) + " |")

    row("cold pack, all cores", lambda r: f"{r['wall']:.1f} s")
    row("  `--jobs 1` CPU time ÷ cores", lambda r: f"{r['cpu1']:.0f} s ÷ {CORES} = {r['cpu1'] / CORES:.1f} s")
    row("  slowest single part alone", lambda r: f"{r['slowest']:.1f} s")
    row(f"  wall ÷ max of those (target ≤ {TIME_TARGET})",
        lambda r: f"**{r['time_ratio']:.2f}** ({verdict(r['time_ratio'], TIME_TARGET)})")
    row("cold pack, `--part-size 0`", lambda r: f"{r['whole_wall']:.1f} s")
    row("archive length", lambda r: f"{r['length']:,} B")
    row(f"  ÷ `--part-size 0` (target ≤ {LENGTH_TARGET})",
        lambda r: f"**{r['length_ratio']:.4f}** ({verdict(r['length_ratio'], LENGTH_TARGET)})")
    for jobs in (1, 4, CORES):
        row(f"packer peak memory, `--jobs {jobs}`", lambda r, j=jobs: f"{r['rss'][j] / MIB:.0f} MiB")
    lines.append("")
    return lines


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--only", choices=sorted(PAYLOADS))
    parser.add_argument("--docs", action="store_true")
    args = parser.parse_args()
    HERE.mkdir(parents=True, exist_ok=True)
    keys = [args.only] if args.only else list(PAYLOADS)
    results = [measure(key, args.runs) for key in keys]
    lines = report(results)
    print("\n".join(lines))
    if args.docs:
        write_section(PARTS_SECTION, lines)


if __name__ == "__main__":
    main()
