"""`--json` of archives whose paths are not UTF-8, from the Linux build and
from the Windows build (corvanta-pack.exe under Wine 8): every path comes
as its text (U+FFFD for the bytes that are not UTF-8) and its bytes in hex,
for a record's path and the launch path, in list, verify, info and diff,
and both builds print the same bytes."""
import json
import os
import subprocess

from tests.e2e import harness
from tests.e2e.harness import WineTestCase

WINDOWS_PACK = harness.ROOT / "build" / "windows-tool" / "corvanta-pack.exe"

# Names in the archive, between ".\" and the extension.
HOSTILE_NAMES = {
    "Latin-1": b"caf\xe9",
    "a lone surrogate": b"a\xed\xa0\x80",
    "an overlong slash": b"a\xc0\xaf",
    "a sequence cut short": b"b\xe2\x82",
    "past U+10FFFF": b"\xf4\x90\x80\x80",
}


class JsonPathBytesTest(WineTestCase):
    def setUp(self):
        super().setUp()
        if not WINDOWS_PACK.exists():
            self.fail(f"{WINDOWS_PACK} is missing: run scripts/build (or make windows-tool)")
        # A real record to rename: the stream and digest of the trivial program.
        archive = harness.pack(self.app_tree({"corvanta.exe": harness.TRIVIAL}), self.work / "good.cva",
                               "--no-cache")
        (self.record,), _ = harness.read_archive(archive.read_bytes())

    def run_both(self, *args):
        """(status, stdout, stderr) of the Windows build, then of the Linux build."""
        windows = self.prefix.run(WINDOWS_PACK, *args, cwd=self.work, capture_output=True, timeout=300)
        linux = subprocess.run([str(harness.PACK), *args], cwd=self.work, capture_output=True, timeout=300,
                               env=dict(os.environ))
        return [(r.returncode, r.stdout, r.stderr) for r in (windows, linux)]

    def test_both_builds_show_the_bytes_of_paths_that_are_not_utf8(self):
        _, stream, md5 = self.record
        for case, name in HOSTILE_NAMES.items():
            with self.subTest(case):
                launch = b".\\" + name + b".exe"
                file = b".\\" + name + b".txt"
                (self.work / "odd.cva").write_bytes(
                    harness.write_archive([(b".\\corvanta.exe", stream, md5), (file, stream, md5)], b".\\corvanta.exe"))
                (self.work / "odd-launch.cva").write_bytes(harness.write_archive([(launch, stream, md5)], launch))
                harness.embed_archive(self.work / "odd-launch.cva", self.work / "odd-launch.exe")

                win, lin = self.run_both("list", "odd.cva", "--json")
                self.assertEqual(win, lin)
                self.assertEqual(lin[0], 0, lin[2])
                listed = json.loads(lin[1])
                self.assertEqual([(r["path"], r["path_hex"]) for r in listed["records"]],
                                 [(".\\corvanta.exe", None), (file.decode(errors="replace"), file.hex())])
                self.assertIsNone(listed["launch_path_hex"])

                for args, status, launch_path in ((["list", "odd-launch.cva"], 0, lambda j: j),
                                                  (["verify", "odd-launch.cva"], 1, lambda j: j),
                                                  (["info", "odd-launch.cva"], 0, lambda j: j["archive"]),
                                                  (["info", "odd-launch.exe"], 0, lambda j: j["archive"])):
                    win, lin = self.run_both(*args, "--json")
                    self.assertEqual(win, lin, args)
                    self.assertEqual(lin[0], status, lin[2])
                    shown = launch_path(json.loads(lin[1]))
                    self.assertEqual((shown["launch_path"], shown["launch_path_hex"]),
                                     (launch.decode(errors="replace"), launch.hex()), args)

                # diff takes only what verify passes: such an input is an error.
                win, lin = self.run_both("diff", "good.cva", "odd.cva", "--json")
                self.assertEqual(win, lin)
                self.assertEqual(lin[0], 2)
                self.assertTrue(lin[2].startswith(b"corvanta-pack: odd.cva: record 2 ("), lin[2])
                # With --json the failure is one object on standard output too.
                self.assertEqual(json.loads(lin[1]), {"error": lin[2][len(b"corvanta-pack: "):-1].decode(
                    errors="replace"), "status": 2})
