"""Option values as users pass them to `make launcher`, to
`corvanta_add_launcher` and to the packer: a value that reads like a
question (`--help`, `-h`) is the value, and the launcher is built with it."""
import os
import shutil
import subprocess
import tempfile
import unittest
from pathlib import Path

from tests.e2e import harness

ROOT = harness.ROOT


def description_of(exe):
    """The FileDescription that `info` reads from a launcher."""
    info = subprocess.run([str(harness.PACK), "info", str(exe)], capture_output=True, text=True, check=True)
    return next(line.split(": ", 1)[1] for line in info.stdout.splitlines()
                if line.startswith("  FileDescription: "))


class HelpAsAValueTest(unittest.TestCase):
    def setUp(self):
        self.work = Path(tempfile.mkdtemp(prefix="corvanta-values-"))
        self.addCleanup(shutil.rmtree, self.work, True)
        self.env = dict(os.environ, TMPDIR=str(self.work / "tmp"))
        (self.work / "tmp").mkdir()
        app = harness.write_tree(self.work / "app", {"corvanta.exe": harness.TRIVIAL})
        self.archive = harness.pack(app, self.work / "app.cva", "--no-cache")

    def old_launcher(self, out):
        """OUT as a previous build left it: a launcher described "old"."""
        subprocess.run([str(harness.PACK), "launcher", "--archive", str(self.archive), "-o", str(out), "--stub",
                        str(harness.STUB), "--description", "old", "--install-folder", "T"],
                       check=True, capture_output=True, env=self.env)
        self.assertEqual(description_of(out), "old")

    def test_make_launcher_takes_help_as_the_description(self):
        for value in ("--help", "-h"):
            with self.subTest(value):
                out = self.work / "M.exe"
                self.old_launcher(out)
                made = subprocess.run(["make", "-s", "-C", str(ROOT), "launcher", f"ARCHIVE={self.archive}",
                                       f"OUT={out}", f"DESCRIPTION={value}", "INSTALL_FOLDER=T"],
                                      capture_output=True, text=True, env=self.env)
                self.assertEqual(made.returncode, 0, made.stderr)
                self.assertNotIn("usage:", made.stdout)
                self.assertEqual(description_of(out), value)

    def test_the_packer_takes_help_as_a_value(self):
        for value in ("--help", "-h"):
            with self.subTest(value):
                out = self.work / "M.exe"
                self.old_launcher(out)
                made = subprocess.run([str(harness.PACK), "launcher", "--archive", str(self.archive), "-o", str(out),
                                       "--stub", str(harness.STUB), "--description", value, "--install-folder", "T"],
                                      capture_output=True, text=True, env=self.env)
                self.assertEqual((made.returncode, made.stdout), (0, ""), made.stderr)
                self.assertEqual(description_of(out), value)
                # pack's --launch: a launch path "--help" names no file.
                packed = subprocess.run([str(harness.PACK), "pack", str(self.work / "app"), "-o",
                                         str(self.work / "p.cva"), "--launch", value, "--no-cache"],
                                        capture_output=True, text=True, env=self.env)
                self.assertEqual((packed.returncode, packed.stdout), (1, ""))
                self.assertIn(value, packed.stderr)
                self.assertFalse((self.work / "p.cva").exists())

    def test_corvanta_add_launcher_takes_help_as_the_description(self):
        project = self.work / "project"
        project.mkdir()
        (project / "CMakeLists.txt").write_text(
            "cmake_minimum_required(VERSION 3.20)\nproject(values LANGUAGES NONE)\n"
            f'set(CORVANTA_PACK_EXECUTABLE "{harness.PACK}")\nset(CORVANTA_STUB "{harness.STUB}")\n'
            f'include("{ROOT}/cmake/CorvantaLauncher.cmake")\n'
            f'corvanta_add_launcher(Help ARCHIVE "{self.archive}" DESCRIPTION --help INSTALL_FOLDER T)\n'
            f'corvanta_add_launcher(H ARCHIVE "{self.archive}" DESCRIPTION -h INSTALL_FOLDER T)\n')
        build = self.work / "build"
        for args in (["-S", project, "-B", build], ["--build", build]):
            result = subprocess.run(["cmake", *map(str, args)], capture_output=True, text=True, env=self.env)
            self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertEqual(description_of(build / "Help.exe"), "--help")
        self.assertEqual(description_of(build / "H.exe"), "-h")


if __name__ == "__main__":
    unittest.main()
