#!/usr/bin/env python3
"""Times the packer with its stream cache on the 49-file benchmark payload:
a cold cache, a warm one (the same tree again), and the tree with one file
changed, each beside the cold pack as a ratio, with the target for a change:
at most 0.10 x cold + the changed file's own compression time.

    bench/pack_cache.py [--runs N] [--quality Q] [--jobs N] [--docs]

Needs scripts/build. The payload is made (or reused) as bench/run makes it,
in build/bench/payload; the runs work on a copy in build/bench/pack-cache/.
Every archive of one tree must be the same bytes, with or without the cache.
With --docs the figures replace the section "Packing with the cache" of
docs/benchmarks.md (bench/run keeps that section when it rewrites the rest)."""
import argparse
import datetime
import os
import shutil
import statistics
import subprocess
import sys
import time
from pathlib import Path

from docs_section import DOCS, CACHE_SECTION, write_section

ROOT = Path(__file__).resolve().parents[1]
WORK = ROOT / "build" / "bench"
HERE = WORK / "pack-cache"
PACK = ROOT / "build" / "native" / "corvanta-pack"
TRIVIAL = ROOT / "build" / "windows" / "tests" / "programs" / "trivial.exe"
PAYLOAD = WORK / "payload"
# The same files bench/run changes: the largest library, and a small one.
CHANGES = [("data/lib/x64/renderer.dll", "one large file changed"),
           ("data/config/settings.json", "one small file changed")]


def log(message):
    print(f"bench: {message}", file=sys.stderr, flush=True)


def timed_pack(folder, output, options, launch=None):
    argv = [str(PACK), "pack", str(folder), "-o", str(output), *map(str, options)]
    if launch:
        argv += ["--launch", launch]
    start = time.perf_counter()
    result = subprocess.run(argv, stderr=subprocess.PIPE, text=True)
    wall = time.perf_counter() - start
    if result.returncode != 0:
        raise SystemExit(f"bench: {' '.join(argv)} failed: {result.stderr}")
    return wall


def amount(size):
    return f"{size / 1e6:.1f} MB" if size >= 1e6 else f"{size / 1e3:.1f} kB"


