"""`corvanta-pack pack` ended by SIGHUP, SIGTERM or SIGINT while its workers
store streams in the cache: nothing is left behind, neither a temporary of
the cache (`tmp-*.partial`) nor the archive's, whichever thread the signal
lands on and whatever each worker is doing then. The tool has a TMPDIR and
a cache of the test's own; each run is signalled once the cache holds a
first entry, so that the others are being stored around it."""
import os
import random
import shutil
import signal
import subprocess
import tempfile
import time
import unittest
from pathlib import Path

from tests.e2e import harness

RUNS = 12
FILES = 3000


class InterruptedPackTest(unittest.TestCase):
    def setUp(self):
        self.work = Path(tempfile.mkdtemp(prefix="corvanta-interrupted-"))
        self.addCleanup(shutil.rmtree, self.work, True)
        rng = random.Random(5)
        files = {"corvanta.exe": harness.TRIVIAL}
        for i in range(FILES):
            files[f"d{i % 40}/f{i}.txt"] = rng.randbytes(64) + b"text " * rng.randrange(10, 400)
        self.app = harness.write_tree(self.work / "app", files)

    def test_a_signal_while_the_cache_stores_leaves_nothing(self):
        for run in range(RUNS):
            sig = (signal.SIGHUP, signal.SIGTERM, signal.SIGINT)[run % 3]
            with self.subTest(run=run, signal=sig.name):
                cache, tmp, out = (self.work / f"{name}-{run}" for name in ("cache", "tmp", "out"))
                tmp.mkdir()
                out.mkdir()
                # A process group of its own: the signal reaches the tool only.
                tool = subprocess.Popen([str(harness.PACK), "pack", str(self.app), "-o", str(out / "app.cva"),
                                         "--quality", "0", "--cache", str(cache)],
                                        env=dict(os.environ, TMPDIR=str(tmp)), stdout=subprocess.DEVNULL,
                                        stderr=subprocess.DEVNULL, start_new_session=True)
                try:
                    while tool.poll() is None and not any(cache.glob("*.stream")):
                        time.sleep(0.001)
                    tool.send_signal(sig)
                    status = tool.wait(timeout=120)
                finally:
                    if tool.poll() is None:
                        tool.kill()
                        tool.wait()
                # Still storing when the signal came: ended by it.
                self.assertEqual(status, -sig)
                self.assertEqual(sorted(p.name for p in cache.glob("tmp-*")), [])
                self.assertEqual(sorted(p.name for p in out.iterdir()), [])
                self.assertEqual(sorted(p.name for p in tmp.iterdir()), [])
