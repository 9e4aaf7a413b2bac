"""The run as a whole on real launchers: a valid archive runs and exits 0, a
malformed one stops through fail-fast before anything on disk is touched,
and the console writer's outcomes for files, pipes, a broken pipe and no
standard handles at all."""
import shutil
import subprocess
import tempfile
from pathlib import Path

from tests.e2e import harness
from tests.e2e.harness import FAIL_FAST_STATUS, WineTestCase


class DriverTest(WineTestCase):
    @classmethod
    def setUpClass(cls):
        cls.shared = Path(tempfile.mkdtemp(prefix="corvanta-driver-"))
        app = cls.shared / "app"
        app.mkdir()
        shutil.copy(harness.TRIVIAL, app / "corvanta.exe")
        (app / "readme.txt").write_text("hello\n")
        cls.good = harness.make_launcher(cls.shared / "good.exe", app=app)
        archive = harness.pack(app, cls.shared / "good.bin")
        bad = cls.shared / "bad.bin"
        bad.write_bytes(b"corvantX" + archive.read_bytes()[8:])
        cls.bad_tag = harness.make_launcher(cls.shared / "bad-tag.exe", archive=bad)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.shared, ignore_errors=True)

    def test_valid_archive_runs_and_exits_0(self):
        code, out, err = self.prefix.spawn(self.good)
        self.assertEqual(code, 0, err)
        self.assertEqual(err, "")
        self.assertIn("executing ", out)
        self.assertTrue(out.endswith("\\.\\corvanta.exe\n"), out)
        self.assertNotIn("\r", out)

    def test_wrong_tag_is_fatal_and_touches_nothing(self):
        for args in ([], ["--silent-install"]):
            with self.subTest(args=args):
                # An existing install folder must survive, also in silent mode.
                marker = self.prefix.install_dir / "keep.txt"
                marker.parent.mkdir(parents=True, exist_ok=True)
                marker.write_text("kept")
                cmdline = '"bad-tag.exe"' + "".join(" " + a for a in args)
                code, out, err = self.prefix.spawn(self.bad_tag, cmdline=cmdline)
                self.assertEqual(code, FAIL_FAST_STATUS)
                self.assertIn("bin file is not valid!", err)
                self.assertIn("bin_reader", err)
                self.assertEqual(out, "")
                self.assertEqual(sorted(p.name for p in self.prefix.install_dir.iterdir()), ["keep.txt"])

    def test_wrong_tag_creates_no_install_folder(self):
        shutil.rmtree(self.prefix.install_dir, ignore_errors=True)
        code, _, _ = self.prefix.spawn(self.bad_tag)
        self.assertEqual(code, FAIL_FAST_STATUS)
        self.assertFalse(self.prefix.install_dir.exists())

    def test_output_to_a_pipe_is_utf8_lines(self):
        result = self.prefix.run(self.good, capture_output=True)
        self.assertEqual(result.returncode, 0)
        lines = result.stdout.decode("utf-8").split("\n")
        self.assertEqual(lines[-1], "")
        self.assertTrue(lines[-2].startswith("executing C:\\users\\"), lines)

    def test_reader_gone_before_the_first_line_is_fatal_naming_stdout(self):
        code, _, err = self.prefix.spawn(self.good, stdout="broken-pipe")
        self.assertEqual(code, FAIL_FAST_STATUS)
        self.assertIn("stdout", err)

    def test_no_standard_handles_drops_all_text(self):
        for launcher, expected in ((self.good, 0), (self.bad_tag, FAIL_FAST_STATUS)):
            with self.subTest(launcher=launcher.name):
                code, _, _ = self.prefix.spawn(launcher, stdin="none", stdout="none", stderr="none")
                self.assertEqual(code, expected)

    def test_linux_parent_sees_the_low_byte_of_fail_fast(self):
        result = self.prefix.run(self.bad_tag, capture_output=True)
        self.assertEqual(result.returncode, FAIL_FAST_STATUS & 0xFF)
        self.assertIn(b"bin file is not valid!", result.stderr)


class PathOutsideTest(WineTestCase):
    """An archive made elsewhere whose path climbs out of the install folder:
    the run stops before any entry is written, and nothing lands outside."""

    def test_climbing_path_is_refused_before_anything_is_written(self):
        app = self.app_tree({"corvanta.exe": harness.TRIVIAL, "a.txt": b"inside\n"})
        records, launch = harness.read_archive(harness.pack(app, self.work / "good.bin").read_bytes())
        by_path = {path: (stream, md5) for path, stream, md5 in records}
        stream, md5 = by_path[b".\\a.txt"]
        evil = [(b".\\a.txt", stream, md5), (b".\\..\\outside.txt", stream, md5)]
        archive = self.work / "evil.bin"
        archive.write_bytes(harness.write_archive(evil, launch))
        launcher = harness.embed_archive(archive, self.work / "evil.exe")
        code, out, err = self.prefix.spawn(launcher)
        self.assertEqual(code, FAIL_FAST_STATUS)
        self.assertIn('archive path ".\\\\..\\\\outside.txt" is refused', err)
        self.assertIn("bin_reader", err)
        self.assertFalse((self.prefix.install_dir / "a.txt").exists())
        self.assertFalse((self.prefix.local_app_data / "outside.txt").exists())
        self.assertNotIn("executing", out)
