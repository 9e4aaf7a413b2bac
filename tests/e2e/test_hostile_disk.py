"""A hostile or awkward disk and console, on real launchers under Wine 8: what
the silent-install wipe does with links, hard links and read-only files it
finds in the install folder, what a start creates where a folder of the
install folder is a link, how a name that is a link or a file with other
names is healed, and how lines reach a console opened for writing only, a
message-mode pipe and character devices.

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
APP_RAN = "recorder ran"  # the recorder's own line, on the inherited stdout
# Entries in nested folders below one that a test turns into a link.
NESTED = {
    "corvanta.exe": harness.TRIVIAL,
    "keep.txt": b"beside the folder\n",
    "sub/new.txt": b"new in sub\n",
    "sub/deep/er/f.txt": b"three levels down\n",
}
# Two versions of one application: an update over an install of v1.
V1 = {"corvanta.exe": harness.TRIVIAL, "data/v.txt": b"version 1\n"}
V2 = {"corvanta.exe": harness.RECORDER, "data/v.txt": b"version 2\n"}
FOREIGN = b"not the launcher's\n"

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
    for name, files in (("nested", NESTED), ("v1", V1), ("v2", V2)):
        app = harness.write_tree(shared / ("app-" + name), files)
        fixture[name + "-app"] = app
        archive = harness.pack(app, shared / (name + ".bin"))
        fixture[name + "-records"] = harness.read_archive(archive.read_bytes())[0]
        (shared / name).mkdir()
        fixture[name] = harness.make_launcher(shared / name / "corvanta.exe", archive=archive)


def snapshot(root):
    """{relative path: bytes} of every file below `root`, links not followed."""
    files = {}
    for folder, _, names in os.walk(root):
        for name in names:
            path = Path(folder) / name
            if not path.is_symlink():
                files[path.relative_to(root).as_posix()] = path.read_bytes()
    return files


def tree(root):
    """{relative path: bytes, "folder", or "-> target" for a link} of
    everything below `root`, links not followed."""
    root, found = Path(root), {}
    for folder, folders, names in os.walk(root):
        for name in folders + names:
            path = Path(folder) / name
            rel = path.relative_to(root).as_posix()
            if path.is_symlink():
                found[rel] = "-> " + os.readlink(path)
            else:
                found[rel] = "folder" if path.is_dir() else path.read_bytes()
    return found


def expected_progress(records, install):
    """The lines the entries print, given the install folder as the launcher's
    queries see it (links followed): none for a missing file, "skip " for a
    current one, the two "writing " lines for a differing one."""
    lines = []
    for path, _, md5 in records:
        path, md5 = path.decode(), md5.decode()
        on_disk = install / path[2:].replace("\\", "/")
        if not on_disk.is_file():
            continue
        disk = hashlib.md5(on_disk.read_bytes()).hexdigest()
        if disk == md5:
            lines.append("skip " + path)
        else:
            lines += [rf"writing C:\users\{USER}\AppData\Local\corvanta" + "\\" + path, md5 + " -> " + disk]
    return lines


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


# A folder of the install folder replaced by a link: (name, the level that
# becomes a link, where it points: "outside", "inside" (a folder of the
# install folder itself) or "dangling", files already where it points). The
# launcher carries a file below each level. Every case created the entries'
# folders and files where the link led, or (inside) beside another folder's
# files; a file already there that differs is only read. Wine 8 shows a Unix
# symlink to a folder as the folder it points at, on a handle; Windows would
# show a junction as a reparse point.
FOLDER_LINK_CASES = [
    ("sub links to an empty folder outside", "sub", "outside", {}),
    ("sub/deep links to an empty folder outside", "sub/deep", "outside", {}),
    ("sub/deep/er links to an empty folder outside", "sub/deep/er", "outside", {}),
    ("sub links outside, where new.txt differs", "sub", "outside", {"new.txt": FOREIGN}),
    ("sub links to a folder inside the install folder", "sub", "inside", {"mine.txt": FOREIGN}),
    ("sub is a link whose target is gone", "sub", "dangling", {}),
]


class FolderLinkTest(WineTestCase):
    """Nothing is created outside the install folder, nor anywhere a link
    leads: the entries behind the link are failed writes, passed over."""

    def setUp(self):
        super().setUp()
        self.install = self.prefix.install_dir

    def test_nothing_is_created_where_a_folder_link_leads(self):
        for index, (name, level, where, files) in enumerate(FOLDER_LINK_CASES):
            for silent in (False, True):
                with self.subTest(name, silent_install=silent):
                    shutil.rmtree(self.install, ignore_errors=True)
                    shutil.copytree(fixture["nested-app"], self.install)
                    shutil.rmtree(self.install / level)
                    if where == "inside":
                        target = self.install / "other"
                    else:
                        target = self.work / ("outside-%d-%d" % (index, silent))
                    if where != "dangling":
                        harness.write_tree(target, files)
                    os.symlink(target, self.install / level)
                    before_outside = tree(target) if where != "dangling" else None
                    expected = expected_progress(fixture["nested-records"], self.install)
                    cmdline = '"corvanta.exe"' + (" --silent-install" if silent else "")
                    code, out, err = self.prefix.spawn(fixture["nested"], cmdline=cmdline)
                    out = out.splitlines()
                    self.assertEqual((code, err), (0, ""))
                    if silent:  # what the wipe removed before it stopped at the link is not known
                        self.assertEqual(out[-1:], [EXECUTING])
                    else:
                        self.assertEqual(out, expected + [EXECUTING])
                    if where == "dangling":
                        self.assertFalse(target.exists(), "created where the link points")
                    else:
                        self.assertEqual(tree(target), before_outside)
                    self.assertTrue((self.install / level).is_symlink())
                    # Everything not behind the link is unpacked.
                    after = snapshot(self.install)
                    for rel, content in snapshot(fixture["nested-app"]).items():
                        if not rel.startswith(level + "/"):
                            self.assertEqual(after.get(rel), content, rel)


def plant_other_name(install, outside):
    """corvanta.exe with a second hard link outside."""
    os.link(install / "corvanta.exe", outside / "other.exe")
    return {outside / "other.exe": V1_EXE}


def plant_program_link(install, outside):
    """corvanta.exe a symlink to v1's program outside."""
    shutil.copy(harness.TRIVIAL, outside / "program.exe")
    (install / "corvanta.exe").unlink()
    os.symlink(outside / "program.exe", install / "corvanta.exe")
    return {outside / "program.exe": V1_EXE}


