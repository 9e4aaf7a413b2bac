"""A hostile or awkward disk and console, on real launchers under Wine 8: what
the silent-install wipe does with links, hard links and read-only files it
finds in the install folder, and how lines reach a console opened for writing
only, a message-mode pipe and character devices.

What Wine 8 cannot show: it makes no Windows links (a Unix symlink is what it
shows instead, and no Win32 call removes one as itself, so the wipe leaves it
and stops there; Windows removes a real link as itself), and the delete with
POSIX semantics always fails under it, so only the classic delete runs here,
which is where read-only files and hard links matter."""
import hashlib
import os
import re
import shutil
import stat
import subprocess
import tempfile
import threading
import unittest
from pathlib import Path

from tests.e2e import harness
from tests.e2e.harness import SPAWN, USER, WINE, WINESERVER, WineTestCase

EXECUTING = rf"executing C:\users\{USER}\AppData\Local\corvanta\.\corvanta.exe"
# Deep enough that a progress line naming it is well over 512 bytes.
LONG = "/".join("component-%02d-of-a-rather-long-path" % i for i in range(15)) + "/far.txt"
NON_ASCII = "é日本/Ωж.txt"


def straddling_path():
    """A path whose "writing " line has its 512th byte inside a three-byte
    character: the console writer converts a long line in pieces of 512
    bytes, which must end at a character boundary. An ASCII folder name sets
    where the ideographs after it fall."""
    start = len(rf"writing C:\users\{USER}\AppData\Local\corvanta".encode() + b"\\.\\")
    ideographs = "長い道のり" * 16  # 80 characters, 240 bytes: within Linux's 255 bytes a name
    for into in range(232, 0, -3):  # 512 is `into` bytes into the ideographs, one past a boundary
        pad = 512 - start - 1 - into
        if 0 < pad <= 255:
            return "p" * pad + "/" + ideographs + "/" + ideographs + "/f.txt"
    raise AssertionError("no folder name places the cut for this user name")


STRADDLING = straddling_path()
APP = {
    "corvanta.exe": harness.TRIVIAL,
    "readme.txt": b"Read me.\n",
    NON_ASCII: b"accents and ideographs\n",
    LONG: b"far away\n",
    STRADDLING: b"cut in a character\n",
}
NOBODY = 65534

shared = None
fixture = {}


def setUpModule():
    global shared
    shared = Path(tempfile.mkdtemp(prefix="corvanta-hostile-"))
    unittest.addModuleCleanup(shutil.rmtree, shared, True)
    app = harness.write_tree(shared / "app", APP)
    archive = harness.pack(app, shared / "app.bin")
    fixture["app"] = app
    fixture["records"] = harness.read_archive(archive.read_bytes())[0]
    fixture["launcher"] = harness.make_launcher(shared / "corvanta.exe", archive=archive)
    assert len(("skip .\\" + LONG).encode()) > 512


def snapshot(root):
    """{relative path: bytes} of every file below `root`, links not followed."""
    files = {}
    for folder, _, names in os.walk(root):
        for name in names:
            path = Path(folder) / name
            if not path.is_symlink():
                files[path.relative_to(root).as_posix()] = path.read_bytes()
    return files


# The wipe's cases: what is put into an unpacked install folder (`plant`,
# given the folder and a folder outside the prefix) and what must hold after
# a silent install (`check`, given the test, the same two folders).
def plant_file_link(install, outside):
    (outside / "secret.txt").write_bytes(b"not the launcher's\n")
    (install / "plugins/old").mkdir(parents=True)
    os.symlink(outside / "secret.txt", install / "plugins/old/linked.txt")


def check_file_link(test, install, outside):
    test.assertEqual((outside / "secret.txt").read_bytes(), b"not the launcher's\n")
    # Wine cannot remove the link as itself: it stays, and so does its folder.
    test.assertTrue((install / "plugins/old/linked.txt").is_symlink())


def plant_hard_link(install, outside):
    for rel in ("notes.txt", "data/settings.ini"):  # one the listing meets first, one deeper
        (install / rel).parent.mkdir(parents=True, exist_ok=True)
        (install / rel).write_bytes(b"stale " + rel.encode())
        os.chmod(install / rel, 0o444)
        os.link(install / rel, outside / rel.replace("/", "-"))


def check_hard_link(test, install, outside):
    for rel in ("notes.txt", "data/settings.ini"):
        other = outside / rel.replace("/", "-")
        test.assertEqual(other.read_bytes(), b"stale " + rel.encode())
        test.assertEqual(stat.S_IMODE(other.stat().st_mode), 0o444, "the other link lost read-only")
        test.assertEqual(other.stat().st_nlink, 1)  # the install folder's link is gone
        test.assertFalse((install / rel).exists())


WIPE_CASES = [
    # name, plant, check; each failed before the wipe learnt it: the link's
    # target was deleted; the other link was left writable.
    ("a Unix symlink to a file outside, two folders down", plant_file_link, check_file_link),
    ("read-only files with a second hard link outside", plant_hard_link, check_hard_link),
]


