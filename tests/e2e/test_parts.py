"""A launcher whose largest files were compressed as parts, each by an
encoder of its own, joined into one stream per file: under Wine 8 it
installs every byte, and the packer's reading commands (verify, extract,
diff, list) decode the joined streams as they decode any other."""
import random
import subprocess
import unittest
from pathlib import Path

from tests.e2e import harness
from tests.e2e.harness import WineTestCase
from tests.e2e.test_install import snapshot

PART = 1 << 20  # the smallest part the packer takes


def mixed(size, seed):
    """Text, repeats from far back and random bytes: every part meets
    literals, matches and dictionary words."""
    rng = random.Random(seed)
    out = bytearray()
    while len(out) < size:
        kind = rng.randrange(3)
        if kind == 0:
            out += " ".join(rng.choice(["window", "stream", "part", "the", "launcher"]) for _ in range(60)).encode()
        elif kind == 1 and len(out) > 5000:
            at = rng.randrange(len(out) - 2000)
            out += out[at:at + 2000]
        else:
            out += rng.randbytes(700)
    return bytes(out[:size])


APP = {
    "corvanta.exe": harness.RECORDER,
    "data/engine.pak": mixed(7 * PART + 12345, 1),  # eight parts, the last short
    "lib/random.dll": random.Random(2).randbytes(2 * PART + 1),  # incompressible, one byte into a third part
    "lib/exact.dll": mixed(PART, 3),  # exactly one part: compressed whole
    "readme.txt": b"Read me.\n",
}


def pack_tool(*args):
    return subprocess.run([str(harness.PACK), *map(str, args)], capture_output=True, text=True)


class PartsTest(WineTestCase):
    def setUp(self):
        super().setUp()
        self.app = self.app_tree(APP)
        self.launcher = harness.make_launcher(self.work / "corvanta.exe", app=self.app, part_size="1M")
        self.whole = harness.make_launcher(self.work / "whole.exe", app=self.app, part_size="0")

    def streams(self, part_size):
        """{stored path: stream} of the archive packed with `part_size`, as
        the launcher built with it carries it."""
        archive = self.work / f"parts-{part_size}.bin"
        result = pack_tool("pack", self.app, "-o", archive, "--part-size", part_size, "--no-cache")
        self.assertEqual(result.returncode, 0, result.stderr)
        records, _ = harness.read_archive(archive.read_bytes())
        return {path.decode(): stream for path, stream, _ in records}

    def test_the_launcher_installs_every_byte_of_the_files_packed_in_parts(self):
        parted, whole = self.streams("1M"), self.streams("0")
        # Only the files longer than a part are compressed otherwise.
        self.assertNotEqual(parted[r".\data\engine.pak"], whole[r".\data\engine.pak"])
        self.assertNotEqual(parted[r".\lib\random.dll"], whole[r".\lib\random.dll"])
        self.assertEqual(parted[r".\lib\exact.dll"], whole[r".\lib\exact.dll"])

        code, out, err = self.prefix.spawn(self.launcher, cmdline=harness.Prefix.windows_path(self.launcher),
                                           env={"RECORDER_OUT": harness.Prefix.windows_path(self.work / "s")})
        self.assertEqual((code, err), (0, ""))
        self.assertEqual(snapshot(self.prefix.install_dir), snapshot(self.app))

    def test_the_reading_commands_decode_the_joined_streams(self):
        verify = pack_tool("verify", self.launcher)
        self.assertEqual(verify.returncode, 0, verify.stderr)
        out = self.work / "extracted"
        extract = pack_tool("extract", self.launcher, out)
        self.assertEqual(extract.returncode, 0, extract.stderr)
        self.assertEqual(snapshot(out), snapshot(self.app))
        # The same content cut otherwise: nothing for a start to write.
        diff = pack_tool("diff", self.whole, self.launcher)
        self.assertEqual(diff.returncode, 0, diff.stderr)
        self.assertIn("5 unchanged, 0 rewritten, 0 added", diff.stdout)
        listing = pack_tool("list", self.launcher)
        self.assertEqual(listing.returncode, 0, listing.stderr)
        self.assertIn(str(len(APP["data/engine.pak"])), listing.stdout)


if __name__ == "__main__":
    unittest.main()
