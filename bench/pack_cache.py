#!/usr/bin/env python3
"""Times the packer with its stream cache on the 49-file benchmark payload:
a cold cache, a warm one (the same tree again), and the tree with one file
changed, each beside the cold pack as a ratio, with the target for a change:
at most 0.10 x cold + the changed file's own compression time.

    bench/pack_cache.py [--runs N] [--quality Q] [--jobs N]

Needs scripts/build. The payload is made (or reused) as bench/run makes it,
in build/bench/payload; the runs work on a copy in build/bench/pack-cache/.
Every archive of one tree must be the same bytes, with or without the cache."""
import argparse
import os
import shutil
import statistics
import subprocess
import sys
import time
from pathlib import Path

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
    log("no cache")
    none = timed_pack(tree, HERE / "none.cvarch", common + ["--no-cache"])
    colds = []
    for run in range(2):
        shutil.rmtree(cache, ignore_errors=True)
        log(f"cold cache, run {run + 1}")
        colds.append(timed_pack(tree, HERE / "cold.cvarch", cached))
    cold = statistics.median(colds)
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
    print(f"\n{len(files)} files, {total / 1e6:.1f} MB, quality {args.quality}, --jobs {args.jobs}, "
          f"load average {load:.1f} at the end")
    print(f"{'pack':<40}{'wall s':>9}{'x cold':>9}{'target':>9}")
    print(f"{'no cache':<40}{none:>9.2f}{none / cold:>9.3f}{'':>9}")
    print(f"{'cold cache (stores every stream)':<40}{cold:>9.2f}{1:>9.3f}{'':>9}")
    print(f"{'warm cache, the same tree':<40}{warm:>9.2f}{warm / cold:>9.3f}{0.10:>9.3f}")
    for title, rel, size, wall, own in changes:
        target = 0.10 + own / cold
        print(f"{'warm cache, ' + title:<40}{wall:>9.2f}{wall / cold:>9.3f}{target:>9.3f}"
              f"   ({rel}, {size / 1e6:.2f} MB, alone {own:.2f} s)")
    print(f"archives byte-identical with and without the cache: {'yes' if identical else 'NO'}")
    if not identical:
        raise SystemExit(1)


if __name__ == "__main__":
    main()
