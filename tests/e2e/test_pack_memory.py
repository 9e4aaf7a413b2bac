"""`corvanta-pack pack` out of memory: under an address-space limit
(`ulimit -v`, which costs the machine nothing) too small for a Brotli
encoder, with --jobs at, past and far past the cores, the packer ends with
one line naming a file and "out of memory" (never a silent exit from
inside the encoder) and leaves nothing behind: no archive, no temporary
beside it, in TMPDIR or in the cache. The tool has a TMPDIR and a cache of
the test's own."""
import os
import random
import re
import resource
import shutil
import subprocess
import tempfile
import unittest
from pathlib import Path

from tests.e2e import harness

# Enough for the tool to start and scan, too little for an encoder of a
# 1 MiB part at quality 11 (about 70 MiB).
ADDRESS_SPACE = 50 << 20


def limited():
    resource.setrlimit(resource.RLIMIT_AS, (ADDRESS_SPACE, ADDRESS_SPACE))


class OutOfMemoryTest(unittest.TestCase):
    def setUp(self):
        self.work = Path(tempfile.mkdtemp(prefix="corvanta-memory-"))
        self.addCleanup(shutil.rmtree, self.work, True)
        rng = random.Random(3)
        big = b"".join(rng.randbytes(1000) + b"abc" * 3000 for _ in range(800))  # 8 MB, eight parts
        self.app = harness.write_tree(self.work / "app", {"corvanta.exe": harness.TRIVIAL, "data/big.pak": big})

    def test_out_of_memory_is_one_line_naming_the_file_and_leaves_nothing(self):
        cores = os.cpu_count()
        for jobs in (1, cores, cores + 1, 128, 100000):
            for cache in (False, True):
                with self.subTest(jobs=jobs, cache=cache):
                    run = self.work / f"run-{jobs}-{cache}"
                    tmp, out, cache_dir = run / "tmp", run / "out", run / "cache"
                    tmp.mkdir(parents=True)
                    out.mkdir()
                    result = subprocess.run(
                        [str(harness.PACK), "pack", str(self.app), "-o", str(out / "app.cva"), "--jobs", str(jobs),
                         "--part-size", "1M", *(["--cache", str(cache_dir)] if cache else ["--no-cache"])],
                        env=dict(os.environ, TMPDIR=str(tmp)), capture_output=True, text=True, timeout=300,
                        preexec_fn=limited)
                    self.assertEqual(result.returncode, 1, result.stderr)
                    self.assertRegex(result.stderr, "^corvanta-pack: " + re.escape(str(self.app)) +
                                     r"/(data/big\.pak|corvanta\.exe): out of memory\n\Z")
                    self.assertEqual(result.stdout, "")
                    self.assertEqual(sorted(p.name for p in out.iterdir()), [])
                    self.assertEqual(sorted(p.name for p in tmp.iterdir()), [])
                    self.assertEqual(sorted(p.name for p in cache_dir.glob("tmp-*")), [])

    def test_without_the_limit_the_same_pack_succeeds(self):
        # The reference for the test above: the limit alone made it fail.
        out = self.work / "app.cva"
        result = subprocess.run([str(harness.PACK), "pack", str(self.app), "-o", str(out), "--part-size", "1M",
                                 "--jobs", "100000", "--no-cache", "--quality", "5"],
                                capture_output=True, text=True, timeout=300)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(subprocess.run([str(harness.PACK), "verify", str(out)], capture_output=True).returncode, 0)
