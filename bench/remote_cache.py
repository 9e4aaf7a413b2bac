#!/usr/bin/env python3
"""Times the packer with a remote cache (nginx with WebDAV PUT, started here
on 127.0.0.1 on a free port) for the 49-file application, the 2,000 small
files and the 250 MB file:

  cold          empty local cache, empty store: every stream compressed,
                stored in both
  warm store    empty local cache, the store warm: every stream fetched,
                decoded and compared, kept locally
  warm local    the local cache warm (the store is not asked)
  dead store    empty local cache, a store that accepts connections and
                never answers (a time limit of LIMIT s): one time limit,
                then a cold pack

beside the loopback rate of the same nginx, measured in the same run (GET of
a 256 MiB file with curl). Targets: warm store <= 1.5 x warm local + the
compressed bytes at the loopback rate, and <= 0.10 x cold; dead store <=
cold + one time limit.

    bench/remote_cache.py [--runs N] [--kinds app,small,large] [--docs]

Needs scripts/build; payloads as bench/run makes them, in build/bench/.
Every archive of one tree must be the same bytes."""
import argparse
import datetime
import os
import shutil
import statistics
import subprocess
import sys
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT))
from tests.e2e.stores import FaultProxy, Nginx  # noqa: E402
from docs_section import REMOTE_SECTION as SECTION, write_section  # noqa: E402

WORK = ROOT / "build" / "bench"
HERE = WORK / "remote-cache"
PACK = ROOT / "build" / "native" / "corvanta-pack"
TRIVIAL = ROOT / "build" / "windows" / "tests" / "programs" / "trivial.exe"
KINDS = {"app": ("payload", "the 49-file application"), "small": ("payload-small", "2,000 small files"),
         "large": ("payload-large", "the 250 MB file")}
LIMIT = 2
KEY = b"benchmark team key, long enough\n"


def log(message):
    print(f"bench: {message}", file=sys.stderr, flush=True)


def timed(argv, env):
    start = time.perf_counter()
    done = subprocess.run(list(map(str, argv)), env=env, stderr=subprocess.PIPE, text=True)
    wall = time.perf_counter() - start
    if done.returncode != 0:
        raise SystemExit(f"bench: {' '.join(map(str, argv))} failed: {done.stderr}")
    return wall, done.stderr


def loopback_rate(server):
    """Bytes per second of a GET of 256 MiB from the same nginx."""
    blob = server.root / "rate.bin"
    with open(blob, "wb") as f:
        f.write(os.urandom(1 << 20) * 256)
    best = 0.0
    for _ in range(3):
        start = time.perf_counter()
        subprocess.run(["curl", "-s", "-o", "/dev/null", f"http://127.0.0.1:{server.port}/rate.bin"], check=True)
        best = max(best, blob.stat().st_size / (time.perf_counter() - start))
    blob.unlink()
    return best