def reachable_by_others(path):
    """Whether every folder above `path` lets other users through."""
    for folder in [Path(path), *Path(path).parents]:
        if not folder.stat().st_mode & stat.S_IXOTH:
            return False
    return True


class WipeTest(WineTestCase):
    def setUp(self):
        super().setUp()
        self.install = self.prefix.install_dir

    def install_app(self):
        shutil.copytree(fixture["app"], self.install, dirs_exist_ok=True)

    def test_wipe_never_acts_through_a_link(self):
        for index, (name, plant, check) in enumerate(WIPE_CASES):
            with self.subTest(name):
                shutil.rmtree(self.install, ignore_errors=True)
                outside = self.work / ("outside-%d" % index)
                outside.mkdir()
                self.install_app()
                plant(self.install, outside)
                code, out, err = self.prefix.spawn(fixture["launcher"],
                                                   cmdline='"corvanta.exe" --silent-install')
                self.assertEqual((code, err), (0, ""))
                self.assertEqual(out.splitlines()[-1], EXECUTING)
                check(self, self.install, outside)
                after = snapshot(self.install)
                for rel, content in snapshot(fixture["app"]).items():
                    self.assertEqual(after.get(rel), content, rel)

    def test_read_only_stale_files_are_wiped_for_an_unprivileged_user(self):
        """Wine 8 refuses a user other than root to open a read-only file for
        attribute writing (root passes every Unix permission check). As root
        this runs the launcher as `nobody`, in a prefix of its own made in a
        folder that user can reach; otherwise as the user running the test."""
        if os.geteuid() != 0:
            self.run_unprivileged(self.prefix.env, self.prefix.install_dir, USER)
            return
        top = Path(tempfile.gettempdir())
        if not reachable_by_others(top):
            self.skipTest(f"{top} is not reachable by other users: no folder for nobody's prefix")
        home = Path(tempfile.mkdtemp(prefix="corvanta-nobody-", dir=top))
        self.addCleanup(shutil.rmtree, home, True)
        os.chmod(home, 0o755)
        os.chown(home, NOBODY, NOBODY)
        launcher = shutil.copy(fixture["launcher"], home / "corvanta.exe")
        os.chmod(launcher, 0o755)
        env = {key: value for key, value in self.prefix.env.items() if key not in ("WINEPREFIX",)}
        env.update(HOME=str(home), USER="nobody", LOGNAME="nobody", WINEPREFIX=str(home / "prefix"))
        # Started in its own folder: the test's may be one nobody cannot enter.
        as_nobody = dict(user=NOBODY, group=NOBODY, extra_groups=[], cwd=home)
        try:
            subprocess.run([WINE, "wineboot", "-i"], env=env, capture_output=True, timeout=300,
                           **as_nobody)
        except PermissionError:
            self.skipTest("cannot run a process as nobody here")
        self.addCleanup(subprocess.run, [WINESERVER, "-k"], env=env, capture_output=True,
                        **as_nobody)
        install = home / "prefix/drive_c/users/nobody/AppData/Local/corvanta"
        self.run_unprivileged(env, install, "nobody", as_nobody, launcher)

    def run_unprivileged(self, env, install, user, as_user=None, launcher=None):
        """A silent install over read-only stale files, one at the top and
        one in a subfolder."""
        as_user = as_user or {}
        for rel, content in (("stale/old.dll", b"stale"), ("notes.txt", b"mine")):
            (install / rel).parent.mkdir(parents=True, exist_ok=True)
            (install / rel).write_bytes(content)
            os.chmod(install / rel, 0o444)
        if as_user:
            for path in [install, *install.rglob("*")]:
                os.chown(path, NOBODY, NOBODY)
        result = subprocess.run([WINE, str(launcher or fixture["launcher"]), "--silent-install"],
                                env=env, capture_output=True, timeout=120, **as_user)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stdout.decode().splitlines()[-1], EXECUTING.replace(USER, user))
        # Wiped, then unpacked afresh: nothing but the archive's files.
        self.assertEqual(snapshot(install), snapshot(fixture["app"]))


def read_messages(path):
    """The messages spawn.exe recorded from a message-mode pipe, in order."""
    data, messages = Path(path).read_bytes(), []
    while data:
        length, _, data = data.partition(b":")
        messages.append(data[:int(length)].decode())
        data = data[int(length):]
    return messages


