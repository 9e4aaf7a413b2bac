"""What `pack` and `launcher` say of a build, as a pipeline reads it:
the summary line on standard error with no terminal there, the --json
record on standard output (checked against the file written: its length,
its SHA-256, what `info` and `list` read of it, the cache's hits), a
failure as one JSON object with the status, the same from the Windows
build under Wine, and `make launcher` without make's directory lines."""
import hashlib
import json
import os
import re
import shutil
import subprocess
import tempfile
import unittest
from pathlib import Path

from tests.e2e import harness
from tests.e2e.harness import WineTestCase
from tests.e2e.signers import TimeStampService

ROOT = harness.ROOT
WINDOWS_PACK = ROOT / "build" / "windows-tool" / "corvanta-pack.exe"
TREE = {"corvanta.exe": harness.TRIVIAL, "data/a.txt": b"a\n", "data/b.txt": b"b" * 5000,
        "debug.pdb": b"symbols\n"}
RECORD_KEYS = ["output", "output_hex", "size", "sha256", "archive_bytes", "records", "files_left_out",
               "folders_left_out", "install_folder", "version", "signed", "time_stamped", "cache_hits",
               "cache_misses", "seconds"]
SUMMARY = re.compile(r"corvanta-pack: (?P<out>.+): (?P<files>\d+) files, \d+ bytes packed into (?P<archive>\d+) bytes"
                     r"( \((?P<hits>\d+) streams from the cache\))?(, (?P<left>\d+) files and \d+ folders left out)?"
                     r"(; launcher of (?P<size>\d+) bytes(?P<signed>, signed( and time-stamped)?)?)?\n")


class BuildRecordTest(unittest.TestCase):
    def setUp(self):
        self.work = Path(tempfile.mkdtemp(prefix="corvanta-record-"))
        self.addCleanup(shutil.rmtree, self.work, True)
        (self.work / "tmp").mkdir()
        self.env = dict(os.environ, TMPDIR=str(self.work / "tmp"))
        self.app = harness.write_tree(self.work / "app", TREE)

    def tool(self, *args, env=None):
        return subprocess.run([str(harness.PACK), *map(str, args)], capture_output=True, text=True,
                              env=dict(self.env, **(env or {})), stdin=subprocess.DEVNULL)

    def check_record(self, record, path):
        data = path.read_bytes()
        self.assertEqual(list(record), RECORD_KEYS)
        self.assertEqual((record["size"], record["sha256"]), (len(data), hashlib.sha256(data).hexdigest()))
        self.assertIsInstance(record["seconds"], float)
        info = json.loads(self.tool("info", path, "--json").stdout)
        self.assertEqual(record["archive_bytes"], info["archive"]["size"])
        self.assertEqual(record["records"], info["archive"]["records"])

    def test_pack_prints_its_line_and_record_without_a_terminal(self):
        out = self.work / "app.cva"
        cache = self.work / "cache"
        runs = []
        for _ in range(2):  # cold, then warm
            result = self.tool("pack", self.app, "-o", out, "--cache", cache, "--exclude", "*.pdb", "--json")
            self.assertEqual(result.returncode, 0, result.stderr)
            runs.append(result)
        for result, (hits, misses) in zip(runs, [(0, 3), (3, 0)]):
            record = json.loads(result.stdout)
            self.check_record(record, out)
            self.assertEqual((record["output"], record["records"], record["files_left_out"]), (str(out), 3, 1))
            self.assertEqual((record["cache_hits"], record["cache_misses"]), (hits, misses))
            self.assertEqual((record["install_folder"], record["version"], record["signed"]), (None, None, False))
            line = SUMMARY.fullmatch(result.stderr)
            self.assertIsNotNone(line, result.stderr)
            self.assertEqual((line["out"], line["files"], line["hits"], line["left"]), (str(out), "3", str(hits), "1"))
            self.assertNotIn("\r", result.stderr)  # no progress line off a terminal
        plain = self.tool("pack", self.app, "-o", out, "--no-cache")
        self.assertEqual(plain.stdout, "")
        self.assertIsNotNone(SUMMARY.fullmatch(plain.stderr), plain.stderr)
        self.assertIsNone(json.loads(self.tool("pack", self.app, "-o", out, "--no-cache", "--json").stdout)["cache_hits"])

    def test_launcher_record_says_what_info_reads_signed_and_time_stamped(self):
        pkcs12, password_file, _ = harness.make_certificate(self.work / "signer")
        out = self.work / "Tool.exe"
        with TimeStampService(self.work / "time-stamps") as service:
            cases = [([], False, False),
                     (["--sign-pkcs12", pkcs12, "--password-file", password_file], True, False),
                     (["--sign-pkcs12", pkcs12, "--password-file", password_file, "--timestamp-url", service.url],
                      True, True)]
            for signing, signed, stamped in cases:
                with self.subTest(signed=signed, stamped=stamped):
                    result = self.tool("launcher", self.app, "-o", out, "--stub", harness.STUB, "--install-folder",
                                       "Tool", "--version", "2.5", "--no-cache", "--json", *signing)
                    self.assertEqual(result.returncode, 0, result.stderr)
                    record = json.loads(result.stdout)
                    self.check_record(record, out)
                    self.assertEqual((record["install_folder"], record["version"], record["signed"],
                                      record["time_stamped"], record["records"]), ("Tool", "2.5.0.0", signed, stamped, 4))
                    line = SUMMARY.fullmatch(result.stderr)
                    self.assertIsNotNone(line, result.stderr)
                    self.assertEqual((line["size"], bool(line["signed"])), (str(out.stat().st_size), signed))
        # An archive embedded as it is: its records, no packing counts.
        archive = harness.pack(self.app, self.work / "app.cva", "--no-cache")
        result = self.tool("launcher", "--archive", archive, "-o", out, "--stub", harness.STUB, "--install-folder",
                           "Tool", "--json")
        record = json.loads(result.stdout)
        self.check_record(record, out)
        self.assertEqual((record["archive_bytes"], record["cache_hits"]), (archive.stat().st_size, None))

    def test_failures_are_one_object_with_the_status(self):
        cases = [(["pack", self.app, "-o", self.work / "x.cva", "--quality", "12", "--json"], 2),
                 (["pack", self.work / "missing", "-o", self.work / "x.cva", "--json"], 1),
                 (["launcher", self.app, "-o", self.work / "x.exe", "--stub", harness.STUB, "--version", "1.2.3.4.5",
                   "--json"], 2),
                 (["launcher", self.app, "-o", self.work / "x.exe", "--stub", self.work / "missing.exe", "--json"], 1),
                 (["diff", self.work / "missing", self.work / "missing", "--json"], 2)]
        for args, status in cases:
            with self.subTest(args=args[:1] + args[-2:]):
                result = self.tool(*args)
                self.assertEqual(result.returncode, status, result.stderr)
                self.assertEqual(json.loads(result.stdout), {"error": result.stderr[len("corvanta-pack: "):].split(
                    " (see corvanta-pack ")[0].rstrip("\n"), "status": status})
                self.assertFalse((self.work / "x.cva").exists() or (self.work / "x.exe").exists())

    def test_make_launcher_prints_no_directory_lines(self):
        out = self.work / "make.exe"
        # From the tree's root, as the README says (make -C would print its
        # own directory line).
        # A make of its own, as a user's, even when the tests run under make.
        env = {k: v for k, v in self.env.items() if k not in ("MAKELEVEL", "MAKEFLAGS", "MFLAGS")}
        made = subprocess.run(["make", "launcher", f"APP={self.app}", f"OUT={out}", "INSTALL_FOLDER=T"], cwd=ROOT,
                              capture_output=True, text=True, env=env)
        self.assertEqual(made.returncode, 0, made.stderr)
        for stream in (made.stdout, made.stderr):
            self.assertNotIn("Entering directory", stream)
            self.assertNotIn("Leaving directory", stream)
        self.assertRegex(made.stderr, f"corvanta-pack: {re.escape(str(out))}: 4 files, ")