def measure(kind, runs, env):
    folder, title = KINDS[kind]
    tree = WORK / folder
    log(f"making the payload {kind} (reused when current)")
    subprocess.run([sys.executable, ROOT / "bench" / "make_payload.py", tree, "--kind", kind, "--trivial", TRIVIAL],
                   check=True)
    files = [p for p in tree.rglob("*") if p.is_file()]
    total = sum(p.stat().st_size for p in files)
    work = HERE / kind
    shutil.rmtree(work, ignore_errors=True)
    work.mkdir(parents=True)
    (work / "key").write_bytes(KEY)
    reference = None
    results = {}
    with Nginx() as server:
        rate = loopback_rate(server)

        def pack(name, cache, url, extra=()):
            nonlocal reference
            out = work / f"{name}.cvarch"
            wall, err = timed([PACK, "pack", tree, "-o", out, "--cache", cache, "--remote-cache", url,
                               "--remote-cache-key-file", work / "key", "--remote-cache-timeout", LIMIT, *extra],
                              env)
            data = out.read_bytes()
            reference = reference or data
            if data != reference:
                raise SystemExit(f"bench: {name}: the archive differs")
            return wall, err

        log(f"{kind}: cold")
        results["cold"] = pack("cold", work / "cold-cache", server.url())[0]
        stored = sum(p.stat().st_size for p in server.entries())
        warm_store = []
        for run in range(runs):
            log(f"{kind}: warm store, run {run + 1}")
            shutil.rmtree(work / "store-cache", ignore_errors=True)
            warm_store.append(pack("warm-store", work / "store-cache", server.url())[0])
        results["warm store"] = statistics.median(warm_store)
        warm_local = []
        for run in range(runs):
            log(f"{kind}: warm local, run {run + 1}")
            warm_local.append(pack("warm-local", work / "cold-cache", server.url())[0])
        results["warm local"] = statistics.median(warm_local)
        with FaultProxy(server.port, "slow") as proxy:
            log(f"{kind}: a store that never answers")
            shutil.rmtree(work / "dead-cache", ignore_errors=True)
            wall, err = pack("dead", work / "dead-cache", f"http://127.0.0.1:{proxy.port}/cache")
            results["dead store"] = wall
            if err.count("warning:") != 1:
                raise SystemExit(f"bench: the dead store gave not one warning: {err}")
    return {"kind": kind, "title": title, "files": len(files), "bytes": total, "stored": stored, "rate": rate,
            **results}


def rows_of(m):
    move = m["stored"] / m["rate"]
    target = 1.5 * m["warm local"] + move
    return [
        ("cold (empty local cache, empty store)", m["cold"], "", ""),
        ("warm store (empty local cache)", m["warm store"],
         f"≤ 1.5 × {m['warm local']:.2f} + {move:.3f} = {target:.2f} s; ≤ 0.10 × cold = {0.1 * m['cold']:.2f} s",
         "yes" if m["warm store"] <= target and m["warm store"] <= 0.1 * m["cold"] else "NO"),
        ("warm local cache", m["warm local"], "", ""),
        (f"store that never answers (limit {LIMIT} s), empty local cache", m["dead store"],
         f"≤ cold + {LIMIT} = {m['cold'] + LIMIT:.2f} s", "yes" if m["dead store"] <= m["cold"] + LIMIT else "NO"),
    ]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--kinds", default="app,small,large")
    parser.add_argument("--docs", action="store_true")
    args = parser.parse_args()
    if not PACK.exists() or not TRIVIAL.exists():
        raise SystemExit("bench: build first (scripts/build)")
    env = {k: v for k, v in os.environ.items() if not k.startswith("CORVANTA_REMOTE_CACHE")
           and k.lower() not in ("http_proxy", "https_proxy", "all_proxy")}
    measured = [measure(kind, args.runs, env) for kind in args.kinds.split(",")]
    load = os.getloadavg()[0]
    lines = [SECTION, "",
             f"Made by `bench/remote_cache.py --docs` on "
             f"{datetime.datetime.now(datetime.timezone.utc).strftime('%Y-%m-%d %H:%M UTC')}, quality 11, every "
             f"core ({os.cpu_count()}), nginx 1.22 on 127.0.0.1 started by the script; 1-minute load average "
             f"{load:.1f} at the end. Warm figures are medians of {args.runs} runs; every archive of a tree the "
             "same bytes.", ""]
    for m in measured:
        lines += [f"**{m['title']}**: {m['files']} files, {m['bytes'] / 1e6:.1f} MB, {m['stored'] / 1e6:.1f} MB "
                  f"of entries in the store; loopback rate {m['rate'] / 1e9:.2f} GB/s "
                  f"({m['stored'] / m['rate']:.3f} s to move the entries)", "",
                  "| pack | wall | × cold | target | met |", "|---|---|---|---|---|"]
        for title, wall, target, met in rows_of(m):
            lines.append(f"| {title} | {wall:.2f} s | {wall / m['cold']:.3f} | {target} | {met} |")
        lines.append("")
    print("\n".join(lines))
    if args.docs:
        write_section(SECTION, lines)
        log("wrote the section to docs/benchmarks.md")


if __name__ == "__main__":
    main()