class ConsoleTest(WineTestCase):
    """Each line a whole write, and a console written as characters."""

    def setUp(self):
        super().setUp()
        # The tree as a run leaves it, but the long entries stale: the run
        # prints "skip " lines, "writing " lines well over 512 bytes (one of
        # them with a character across byte 512) and their digests.
        shutil.copytree(fixture["app"], self.prefix.install_dir)
        for rel in (LONG, STRADDLING):
            (self.prefix.install_dir / rel).write_bytes(b"stale")

    def expected_lines(self):
        lines = []
        for path, _, md5 in fixture["records"]:
            path, md5 = path.decode(), md5.decode()
            if path[2:].replace("\\", "/") in (LONG, STRADDLING):
                lines += [rf"writing C:\users\{USER}\AppData\Local\corvanta" + "\\" + path,
                          md5 + " -> " + hashlib.md5(b"stale").hexdigest()]
            else:
                lines.append("skip " + path)
        return lines + [EXECUTING]

    def spawn_with_terminal(self, *args):
        """spawn.exe with a terminal as its standard input: Wine then gives it
        a console (it can make none without a display otherwise)."""
        self.prefix.boot()
        master, slave = os.openpty()

        def drain():  # the console draws on the terminal; keep it from filling
            try:
                while os.read(master, 65536):
                    pass
            except OSError:
                pass
        reader = threading.Thread(target=drain, daemon=True)
        reader.start()
        try:
            return subprocess.run([WINE, str(SPAWN), *args], stdin=slave, capture_output=True,
                                  env=self.prefix.env, timeout=120)
        finally:
            os.close(slave)
            reader.join(timeout=10)
            os.close(master)

    def test_lines_reach_each_kind_of_handle_whole(self):
        launcher = self.prefix.windows_path(fixture["launcher"])
        stale = (self.prefix.install_dir / LONG)
        for name, stdout, check in (
            # Each write is one message: a line of 512 bytes or more went out
            # as two writes (text, then line feed).
            ("a message-mode pipe", "message-pipe", self.check_messages),
            # GetConsoleMode fails on it: the line went out as UTF-8 bytes,
            # shown as other characters.
            ("a console opened for writing only", "console-write-only", self.check_console),
            # A character device that is no console: the bytes after the
            # console write is refused (unchanged before).
            ("NUL", "nul", None),
        ):
            with self.subTest(name):
                stale.write_bytes(b"stale")
                (self.prefix.install_dir / STRADDLING).write_bytes(b"stale")
                record = self.work / (stdout + ".txt")
                spec = stdout if stdout == "nul" else stdout + ":" + self.prefix.windows_path(record)
                result = self.spawn_with_terminal("--stdout", spec, "--stderr",
                                                  "file:" + self.prefix.windows_path(self.work / "err.txt"),
                                                  launcher)
                report = result.stdout.decode("utf-8", "replace")
                if "exit-code: " not in report and stdout == "console-write-only":
                    self.skipTest("Wine gives no console here: " + report)
                self.assertIn("exit-code: 0x00000000", report, result.stderr)
                self.assertEqual((self.work / "err.txt").read_bytes(), b"")
                self.assertEqual(stale.read_bytes(), APP[LONG])  # the run went all the way
                if check:
                    check(record)

    def check_messages(self, record):
        self.assertEqual(read_messages(record), [line + "\n" for line in self.expected_lines()])

    def check_console(self, record):
        mode, *rows = record.read_text(encoding="utf-8").split("\n")
        # The handle is what the case is about: one GetConsoleMode refuses.
        self.assertTrue(mode.startswith("GetConsoleMode: error"), mode)
        # The console wraps long lines at its width: compare the text as a whole.
        text = "".join(rows)
        self.assertIn("skip .\\" + NON_ASCII.replace("/", "\\"), text)
        self.assertEqual(text, "".join(self.expected_lines()))


class LongPathTest(WineTestCase):
    """Paths past 260 characters reach the system in the \\?\ form. Wine 8
    has no 260-character limit, so an install works without the prefix too;
    what the launcher hands each file call is seen in Wine's trace of the
    "file" channel instead, which names the path as the caller gave it."""

    # A file call of the Win32 layer and the path it was given, as Wine's
    # trace prints it: backslashes doubled, and cut short, with "... after
    # the closing quote, past about 250 characters.
    CALL = re.compile(r'trace:file:(?!Nt|Rtl|nt_|wine_)(\w+) \(?L"((?:[^"\\]|\\.)*)"(\.\.\.)?')

    def test_every_file_call_under_the_install_folder_gets_the_extended_form(self):
        install = rf"C:\users\{USER}\AppData\Local\corvanta"
        self.assertGreater(len(install + "\\" + LONG), 260)
        for args in ([], ["--silent-install"]):
            with self.subTest(args=args):
                shutil.rmtree(self.prefix.install_dir, ignore_errors=True)
                result = self.prefix.run(fixture["launcher"], *args, env={"WINEDEBUG": "-all,trace+file"},
                                         capture_output=True)
                self.assertEqual(result.returncode, 0, result.stderr[-2000:])
                self.assertEqual(snapshot(self.prefix.install_dir), snapshot(fixture["app"]))
                calls = [(name, path.replace("\\\\", "\\"), bool(cut))
                         for name, path, cut in self.CALL.findall(result.stderr.decode("utf-8", "replace"))]
                mine = [call for call in calls if install.lower() in call[1].lower()]
                # The long entries' folders and files were created through
                # calls whose paths the trace had to cut.
                long_calls = {name for name, path, cut in mine if cut and "component-" in path}
                self.assertLessEqual({"CreateDirectoryW", "CreateFileW"}, long_calls)
                plain = [call for call in mine if not call[1].startswith("\\\\?\\")]
                self.assertEqual(plain, [])
