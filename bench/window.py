#!/usr/bin/env python3
"""Brotli window 24 beside the default 22, on the benchmark's one 250 MB
file: the archive's length and the pack's wall time and peak memory, then a
launcher of each archive under Wine, its first-run work (launcher − floor)
and first-run own peak memory. Users choose with `--window`.

    bench/window.py [--runs N] [--docs]

Run after bench/run: it reuses that run's payload, prefix, floor program
and helpers. The two packs run at the same time, one core each (one file is
one stream, compressed by one thread), on a machine with cores to spare.
With --docs the figures replace the section "Brotli window 24 beside 22" of
docs/benchmarks.md (bench/run keeps that section when it rewrites the rest)."""
import argparse
import datetime
import importlib.machinery
import importlib.util
import os
import subprocess
import sys
import time
from pathlib import Path

from docs_section import DOCS, WINDOW_SECTION, write_section

ROOT = Path(__file__).resolve().parents[1]
# bench/run's own definitions: the prefix, timing, the floor, the payloads.
_loader = importlib.machinery.SourceFileLoader("bench_run", str(ROOT / "bench" / "run"))
_spec = importlib.util.spec_from_loader("bench_run", _loader)
bench = importlib.util.module_from_spec(_spec)
_loader.exec_module(bench)

HERE = bench.WORK / "window"
PAYLOAD = bench.WORK / "payload-large"
WINDOWS = (22, 24)


def pack_both():
    """Both windows at once: {window: (archive path, wall s, peak bytes)}."""
    HERE.mkdir(parents=True, exist_ok=True)
    started = {}
    for window in WINDOWS:
        archive = HERE / f"large-w{window}.cvarch"
        argv = [str(bench.PACK), "pack", str(PAYLOAD), "-o", str(archive), "--window", str(window),
                "--jobs", "1", "--no-cache"]
        started[window] = (archive, time.perf_counter(), subprocess.Popen(argv, stdout=subprocess.DEVNULL))
    packed = {}
    waiting = {process.pid: window for window, (_, _, process) in started.items()}
    while waiting:
        # Whichever ends first; wait4 gives that child's own peak.
        pid, status, usage = os.wait4(-1, 0)
        window = waiting.pop(pid)
        archive, start, _ = started[window]
        wall = time.perf_counter() - start
        if os.waitstatus_to_exitcode(status) != 0:
            raise SystemExit(f"bench: packing at window {window} failed")
        packed[window] = (archive, wall, usage.ru_maxrss * bench.KIB)
    return packed


def first_runs(launchers, archives, runs):
    """{window: (median work s, median own peak bytes)} of first runs,
    launchers and the floor alternated."""
    with bench.Wine() as wine:
        wine.use_child(PAYLOAD / "corvanta.exe")
        trivial_peak = wine.start(bench.TRIVIAL).peak
        for exe in launchers.values():
            bench.wipe(wine.install_dir)
            wine.start(exe)  # warm-up
        walls = {window: [] for window in launchers}
        peaks = {window: [] for window in launchers}
        floors = []
        for _ in range(runs):
            for window, exe in launchers.items():
                bench.wipe(wine.install_dir)
                result = wine.start(exe)
                if result.code != 0:
                    raise SystemExit(f"bench: the window {window} launcher exited with {result.code}")
                walls[window].append(result.wall)
                peaks[window].append(result.peak)
            floors.append(wine.start(bench.FLOOR, bench.CHILD).wall)
        floor = bench.median(floors)
        # Own peak as bench/run counts it: less the archive (read-only data
        # read once) and the trivial program's peak.
        return {window: (bench.median(walls[window]) - floor,
                         bench.median(peaks[window]) - archives[window].stat().st_size - trivial_peak)
                for window in launchers}


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--runs", type=int, default=5, help="alternated first runs per launcher (median)")
    parser.add_argument("--docs", action="store_true", help="write the figures into docs/benchmarks.md")
    args = parser.parse_args()
    if not (PAYLOAD / "corvanta.exe").exists() or not (bench.PREFIX / "system.reg").exists():
        raise SystemExit("bench: run bench/run first: it makes the payload and the prefix")
    bench.log("packing the 250 MB file at window 22 and at window 24 (several minutes)")
    packed = pack_both()
    launchers = {}
    for window, (archive, _, _) in packed.items():
        launchers[window] = HERE / f"large-w{window}.exe"
        bench.make_launcher(archive, launchers[window])
    bench.log("first runs of both launchers")
    runs = first_runs(launchers, {window: packed[window][0] for window in packed}, args.runs)

    base_size = packed[22][0].stat().st_size
    rows = []
    for window in WINDOWS:
        archive, wall, peak = packed[window]
        work, own = runs[window]
        rows.append((window, archive.stat().st_size, wall, peak, work, own))
    print(f"{'window':>6}  {'archive':>12}  {'× w22':>6}  {'pack':>8}  {'pack peak':>10}  "
          f"{'first run':>10}  {'own peak':>9}")
    for window, size, wall, peak, work, own in rows:
        print(f"{window:>6}  {size:>12,}  {size / base_size:>6.3f}  {wall:>7.1f}s  {peak / bench.MIB:>7.1f} MiB  "
              f"{work * 1000:>7.1f} ms  {own / bench.MIB:>5.1f} MiB")
    if args.docs:
        write_docs(rows, base_size, args.runs)


def write_docs(rows, base_size, runs):
    now = datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC")
    load = bench.load_average()
    lines = [WINDOW_SECTION, "",
             f"Made by `bench/window.py --docs` on {now}, on the one 250 MB file (quality 11); 1-minute load "
             f"average {load:.1f} at the end (on {bench.CORES} cores). Both packs ran at the same time, one core "
             f"each; the first runs are medians of {runs} alternated runs of both launchers, beside the floor "
             "program as in the table above.", "",
             "| window | archive | × window 22 | pack wall | pack peak | first run: launcher − floor | "
             "first-run own peak |", "|---|---|---|---|---|---|---|"]
    for window, size, wall, peak, work, own in rows:
        lines.append(f"| {window}{' (default)' if window == 22 else ''} | {size / 1e6:.1f} MB | "
                     f"{size / base_size:.3f} | {wall:.0f} s | {peak / bench.MIB:.0f} MiB | {work * 1000:.0f} ms | "
                     f"{own / bench.MIB:.1f} MiB |")
    lines += ["",
              "A larger window finds repeats further back: the archive is smaller when the content repeats "
              "itself across megabytes, as application bundles often do. The price is memory on both sides: "
              "the launcher's decoder holds a window-sized ring buffer (16 MiB at 24, 4 MiB at 22) while it "
              "decodes an entry larger than the window, and the packer's encoder needs more. Only streams "
              "larger than 4 MiB can gain. `corvanta-pack pack --window 24` (or `make launcher ... WINDOW=24`) "
              "chooses it; every launcher decodes any window.", ""]
    write_section(WINDOW_SECTION, lines)
    bench.log(f"wrote the section to {DOCS}")


if __name__ == "__main__":
    main()