def alter(path, run):
    """A few bytes in the middle changed, differently on each run."""
    with open(path, "r+b") as f:
        size = f.seek(0, os.SEEK_END)
        f.seek(size // 2)
        block = f.read(16)
        f.seek(size // 2)
        f.write(bytes(b ^ (0x5A + run) for b in block))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--runs", type=int, default=3, help="runs of each warm measurement (median)")
    parser.add_argument("--quality", type=int, default=11)
    parser.add_argument("--jobs", type=int, default=os.cpu_count() or 1)
    parser.add_argument("--docs", action="store_true", help="write the figures into docs/benchmarks.md")
    args = parser.parse_args()
    if not PACK.exists() or not TRIVIAL.exists():
        raise SystemExit("bench: build first (scripts/build)")
    log("making the payload (reused when current)")
    subprocess.run([sys.executable, ROOT / "bench" / "make_payload.py", PAYLOAD, "--kind", "app",
                    "--trivial", TRIVIAL], check=True)
    shutil.rmtree(HERE, ignore_errors=True)
    tree, cache = HERE / "tree", HERE / "cache"
    shutil.copytree(PAYLOAD, tree)
    files = [p for p in tree.rglob("*") if p.is_file()]
    total = sum(p.stat().st_size for p in files)
    common = ["--quality", args.quality, "--jobs", args.jobs]
    cached = common + ["--cache", cache]

    log(f"{len(files)} files, {total / 1e6:.1f} MB, quality {args.quality}, {args.jobs} jobs")
    nones, colds = [], []
    for run in range(2):  # alternated, so that a change in the machine's load falls on both
        log(f"no cache, run {run + 1}")
        nones.append(timed_pack(tree, HERE / "none.cvarch", common + ["--no-cache"]))
        shutil.rmtree(cache, ignore_errors=True)
        log(f"cold cache, run {run + 1}")
        colds.append(timed_pack(tree, HERE / "cold.cvarch", cached))
    none, cold = statistics.median(nones), statistics.median(colds)
    log("warm cache, the same tree")
    warm = statistics.median(timed_pack(tree, HERE / "warm.cvarch", cached) for _ in range(args.runs))
    reference = (HERE / "none.cvarch").read_bytes()
    identical = all((HERE / name).read_bytes() == reference for name in ("cold.cvarch", "warm.cvarch"))

    changes = []
    for rel, title in CHANGES:
        path = tree / rel
        # The file's own compression: packed alone beside the trivial program.
        alone = HERE / "alone"
        shutil.rmtree(alone, ignore_errors=True)
        alone.mkdir()
        shutil.copy(path, alone / path.name)
        shutil.copy(TRIVIAL, alone / "trivial.exe")
        log(f"{rel} alone, no cache")
        own = statistics.median(timed_pack(alone, HERE / "alone.cvarch", common + ["--no-cache"],
                                           launch=".\\trivial.exe") for _ in range(args.runs))
        walls = []
        for run in range(args.runs):
            alter(path, run)
            log(f"{title}, run {run + 1}")
            walls.append(timed_pack(tree, HERE / "changed.cvarch", cached))
            if run == 0:
                timed_pack(tree, HERE / "changed-none.cvarch", common + ["--no-cache"])
                identical &= (HERE / "changed.cvarch").read_bytes() == (HERE / "changed-none.cvarch").read_bytes()
        changes.append((title, rel, path.stat().st_size, statistics.median(walls), own))

    load = os.getloadavg()[0]
    rows = [("no cache (`--no-cache`)", none, "", ""),
            ("cold cache (every stream compressed and stored)", cold, "", ""),
            ("warm cache, the same tree", warm, 0.10, "≤ 0.10")]
    for title, rel, size, wall, own in changes:
        target = 0.10 + own / cold
        rows.append((f"warm cache, {title} ({rel}, {amount(size)}; packed alone {own:.2f} s)", wall, target,
                     f"≤ 0.10 + {own / cold:.3f} = {target:.3f}"))
    heading = (f"{len(files)} files, {total / 1e6:.1f} MB, quality {args.quality}, --jobs {args.jobs}; "
               f"1-minute load average {load:.1f} at the end (on {os.cpu_count()} cores)")
    print("\n" + heading)
    for title, wall, target, shown in rows:
        met = "" if target == "" else ("yes" if wall / cold <= target else "NO")
        print(f"{title:<90}{wall:>8.2f} s{wall / cold:>8.3f} {shown:>24} {met}")
    print(f"archives byte-identical with and without the cache: {'yes' if identical else 'NO'}")
    if args.docs:
        write_docs(heading, rows, cold, identical, args.runs)
    if not identical:
        raise SystemExit(1)


def write_docs(heading, rows, cold, identical, runs):
    now = datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC")
    lines = [CACHE_SECTION, "",
             f"Made by `bench/pack_cache.py --docs` on {now}, on the 49-file application: {heading}. "
             f"No cache and cold are medians of 2 alternated runs, cold each time into an emptied cache; the others "
             f"medians of {runs} runs "
             "(a different change each run). Each ratio is against the cold pack of the same run.", "",
             "| pack | wall | × cold | target | met |", "|---|---|---|---|---|"]
    for title, wall, target, shown in rows:
        met = "" if target == "" else ("yes" if wall / cold <= target else "NO")
        lines.append(f"| {title} | {wall:.2f} s | {wall / cold:.3f} | {shown} | {met} |")
    lines.append(f"| archives with and without the cache, each tree | {'identical' if identical else 'DIFFER'} "
                 "|   | byte-identical | " + ("yes" if identical else "NO") + " |")
    lines += ["",
              "A warm pack still reads every file twice (its MD5 is the cache key; then the bytes are compared "
              "with the cached stream decoded), and decodes the written archive once more in the final check: "
              "that, the folder scan and the process start are what remains of the cold time. A changed file "
              "costs its own compression, the same as packed alone. The cache is `$XDG_CACHE_HOME/corvanta` "
              "(else `~/.cache/corvanta`), trimmed to 1 GiB after each pack; deleting it is always safe.", ""]
    write_section(CACHE_SECTION, lines)
    log(f"wrote the section to {DOCS}")

if __name__ == "__main__":
    main()
