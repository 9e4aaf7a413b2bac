"""--exclude, --exclude-from and --follow-links as users reach them: the
packer's commands, `make launcher` (EXCLUDE, EXCLUDE_FROM, FOLLOW_LINKS),
`corvanta_add_launcher` (EXCLUDE, EXCLUDE_FROM, FOLLOW_LINKS), and the
Windows build under Wine, which leaves out the same files and refuses the
same patterns and files in the same words and with the same status.

Wine 8 shows a Unix symbolic link to the Windows build as what it points
to, never as a reparse point: with --follow-links both builds store the
link's target, but one leading outside APP_DIR, which the Linux build
refuses, is a plain file to the Windows build (see test_windows_tool.py)."""
import json
import os
import shutil
import subprocess
import tempfile
import unittest
from pathlib import Path

from tests.e2e import harness
from tests.e2e.harness import WineTestCase

ROOT = harness.ROOT
WINDOWS_PACK = ROOT / "build" / "windows-tool" / "corvanta-pack.exe"

# A folder as an npm install and a debug build leave it.
TREE = {
    "corvanta.exe": harness.TRIVIAL,
    "corvanta.pdb": b"debug symbols\n",
    "lib/helper.PDB": b"more symbols\n",
    "lib/helper.dll": b"helper\n",
    ".git/HEAD": b"ref: refs/heads/main\n",
    ".git/objects/ab/cdef": b"object\n",
    "tests/data/input.txt": b"test data\n",
    "node_modules/pkg/bin/tool.js": b"console.log(1)\n",
    "node_modules/pkg/package.json": b"{}\n",
}
KEPT = [".\\corvanta.exe", ".\\lib\\helper.dll", ".\\node_modules\\.bin\\tool",
        ".\\node_modules\\pkg\\package.json", ".\\node_modules\\pkg\\bin\\tool.js"]
EXCLUDE_FILE = b"# symbols and history\r\n*.pdb\r\n\r\n.git/\r\n/tests\r\n"


def make_tree(root):
    app = harness.write_tree(root, TREE)
    (app / "node_modules" / ".bin").mkdir()
    os.symlink("../pkg/bin/tool.js", app / "node_modules" / ".bin" / "tool")
    return app


def paths_in(listing):
    """The archive paths of `list --json`."""
    return [record["path"] for record in json.loads(listing)["records"]]


class ExclusionsTest(unittest.TestCase):
    def setUp(self):
        self.work = Path(tempfile.mkdtemp(prefix="corvanta-exclude-"))
        self.addCleanup(shutil.rmtree, self.work, True)
        (self.work / "tmp").mkdir()
        self.env = dict(os.environ, TMPDIR=str(self.work / "tmp"), XDG_CACHE_HOME=str(self.work / "cache"))
        self.app = make_tree(self.work / "app")
        (self.work / "exclude.txt").write_bytes(EXCLUDE_FILE)

    def pack_tool(self, *args):
        return subprocess.run([str(harness.PACK), *map(str, args)], capture_output=True, text=True, env=self.env)

    def listed(self, path):
        result = self.pack_tool("list", path, "--json")
        self.assertEqual(result.returncode, 0, result.stderr)
        return paths_in(result.stdout)

    def test_pack_and_launcher_leave_out_what_the_patterns_match(self):
        for options in (["--exclude", "*.pdb", "--exclude", ".git/", "--exclude", "/tests"],
                        ["--exclude-from", self.work / "exclude.txt"]):
            with self.subTest(options=options):
                packed = self.pack_tool("pack", self.app, "-o", self.work / "app.cva", "--follow-links", *options)
                self.assertEqual(packed.returncode, 0, packed.stderr)
                self.assertEqual(self.listed(self.work / "app.cva"), KEPT)
                self.assertIn("2 files and 2 folders left out", packed.stderr)
                made = self.pack_tool("launcher", self.app, "-o", self.work / "app.exe", "--stub", harness.STUB,
                                      "--install-folder", "T", "--follow-links", *options)
                self.assertEqual(made.returncode, 0, made.stderr)
                self.assertEqual(self.listed(self.work / "app.exe"), KEPT)
        # Without --follow-links the link is refused, naming it and the option.
        refused = self.pack_tool("pack", self.app, "-o", self.work / "no.cva", "--exclude-from",
                                 self.work / "exclude.txt")
        self.assertEqual(refused.returncode, 1)
        self.assertIn("node_modules/.bin/tool: is a symbolic link", refused.stderr)
        self.assertIn("--follow-links", refused.stderr)
        self.assertFalse((self.work / "no.cva").exists())

    def test_make_launcher_and_cmake_pass_the_options_on(self):
        out = self.work / "make.exe"
        made = subprocess.run(["make", "-s", "-C", str(ROOT), "launcher", f"APP={self.app}", f"OUT={out}",
                               "EXCLUDE=*.pdb .git/", "EXCLUDE_FROM=" + str(self.work / "exclude.txt"),
                               "FOLLOW_LINKS=1", "INSTALL_FOLDER=T"], capture_output=True, text=True, env=self.env)
        self.assertEqual(made.returncode, 0, made.stderr)
        self.assertEqual(self.listed(out), KEPT)
        project = self.work / "project"
        project.mkdir()
        (project / "CMakeLists.txt").write_text(
            "cmake_minimum_required(VERSION 3.20)\nproject(exclusions LANGUAGES NONE)\n"
            f'set(CORVANTA_PACK_EXECUTABLE "{harness.PACK}")\nset(CORVANTA_STUB "{harness.STUB}")\n'
            f'include("{ROOT}/cmake/CorvantaLauncher.cmake")\n'
            f'corvanta_add_launcher(Patterns APP_DIR "{self.app}" EXCLUDE "*.pdb" ".git/" "/tests" FOLLOW_LINKS\n'
            '  INSTALL_FOLDER T)\n'
            f'corvanta_add_launcher(FromFile APP_DIR "{self.app}" EXCLUDE_FROM "{self.work / "exclude.txt"}"\n'
            '  FOLLOW_LINKS INSTALL_FOLDER T)\n'
            f'corvanta_add_launcher(Linked APP_DIR "{self.app}" EXCLUDE_FROM "{self.work / "exclude.txt"}"\n'
            '  INSTALL_FOLDER T)\n')
        build = self.work / "build"
        configured = subprocess.run(["cmake", "-S", str(project), "-B", str(build)], capture_output=True, text=True,
                                    env=self.env)
        self.assertEqual(configured.returncode, 0, configured.stdout + configured.stderr)
        for target in ("Patterns", "FromFile"):
            built = subprocess.run(["cmake", "--build", str(build), "--target", target], capture_output=True,
                                   text=True, env=self.env)
            self.assertEqual(built.returncode, 0, built.stdout + built.stderr)
            self.assertEqual(self.listed(build / f"{target}.exe"), KEPT)
        # Without FOLLOW_LINKS the build fails on the link, and writes nothing.
        built = subprocess.run(["cmake", "--build", str(build), "--target", "Linked"], capture_output=True, text=True,
                               env=self.env)
        self.assertNotEqual(built.returncode, 0)
        self.assertIn("is a symbolic link", built.stdout + built.stderr)
        self.assertFalse((build / "Linked.exe").exists())