def plant_inside_link(install, outside):
    """corvanta.exe a symlink to a file of the install folder itself."""
    (install / "old").mkdir()
    (install / "corvanta.exe").rename(install / "old/v1.exe")
    os.symlink("old/v1.exe", install / "corvanta.exe")
    return {install / "old/v1.exe": V1_EXE}


def plant_dangling_link(install, outside):
    """data/v.txt a link to a name outside that is not there."""
    (install / "data/v.txt").unlink()
    os.symlink(outside / "gone.txt", install / "data/v.txt")
    return {outside / "gone.txt": None}


def plant_read_only_other_name(install, outside):
    """data/v.txt read-only, with a second hard link outside (the attribute
    is the file's, shared by both names)."""
    os.link(install / "data/v.txt", outside / "v.txt")
    os.chmod(install / "data/v.txt", 0o444)
    return {outside / "v.txt": V1["data/v.txt"]}


def plant_held_other_name(install, outside):
    """data/v.txt with a second hard link outside, held open without write
    sharing by another program (the test's hold)."""
    os.link(install / "data/v.txt", outside / "v.txt")
    return {outside / "v.txt": V1["data/v.txt"]}


V1_EXE = harness.TRIVIAL.read_bytes() if harness.TRIVIAL.exists() else None
# An update (v2) over an install of v1 whose name is a link or has another
# name: (case, plant, whether the name is replaced by v2's file). Each stayed
# v1 for good and started v1 (or the program outside); a read-only file and
# a held one stay as they are, as any file that cannot be written: a
# read-only one until a silent install, a held one until it is let go. Wine
# 8 makes no Windows links; on Windows a symbolic link at the name is opened
# as itself and replaced the same way, which cannot be staged here.
NAME_CASES = [
    ("a second hard link outside", plant_other_name, True),
    ("a symlink to a program outside", plant_program_link, True),
    ("a symlink to a file inside the install folder", plant_inside_link, True),
    ("a dangling symlink", plant_dangling_link, True),
    ("read-only, with a second hard link outside", plant_read_only_other_name, False),
    ("held, with a second hard link outside", plant_held_other_name, False),
]


