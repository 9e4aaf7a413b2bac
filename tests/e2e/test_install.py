"""The install folder, the silent-install wipe and the per-file extraction, on
real launchers under Wine 8: what a run writes, skips, reports and leaves
alone, which failures end it and which are passed over, and what the wipe
removes.

Expected progress lines come from one rule applied to the tree as it was
before the run (`progress`): a missing file gives no line, a current one
"skip " + its stored path, a differing one "writing " + the joined path and
"stored -> disk". Where Wine 8 cannot show what Windows does, the test says
so and checks the part Wine shows."""
import hashlib
import os
import random
import re
import shutil
import subprocess
import tempfile
import unittest
from pathlib import Path

from tests.e2e import harness
from tests.e2e.harness import FAIL_FAST_STATUS, USER, WineTestCase

INSTALL_DIR = rf"C:\users\{USER}\AppData\Local\corvanta"
EXECUTING = "executing " + INSTALL_DIR + r"\.\corvanta.exe"
APP_RAN = "recorder ran"  # the recorder's own line, on the inherited stdout
OLD_TIME = 1_000_000_000  # a modification time no run can give a file

# Deep enough that the joined target path is over 260 characters. Wine 8 puts
# no 260-character limit on paths without the \\?\ prefix, so here this shows
# a long path read, written and printed as joined; Windows also needs the prefix.
LONG = "deep/" + "/".join("level-%02d-of-a-long-folder-name" % i for i in range(9)) + "/far.txt"
_random = random.Random(4)
APP = {
    "corvanta.exe": harness.RECORDER,
    "lib/core.dll": bytes(_random.getrandbits(8) for _ in range(300_000)),
    "data/settings.json": b'{"theme": "dark"}\n',
    "data/images/deep/icon.bin": bytes(_random.getrandbits(8) for _ in range(5000)),
    "data/empty.txt": b"",
    "readme.txt": b"Read me.\n",
    LONG: b"far away\n",
}

# The archive's order as the packer sorts the tree (each folder's files before
# its folders, each by upper case), written out rather than read back.
ORDER = ["corvanta.exe", "readme.txt", "data/empty.txt", "data/settings.json", "data/images/deep/icon.bin",
         LONG, "lib/core.dll"]

shared = None
fixture = {}  # built once for the module