class WindowsBuildExclusionsTest(WineTestCase):
    """Both builds on one tree without links (Wine would show them as
    files), and the refusals of both."""

    def setUp(self):
        super().setUp()
        if not WINDOWS_PACK.exists():
            self.fail(f"{WINDOWS_PACK} is missing: run scripts/build (or make windows-tool)")
        self.app_tree(TREE)
        (self.work / "exclude.txt").write_bytes(EXCLUDE_FILE)
        (self.work / "a folder").mkdir()
        (self.work / "empty.txt").write_bytes(b"")
        (self.work / "broken.txt").write_bytes(b"*.pdb\r\n[oops\r\n")

    def windows(self, *args):
        result = self.prefix.run(WINDOWS_PACK, *map(str, args), cwd=self.work, capture_output=True, timeout=300)
        return result.returncode, result.stdout.decode("utf-8"), result.stderr.decode("utf-8").replace("\\", "/")

    def linux(self, *args):
        result = subprocess.run([str(harness.PACK), *map(str, args)], cwd=self.work, capture_output=True,
                                timeout=300, env=dict(os.environ, XDG_CACHE_HOME=str(self.work / "cache")))
        return result.returncode, result.stdout.decode("utf-8"), result.stderr.decode("utf-8")

    def test_both_builds_leave_out_the_same_files_and_write_the_same_archive(self):
        for options in (["--exclude", "*.pdb", "--exclude", ".git/", "--exclude", "/tests"],
                        ["--exclude-from", "exclude.txt"],
                        ["--exclude", "**/*.PDB", "--exclude", "node_modules/**", "--exclude", "[.t]*/"],
                        ["--exclude-from", "empty.txt", "--exclude", "lib\\helper.*"]):
            with self.subTest(options=options):
                win = self.windows("pack", "app", "-o", "win.cva", "--no-cache", *options)
                lin = self.linux("pack", "app", "-o", "linux.cva", "--no-cache", *options)
                self.assertEqual((win[0], lin[0]), (0, 0), win[2] + lin[2])
                self.assertEqual((self.work / "win.cva").read_bytes(), (self.work / "linux.cva").read_bytes())
                self.assertEqual(win[2].replace("win.cva", "OUT"), lin[2].replace("linux.cva", "OUT"))

    def test_both_builds_refuse_the_same_patterns_and_files(self):
        cases = [
            (["--exclude", ""], 2, "--exclude \"\": an empty pattern"),
            (["--exclude", "/"], 2, "names APP_DIR itself"),
            (["--exclude", "a/../b"], 2, "'..'"),
            (["--exclude", "[ab"], 2, "no closing ']'"),
            (["--exclude", "x" * 5000 + "["], 2, "no closing ']'"),
            (["--exclude-from", "missing.txt"], 1, "--exclude-from missing.txt: cannot open"),
            (["--exclude-from", "a folder"], 1, "--exclude-from a folder: is a folder"),
            (["--exclude-from", "broken.txt"], 1, "--exclude-from broken.txt:2: \"[oops\": '[' has no closing"),
            (["--exclude", "**"], 1, "holds no files once the exclusions leave out"),
        ]
        for options, status, words in cases:
            with self.subTest(options=options[:2] if len(options[-1]) < 100 else "long"):
                win = self.windows("pack", "app", "-o", "out.cva", "--no-cache", *options)
                lin = self.linux("pack", "app", "-o", "out.cva", "--no-cache", *options)
                self.assertEqual(lin[0], status, lin[2])
                self.assertIn(words, lin[2])
                self.assertEqual(win, lin)
                self.assertFalse((self.work / "out.cva").exists())

    def test_a_followed_link_packs_as_the_file_it_leads_to_on_both(self):
        os.symlink("node_modules/pkg/package.json", self.work / "app" / "package.json")
        win = self.windows("pack", "app", "-o", "win.cva", "--no-cache", "--follow-links")
        lin = self.linux("pack", "app", "-o", "linux.cva", "--no-cache", "--follow-links")
        self.assertEqual((win[0], lin[0]), (0, 0), win[2] + lin[2])
        self.assertEqual((self.work / "win.cva").read_bytes(), (self.work / "linux.cva").read_bytes())


if __name__ == "__main__":
    unittest.main()