class NameBehindLinkTest(WineTestCase):
    def setUp(self):
        super().setUp()
        self.install = self.prefix.install_dir
        self.starts = self.work / "starts.jsonl"

    def hold(self, path):
        """Keeps `path` open in another Wine process, sharing read access only."""
        self.prefix.boot()
        holder = subprocess.Popen([WINE, str(harness.PROGRAMS / "hold.exe"), self.prefix.windows_path(path)],
                                  stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=self.prefix.env)
        self.assertEqual(holder.stdout.readline(), b"held\n")

        def release():
            holder.stdin.close()
            holder.wait(timeout=120)
            holder.stdout.close()
        self.addCleanup(lambda: holder.poll() is not None or release())
        return release

    def test_an_update_replaces_the_name_and_nothing_else(self):
        for index, (name, plant, healed) in enumerate(NAME_CASES):
            for silent in (False, True):
                with self.subTest(name, silent_install=silent):
                    shutil.rmtree(self.install, ignore_errors=True)
                    outside = self.work / ("outside-%d-%d" % (index, silent))
                    outside.mkdir()
                    shutil.copytree(fixture["v1-app"], self.install)
                    others = plant(self.install, outside)
                    release = self.hold(self.install / "data/v.txt") if plant is plant_held_other_name else None
                    self.starts.unlink(missing_ok=True)
                    cmdline = '"corvanta.exe"' + (" --silent-install" if silent else "")
                    code, out, err = self.prefix.spawn(
                        fixture["v2"], cmdline=cmdline, env={"RECORDER_OUT": self.prefix.windows_path(self.starts)})
                    if release:
                        release()
                    out = out.splitlines()
                    self.assertEqual((code, err), (0, ""))
                    # What the link led to, or the other name, is as it was.
                    for path, content in others.items():
                        if content is None:
                            self.assertFalse(path.exists() or path.is_symlink(), "created where the link points")
                        else:
                            self.assertEqual(path.read_bytes(), content, path)
                    replaced = healed or (silent and plant is plant_read_only_other_name)
                    # The install folder's name is gone from each, unless it stays.
                    for path in others:
                        if path.exists():
                            self.assertEqual(path.stat().st_nlink, 1 if replaced else 2, path)
                    if plant is plant_read_only_other_name:
                        self.assertEqual(stat.S_IMODE((outside / "v.txt").stat().st_mode), 0o444)
                    # The install heals: v2's files in place, v2 started,
                    # nothing left beside them.
                    after = tree(self.install)
                    if plant is plant_inside_link:
                        self.assertEqual(after.pop("old/v1.exe"), V1_EXE)
                        after.pop("old")
                    if replaced:
                        self.assertEqual(after, tree(fixture["v2-app"]))
                    else:  # the v1 file stays, out of date; the rest is v2
                        self.assertEqual(after.pop("data/v.txt"), V1["data/v.txt"])
                        expected = tree(fixture["v2-app"])
                        del expected["data/v.txt"]
                        self.assertEqual(after, expected)
                        self.assertIn("writing " + EXECUTING[len("executing "):-len("corvanta.exe")]
                                      + r"data\v.txt", out)
                    self.assertEqual(out[-2:], [EXECUTING, APP_RAN])
                    self.assertEqual(len(self.recorded_starts(self.starts)), 1)

    def test_names_taken_beside_it_are_never_opened(self):
        """The new file is written beside the name under a name of its own,
        taken fresh: whatever has such a name already (a start ended before
        its rename, a link planted there) is passed by and left as it is."""
        link_out = lambda install, outside, name: os.symlink(outside / "target.txt", install / name)
        dangling = lambda install, outside, name: os.symlink(outside / ("gone-" + name), install / name)
        plain = lambda install, outside, name: (install / name).write_bytes(FOREIGN)
        letters = "abcdefghijklmnop"
        for name, planted, healed in (
                ("the first three taken: a link out, a dangling link out, a file",
                 dict(zip(letters, (link_out, dangling, plain))), True),
                ("all sixteen taken", {letter: plain for letter in letters}, False)):
            with self.subTest(name):
                shutil.rmtree(self.install, ignore_errors=True)
                outside = self.work / ("outside-" + str(len(planted)))
                outside.mkdir()
                (outside / "target.txt").write_bytes(FOREIGN)
                shutil.copytree(fixture["v1-app"], self.install)
                os.link(self.install / "data/v.txt", outside / "v.txt")
                for letter, plant in planted.items():
                    plant(self.install / "data", outside, ".corvanta-new-" + letter)
                before_outside, before = tree(outside), tree(self.install / "data")
                del before["v.txt"]
                code, out, err = self.prefix.spawn(
                    fixture["v2"], env={"RECORDER_OUT": self.prefix.windows_path(self.starts)})
                self.assertEqual((code, err), (0, ""))
                self.assertEqual(out.splitlines()[-2:], [EXECUTING, APP_RAN])
                self.assertEqual(tree(outside), before_outside)  # nothing created or changed there
                after = tree(self.install / "data")
                self.assertEqual(after.pop("v.txt"), V2["data/v.txt"] if healed else V1["data/v.txt"])
                self.assertEqual(after, before)
                self.assertEqual((outside / "v.txt").stat().st_nlink, 1 if healed else 2)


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
                # Folders and files below the install folder are created
                # relative to their parent's handle, with no path; what still
                # takes a long entry's whole path (its metadata query) did so
                # through a call whose path the trace had to cut.
                long_calls = {name for name, path, cut in mine if cut and "component-" in path}
                self.assertTrue(long_calls, mine[-5:])
                plain = [call for call in mine if not call[1].startswith("\\\\?\\")]
                self.assertEqual(plain, [])