def setUpModule():
    global shared
    shared = Path(tempfile.mkdtemp(prefix="corvanta-install-"))
    unittest.addModuleCleanup(shutil.rmtree, shared, True)  # also when building fails
    app = harness.write_tree(shared / "app", APP)
    archive = harness.pack(app, shared / "app.bin")
    records, launch = harness.read_archive(archive.read_bytes())
    fixture["app"] = app
    fixture["records"] = records
    fixture["launcher"] = harness.make_launcher(shared / "corvanta.exe", archive=archive)
    assert len(INSTALL_DIR + "\\.\\" + LONG) > 260

    # Hand-made: one stored digest in upper case, and the fifth stream cut short.
    upper = next(i for i, r in enumerate(records) if r[2] != r[2].upper())
    fixture["upper_index"] = upper
    changed = list(records)
    changed[upper] = (records[upper][0], records[upper][1], records[upper][2].upper())
    fixture["upper"] = link(shared, "upper", harness.write_archive(changed, launch))
    changed = list(records)
    path, stream, md5 = records[4]
    changed[4] = (path, stream[:len(stream) // 2], md5)
    fixture["damaged"] = link(shared, "damaged", harness.write_archive(changed, launch))


def link(folder, name, archive_bytes):
    archive = folder / (name + ".bin")
    archive.write_bytes(archive_bytes)
    return harness.embed_archive(archive, folder / (name + ".exe"))


def rel_of(record):
    """The record's stored path (.\\a\\b) as a path relative to the install folder."""
    return record[0].decode()[2:].replace("\\", "/")


def snapshot(root):
    """{relative path: bytes} of every file below `root`, folder links not
    followed; a file link gives its target's bytes, a dangling one nothing."""
    root = Path(root)
    files = {}
    for folder, _, names in os.walk(root):
        for name in names:
            path = Path(folder) / name
            if path.exists():
                files[path.relative_to(root).as_posix()] = path.read_bytes()
    return files


class InstallCase(WineTestCase):
    def setUp(self):
        super().setUp()
        self.install = self.prefix.install_dir
        self.starts = self.work / "starts.jsonl"

    def launch(self, exe=None, *args):
        """Runs a launcher from a Windows parent: (full exit code, stdout lines, stderr)."""
        exe = exe or fixture["launcher"]
        cmdline = subprocess.list2cmdline([harness.Prefix.windows_path(exe), *args])
        code, out, err = self.prefix.spawn(
            exe, cmdline=cmdline, env={"RECORDER_OUT": harness.Prefix.windows_path(self.starts)})
        self.assertNotIn("\r", out)
        return code, out.splitlines(), err

    def install_app(self, overrides=None):
        """Puts the packed tree in the install folder as a run would leave it,
        then applies {relative path: bytes or None (absent)}."""
        shutil.copytree(fixture["app"], self.install, dirs_exist_ok=True)
        for rel, content in (overrides or {}).items():
            target = self.install / rel
            if content is None:
                target.unlink()
            else:
                target.write_bytes(content)

    def progress(self, before):
        """The lines the entries should print, given the files as they were
        ({relative path: bytes}), from the application's own files and the
        test's own digests: in ORDER, "skip" for a file that holds what was
        packed, "writing" and the packed and found digests for one that holds
        other bytes, nothing for one that is not there."""
        packed, lines = snapshot(fixture["app"]), []
        for rel in ORDER:
            stored_path = ".\\" + rel.replace("/", "\\")
            content = before.get(rel)
            if content is None:
                continue
            if content == packed[rel]:
                lines.append("skip " + stored_path)
            else:
                lines += ["writing " + INSTALL_DIR + "\\" + stored_path,
                          hashlib.md5(packed[rel]).hexdigest() + " -> " + hashlib.md5(content).hexdigest()]
        return lines

    def assertUnpacked(self, rels=None):
        """The named entries (default: all) are on disk byte for byte as packed."""
        packed = snapshot(fixture["app"])
        disk = snapshot(self.install)
        for rel in rels if rels is not None else packed:
            self.assertEqual(disk.get(rel), packed[rel], rel)

    def set_old_times(self):
        for folder, _, names in os.walk(self.install):
            for name in names:
                os.utime(Path(folder) / name, (OLD_TIME, OLD_TIME))

    def mtime(self, rel):
        return (self.install / rel).stat().st_mtime

    def hold(self, path):
        """Keeps `path` open in another Wine process, sharing read access only,
        until the returned function is called."""
        self.prefix.boot()  # Wine's services must not inherit the pipes below
        holder = subprocess.Popen([harness.WINE, str(harness.PROGRAMS / "hold.exe"),
                                   harness.Prefix.windows_path(path)],
                                  stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=self.prefix.env)
        self.assertEqual(holder.stdout.readline(), b"held\n")

        def release():
            holder.stdin.close()
            holder.wait(timeout=60)
            holder.stdout.close()
        self.addCleanup(lambda: holder.poll() is not None or release())
        return release

    def make_unwritable(self, path):
        """Read-only. Wine keeps the attribute as the Unix write bits, which
        root ignores; there the immutable flag makes the refusal as real as
        Windows' refusal of a read-only file."""
        os.chmod(path, 0o444)
        if os.geteuid() == 0:
            if subprocess.run(["chattr", "+i", str(path)], capture_output=True).returncode:
                self.skipTest("cannot make a file unwritable for root here")
            self.addCleanup(subprocess.run, ["chattr", "-i", str(path)])


class ExtractionTest(InstallCase):
    def test_first_run_writes_silently_and_second_run_skips_every_entry(self):
        self.assertFalse(self.install.exists())
        code, out, err = self.launch()
        self.assertEqual((code, err), (0, ""))
        self.assertEqual(out, [EXECUTING, APP_RAN])
        self.assertEqual(snapshot(self.install), snapshot(fixture["app"]))
        self.assertEqual(len(self.recorded_starts(self.starts)), 1)

        self.set_old_times()
        code, out, err = self.launch()
        self.assertEqual((code, err), (0, ""))
        self.assertEqual(out, self.progress(snapshot(fixture["app"])) + [EXECUTING, APP_RAN])
        self.assertEqual(snapshot(self.install), snapshot(fixture["app"]))
        for rel in APP:
            self.assertEqual(self.mtime(rel), OLD_TIME, rel)

    def test_changed_deleted_and_unlisted_files(self):
        self.install_app({
            "lib/core.dll": APP["lib/core.dll"][:-1] + b"!",   # changed
            LONG: b"changed far away\n",                       # changed, past 260 characters
            "data/empty.txt": b"not empty",                    # an empty entry, not empty on disk
            "data/images/deep/icon.bin": None,                 # deleted
            "readme.txt": None,                                # deleted
        })
        unlisted = {"notes.txt": b"mine", "data/images/mine.bin": b"also mine", "extra/x": b"x"}
        for rel, content in unlisted.items():
            (self.install / rel).parent.mkdir(parents=True, exist_ok=True)
            (self.install / rel).write_bytes(content)
        self.set_old_times()
        before = snapshot(self.install)

        code, out, err = self.launch()
        self.assertEqual((code, err), (0, ""))
        expected = self.progress(before)
        self.assertEqual(out, expected + [EXECUTING, APP_RAN])
        self.assertEqual(sum(line.startswith("writing ") for line in out), 3)
        self.assertIn("writing " + INSTALL_DIR + "\\.\\" + LONG.replace("/", "\\"), out)
        self.assertUnpacked()
        self.assertEqual((self.install / "data/empty.txt").stat().st_size, 0)
        after = snapshot(self.install)
        for rel, content in unlisted.items():
            self.assertEqual(after[rel], content)
            self.assertEqual(self.mtime(rel), OLD_TIME)
        for rel in ("corvanta.exe", "data/settings.json"):  # current: never rewritten
            self.assertEqual(self.mtime(rel), OLD_TIME)

    def test_upper_case_stored_digest_rewrites_the_file_on_every_run(self):
        record = fixture["records"][fixture["upper_index"]]
        rel = rel_of(record)
        self.install_app()
        for run in range(2):
            with self.subTest(run=run):
                self.set_old_times()
                before = snapshot(self.install)
                code, out, err = self.launch(fixture["upper"])
                self.assertEqual((code, err), (0, ""))
                # This entry reports both lines where every other one skips.
                lower = record[2].decode()
                both = ["writing " + INSTALL_DIR + "\\" + record[0].decode(), lower.upper() + " -> " + lower]
                expected = [l for line in self.progress(before)
                            for l in (both if line == "skip " + record[0].decode() else [line])]
                self.assertEqual(out, expected + [EXECUTING, APP_RAN])
                self.assertNotEqual(self.mtime(rel), OLD_TIME)
                self.assertUnpacked([rel])

    def test_folder_where_a_file_belongs_is_fatal_in_bin_reader(self):
        records = fixture["records"]
        blocked = 2
        mine = rel_of(records[blocked]) + "/mine.txt"
        (self.install / mine).parent.mkdir(parents=True)
        (self.install / mine).write_bytes(b"mine")
        code, out, err = self.launch()
        self.assertEqual(code, FAIL_FAST_STATUS)
        self.assertIn("unexpected error", err)
        self.assertIn(" at bin_reader ", err)
        self.assertEqual(out, [])
        # The entries before it written, the folder as it was, nothing after.
        self.assertUnpacked([rel_of(r) for r in records[:blocked]])
        self.assertEqual(sorted(snapshot(self.install)), sorted([rel_of(r) for r in records[:blocked]] + [mine]))
        self.assertEqual(self.recorded_starts(self.starts), [])

    def test_damaged_fifth_stream_is_fatal_after_four_entries(self):
        records = fixture["records"]
        fifth = rel_of(records[4])
        for stale in (None, b"stale content"):
            with self.subTest(fifth_on_disk=stale):
                shutil.rmtree(self.install, ignore_errors=True)
                before = {}
                if stale is not None:
                    (self.install / fifth).parent.mkdir(parents=True, exist_ok=True)
                    (self.install / fifth).write_bytes(stale)
                    before[fifth] = stale
                code, out, err = self.launch(fixture["damaged"])
                self.assertEqual(code, FAIL_FAST_STATUS)
                self.assertIn("Invalid Data", err)
                self.assertIn(" at bin_reader ", err)
                # The fifth entry's lines may come before the failure; nothing after it.
                self.assertEqual(out, self.progress(before))
                self.assertUnpacked([rel_of(r) for r in records[:4]])
                self.assertEqual(snapshot(self.install).get(fifth), stale)
                for r in records[5:]:
                    self.assertFalse((self.install / rel_of(r)).exists())
                self.assertEqual(self.recorded_starts(self.starts), [])

    def test_write_failures_are_passed_over_and_the_run_goes_on(self):
        held, read_only, behind_file = "data/settings.json", "lib/core.dll", "data/images/deep/icon.bin"
        self.install_app({held: b"old settings", read_only: b"old library", behind_file: None})
        # A plain file where the entry's parent folder belongs: nothing can be created there.
        shutil.rmtree(self.install / "data/images")
        (self.install / "data/images").write_bytes(b"a file, not a folder")
        self.make_unwritable(self.install / read_only)
        before = snapshot(self.install)
        release = self.hold(self.install / held)

        code, out, err = self.launch()
        release()
        self.assertEqual((code, err), (0, ""))
        self.assertEqual(out, self.progress(before) + [EXECUTING, APP_RAN])
        self.assertEqual(sum(line.startswith("writing ") for line in out), 2)
        self.assertEqual(snapshot(self.install), before)
        self.assertEqual(len(self.recorded_starts(self.starts)), 1)


# A link at an entry's path, or at its folder: (name, --silent-install, kind
# of link, where it points). Wine 8 makes no Windows links, so each is a Unix
# symlink (or a hard link), which Windows programs see as a plain file or
# folder whose handle is the target's; no Win32 call removes it, so the wipe
# leaves it too. What Windows adds, a link opened as itself and refused as a
# reparse point, Wine cannot show. Every case wrote through the link before
# the launcher checked the file it opened: the target was rewritten, or
# created where a dangling link pointed. Then, with nothing written through,
# a link at the entry's path (and a file with another name) was left as it
# was and never healed; now that name alone is replaced by the entry's file.
# A folder link above the file is not replaced: the write fails.
LINK_CASES = [
    ("a file link to a differing file outside", False, "file", "outside"),
    ("a dangling link to a name outside", False, "dangling", "outside"),
    ("a dangling link to a name inside the install folder", False, "dangling", "inside"),
    ("a hard link whose other name is outside", False, "hard", "outside"),
    ("a folder link above the file, to a folder outside", False, "folder", "outside"),
    ("silent install: a file link to a differing file outside", True, "file", "outside"),
    ("silent install: a dangling link to a name outside", True, "dangling", "outside"),
]
FOREIGN = b"not the launcher's\n"


class LinkAtEntryPathTest(InstallCase):
    def plant(self, kind, folder):
        """Puts a link of `kind` at an entry's path (at its folder, for
        "folder") that leads to a file in `folder`: (the entry's path, the
        link, the file it leads to)."""
        if kind == "folder":  # the entry is the only file of its folder
            rel = "data/images/deep/icon.bin"
            link, target = self.install / rel, folder / "icon.bin"
            shutil.rmtree(link.parent)
            os.symlink(folder, link.parent)
            target.write_bytes(FOREIGN)
            return rel, link.parent, target
        rel = "data/settings.json"
        link, target = self.install / rel, folder / "target.json"
        link.unlink()
        if kind == "dangling":
            os.symlink(os.path.relpath(target, link.parent), link)
        else:
            target.write_bytes(FOREIGN)
            (os.symlink if kind == "file" else os.link)(target, link)
        return rel, link, target

    def test_nothing_is_written_through_a_link(self):
        for index, (name, silent, kind, where) in enumerate(LINK_CASES):
            with self.subTest(name):
                shutil.rmtree(self.install, ignore_errors=True)
                outside = self.work / ("outside-%d" % index)
                outside.mkdir()
                self.install_app()
                rel, link, target = self.plant(kind, outside if where == "outside" else self.install / "data")
                before = snapshot(self.install)  # which enters no folder link
                if target.exists():
                    before[rel] = target.read_bytes()
                self.starts.unlink(missing_ok=True)

                code, out, err = self.launch(None, *(["--silent-install"] if silent else []))
                self.assertEqual((code, err), (0, ""))
                # Passed over as any failed write: the lines as before, the launch.
                if silent:  # what the wipe removed before it stopped at the link is not known
                    self.assertEqual(out[-2:], [EXECUTING, APP_RAN])
                else:
                    self.assertEqual(out, self.progress(before) + [EXECUTING, APP_RAN])
                self.assertEqual(len(self.recorded_starts(self.starts)), 1)
                if kind == "dangling":
                    self.assertFalse(target.exists(), "created where the link points")
                else:
                    self.assertEqual(target.read_bytes(), FOREIGN)
                if kind == "folder":  # passed over: the link stays, the entry is not written
                    self.assertTrue(link.is_symlink())
                    self.assertUnpacked([other for other in APP if other != rel])
                    continue
                # The name itself replaced: the install heals.
                self.assertFalse(link.is_symlink())
                if kind == "hard":
                    self.assertEqual(target.stat().st_nlink, 1)
                self.assertUnpacked()

    def test_the_file_itself_is_still_rewritten_where_its_path_is_spelt_otherwise(self):
        # The check compares the path of what was opened with the install
        # folder's path as the system gives it, then the rest of the entry's
        # path without regard to case: a profile behind a link and a name
        # whose case differs on disk are still the file at the entry's path.
        def redirect_profile():
            local = self.prefix.local_app_data
            moved = self.work / "profile-local"
            shutil.move(local, moved)
            os.symlink(moved, local)
            return "lib/core.dll"

        def change_case():
            (self.install / "lib").rename(self.install / "LIB")
            (self.install / "LIB/core.dll").rename(self.install / "LIB/CORE.dll")
            return "LIB/CORE.dll"

        for name, prepare in (("the folder and the file differ in case from the entry", change_case),
                              ("the local application data folder is a link", redirect_profile)):
            with self.subTest(name):
                shutil.rmtree(self.install, ignore_errors=True)
                self.install_app()
                on_disk = self.install / prepare()
                on_disk.write_bytes(b"old library")
                code, out, err = self.launch()
                self.assertEqual((code, err), (0, ""))
                self.assertIn("writing " + INSTALL_DIR + r"\.\lib\core.dll", out)
                self.assertEqual(on_disk.read_bytes(), APP["lib/core.dll"])


class MissingLocalAppDataTest(InstallCase):
    def test_no_folder_means_one_line_and_nothing_done(self):
        # Wine recreates a deleted folder, but not one on a drive that does not
        # exist. Written into the prefix's own registry file before Wine reads
        # it: set with `reg add` once the server ran, the value was once found
        # missing when it was read back right after.
        user_reg = self.prefix.path / "user.reg"
        text, count = re.subn(r'^"Local AppData"=((?:str\(2\):)?)"[^"\n]*"$',
                              lambda m: '"Local AppData"=' + m.group(1) + r'"Q:\\nowhere"',
                              user_reg.read_text(encoding="ascii"), flags=re.M)
        self.assertEqual(count, 2)  # under "User Shell Folders" and "Shell Folders"
        user_reg.write_text(text, encoding="ascii")
        explorer = r"HKCU\Software\Microsoft\Windows\CurrentVersion\Explorer"
        self.prefix.boot()
        query = subprocess.run([harness.WINE, "reg", "query", explorer + r"\User Shell Folders", "/v",
                                "Local AppData"], env=self.prefix.env, check=True, capture_output=True)
        self.assertIn(r"REG_EXPAND_SZ    Q:\nowhere", query.stdout.decode("utf-8", "replace"))
        # The lookup fails because that path is not found (0x80070003).
        probe = self.prefix.run(harness.PROGRAMS / "known_folder.exe", capture_output=True)
        self.assertEqual(probe.stdout.decode().split(), ["result:", "0x80070003"])
        for args, existing in (([], False), (["--silent-install"], True)):
            with self.subTest(args=args):
                if existing:  # the usual folder must survive a silent install now
                    self.install_app()
                before = snapshot(self.prefix.local_app_data)
                code, out, err = self.launch(None, *args)
                self.assertEqual((code, out, err), (0, [], "not found data local dir\n"))
                self.assertEqual(snapshot(self.prefix.local_app_data), before)
                self.assertEqual(self.install.exists(), existing)
                self.assertEqual(self.recorded_starts(self.starts), [])


class SilentInstallTest(InstallCase):
    def launch_silent(self):
        return self.launch(None, "--silent-install")

    def test_existing_tree_is_wiped_then_written_afresh(self):
        # With no folder at all, the wipe has nothing to do and says nothing.
        code, out, err = self.launch_silent()
        self.assertEqual((code, out, err), (0, [EXECUTING, APP_RAN], ""))
        self.assertUnpacked()

        (self.install / "lib/core.dll").write_bytes(b"stale")
        (self.install / "readme.txt").unlink()
        leftovers = ["notes.txt", "data/images/mine.bin", "plugins/a/b/c.dll",
                     # Deeper than 260 characters.
                     "/".join(["nested-folder-%02d" % i for i in range(20)]) + "/leaf.txt"]
        for rel in leftovers:
            (self.install / rel).parent.mkdir(parents=True, exist_ok=True)
            (self.install / rel).write_bytes(b"not in the archive")
        # Read-only, listed and not: the classic delete that Wine runs refuses
        # them until the attribute is cleared. (Wine lets root open them for
        # attribute writing; another user it refuses, which test_hostile_disk
        # covers.)
        for rel in ("notes.txt", "data/settings.json"):
            os.chmod(self.install / rel, 0o444)
        code, out, err = self.launch_silent()
        self.assertEqual((code, err), (0, ""))
        # Nothing was left to compare: every entry was written without a line.
        self.assertEqual(out, [EXECUTING, APP_RAN])
        self.assertEqual(snapshot(self.install), snapshot(fixture["app"]))
        self.assertFalse((self.install / "plugins").exists())
        self.assertFalse((self.install / "nested-folder-00").exists())

    def test_plain_file_named_corvanta_is_left_alone(self):
        self.install.parent.mkdir(parents=True, exist_ok=True)
        self.install.write_bytes(b"a file, not a folder")
        code, out, err = self.launch_silent()
        self.assertEqual(self.install.read_bytes(), b"a file, not a folder")
        # The run goes on: extraction fails silently, then the launch itself
        # fails, as no application can be started from inside a file.
        self.assertEqual(out, [EXECUTING])
        self.assertIn("failed to execute", err)
        self.assertEqual(code, FAIL_FAST_STATUS)

    def test_links_are_never_followed(self):
        # Wine 8 makes no Windows links; a Unix symlink to a folder is what it
        # shows as one (in listings and path queries, not on a handle, whose
        # open reaches the target). Windows deletes the link itself; under
        # Wine the wipe stops at it. Either way the target stays whole.
        for index, (name, where, target_files) in enumerate((
                ("inside, to a folder with files", "data/linked", {"keep.txt": b"keep", "sub/k": b"k"}),
                ("inside, to an empty folder", "linked", {}),
                ("the install folder itself", "", {"keep.txt": b"keep"}))):
            with self.subTest(name):
                shutil.rmtree(self.install, ignore_errors=True)
                outside = self.work / ("outside-%d" % index)
                outside.mkdir()
                for rel, content in target_files.items():
                    (outside / rel).parent.mkdir(parents=True, exist_ok=True)
                    (outside / rel).write_bytes(content)
                if where:
                    self.install_app()
                    os.symlink(outside, self.install / where)
                else:
                    self.install.parent.mkdir(parents=True, exist_ok=True)
                    os.symlink(outside, self.install)
                code, out, err = self.launch_silent()
                self.assertEqual((code, err), (0, ""))
                self.assertEqual(out[-2:], [EXECUTING, APP_RAN])
                self.assertTrue(outside.is_dir())
                after = snapshot(outside)
                for rel, content in target_files.items():
                    self.assertEqual(after.get(rel), content, rel)
                self.assertUnpacked()

    def test_file_in_use_stops_the_wipe_quietly(self):
        held = "data/settings.json"
        self.install_app({held: b"old settings"})
        release = self.hold(self.install / held)
        code, out, err = self.launch_silent()
        release()
        self.assertEqual((code, err), (0, ""))
        # What survived the wipe is compared as usual: the held file is out of
        # date and cannot be written; every other survivor is current.
        stored = next(r[2].decode() for r in fixture["records"] if rel_of(r) == held)
        self.assertEqual([line for line in out if not line.startswith("skip ")],
                         ["writing " + INSTALL_DIR + "\\.\\data\\settings.json",
                          stored + " -> " + hashlib.md5(b"old settings").hexdigest(), EXECUTING, APP_RAN])
        self.assertEqual((self.install / held).read_bytes(), b"old settings")
        self.assertUnpacked([rel for rel in APP if rel != held])