class WindowsBuildRecordTest(WineTestCase):
    def setUp(self):
        super().setUp()
        if not WINDOWS_PACK.exists():
            self.fail(f"{WINDOWS_PACK} is missing: run scripts/build (or make windows-tool)")
        self.app_tree(TREE)

    def windows(self, *args):
        result = self.prefix.run(WINDOWS_PACK, *map(str, args), cwd=self.work, capture_output=True, timeout=300)
        return result.returncode, result.stdout.decode("utf-8"), result.stderr.decode("utf-8")

    def linux(self, *args):
        result = subprocess.run([str(harness.PACK), *map(str, args)], cwd=self.work, capture_output=True,
                                timeout=300)
        return result.returncode, result.stdout.decode("utf-8"), result.stderr.decode("utf-8")

    def test_both_builds_print_the_same_record_line_and_failures(self):
        stub = ROOT / "build" / "windows-tool" / "corvanta-stub.exe"
        for args in (["pack", "app", "-o", "out.cva", "--no-cache", "--exclude", "*.pdb", "--json"],
                     ["launcher", "app", "-o", "out.exe", "--no-cache", "--stub", stub, "--install-folder", "T",
                      "--version", "3", "--json"]):
            with self.subTest(args[0]):
                win = self.windows(*args)
                win_bytes = (self.work / args[3]).read_bytes()
                lin = self.linux(*args)
                self.assertEqual((win[0], lin[0]), (0, 0), win[2] + lin[2])
                self.assertEqual(win_bytes, (self.work / args[3]).read_bytes())
                win_record, lin_record = json.loads(win[1]), json.loads(lin[1])
                del win_record["seconds"], lin_record["seconds"]
                self.assertEqual(win_record, lin_record)
                self.assertEqual(win[2], lin[2])
        for args in (["pack", "app", "-o", "x.cva", "--quality", "12", "--json"],
                     ["pack", "app", "-o", "x.cva", "--json", "--no-such-option"],
                     ["list", "missing.cva", "--json"],
                     ["diff", "missing.cva", "missing.cva", "--json"],
                     ["launcher", "app", "-o", "x.exe", "--version", "70000", "--json"]):
            with self.subTest(args=args):
                win, lin = self.windows(*args), self.linux(*args)
                self.assertIn(lin[0], (1, 2))
                self.assertEqual(json.loads(lin[1])["status"], lin[0])
                self.assertEqual(win, lin)


if __name__ == "__main__":
    unittest.main()
