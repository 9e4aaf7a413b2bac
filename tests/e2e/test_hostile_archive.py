"""Hostile and careless archives on real launchers under Wine 8, each built
from an archive made elsewhere as `make launcher ARCHIVE=` builds one (the
first through make itself). A launcher refuses each one right after reading
its index, with one fatal report that names the path, before it looks up,
wipes or writes anything: an existing install (with a marker file the wipe
would remove) stays as it was, also in silent-install and install mode,
nothing appears outside it, no application starts, and a device name never
gets opened (Wine blocks for ever on its serial port for AUX and COM1, so
every run has a guard). What the rules accept, such as a leading backslash,
is written inside the install folder. A stream with bytes after its end is
invalid data like any damaged stream.

All refused cases share one prefix: a refused run changes nothing in it,
which each case checks before the next one runs. What Wine cannot show of a
rule (8.3 short names, which a Unix folder does not keep; Windows' limit of
32,767 units, as Linux stops at 4,096 bytes first) is refused here all the
same, and the rules themselves are tested natively."""
import os
import shutil
import tempfile
from pathlib import Path

from tests.e2e import harness
from tests.e2e.harness import FAIL_FAST_STATUS, USER, Prefix, WineTestCase
from tests.e2e.test_launch import quote, spawn_text

# Only a guard against a hang (a device opened), never a measure.
GUARD_SECONDS = 60
INJECTED = 'a"&echo INJECTED>injected.txt&"b'
LONG_PATH = (".\\" + "d" * 200 + "\\") * 165 + "x.txt"  # over 32,000 UTF-16 units

APP = {
    "corvanta.exe": harness.RECORDER,
    "a.txt": b"inside\n",
    "other.txt": b"another entry's content\n",
    "run.bat": b"@echo batch ran %*\r\n",
}

# (what, archive paths as (path, the packed file whose stream and digest the
# record carries), launch path, a part of the report, modes to run in)
GOOD_LAUNCH = b".\\corvanta.exe"
BASE = [(b".\\a.txt", "a.txt"), (b".\\corvanta.exe", "corvanta.exe")]
REFUSED = [
    ("a .. part", BASE + [(b".\\..\\escaped.txt", "other.txt")], GOOD_LAUNCH,
     'archive path ".\\\\..\\\\escaped.txt" is refused: a ".." part leaves the install folder',
     ("silent", "install", "plain")),
    ("dots and a space", BASE + [(b".\\.. \\escaped.txt", "other.txt")], GOOD_LAUNCH,
     'archive path ".\\\\.. \\\\escaped.txt" is refused: the name ".. " is only dots and spaces', ("silent",)),
    ("three dots", BASE + [(b".\\...\\escaped.txt", "other.txt")], GOOD_LAUNCH,
     'archive path ".\\\\...\\\\escaped.txt" is refused: the name "..." is only dots', ("silent",)),
    ("a drive", BASE + [(b"C:\\escaped.txt", "other.txt")], GOOD_LAUNCH,
     'archive path "C:\\\\escaped.txt" is refused: it holds the character \':\'', ("silent",)),
    ("a \\\\?\\ path", BASE + [(b"\\\\?\\C:\\escaped.txt", "other.txt")], GOOD_LAUNCH,
     "is refused: it begins with two separators", ("silent",)),
    ("a \\\\.\\ path", BASE + [(b"\\\\.\\C:\\escaped.txt", "other.txt")], GOOD_LAUNCH,
     "is refused: it begins with two separators", ("silent",)),
    ("a UNC path", BASE + [(b"\\\\localhost\\C$\\escaped.txt", "other.txt")], GOOD_LAUNCH,
     "is refused: it begins with two separators", ("silent",)),
    ("a stream", BASE + [(b".\\a.txt:hidden", "other.txt")], GOOD_LAUNCH,
     'archive path ".\\\\a.txt:hidden" is refused: it holds the character \':\'', ("silent",)),
    ("AUX", BASE + [(b".\\AUX", "other.txt")], GOOD_LAUNCH,
     'archive path ".\\\\AUX" is refused: the name "AUX" is reserved for a device', ("silent", "plain")),
    ("COM1 with an extension", BASE + [(b".\\data\\com1.txt", "other.txt")], GOOD_LAUNCH,
     'the name "com1.txt" is reserved for a device', ("plain",)),
    ("CON as a folder", BASE + [(b".\\CON\\x.txt", "other.txt")], GOOD_LAUNCH,
     'the name "CON" is reserved for a device', ("silent",)),
    ("CONOUT$", BASE + [(b".\\CONOUT$", "other.txt")], GOOD_LAUNCH,
     'the name "CONOUT$" is reserved for a device', ("plain",)),
    # Windows ends the name at the NUL: this would overwrite a.txt.
    ("a NUL inside a path", BASE + [(b".\\a.txt\0.other", "other.txt")], GOOD_LAUNCH,
     'archive path ".\\\\a.txt\\u{0}.other" is refused: it holds the control character U+0000', ("plain",)),
    ("a terminal escape", BASE + [(b".\\\x1b]0;owned\x07.txt", "other.txt")], GOOD_LAUNCH,
     'archive path ".\\\\\\u{1b}]0;owned\\u{7}.txt" is refused: it holds the control character U+001B',
     ("silent",)),
    ("bytes that are not UTF-8", BASE + [(b".\\\xff.txt", "other.txt")], GOOD_LAUNCH,
     "is refused: it holds U+FFFD", ("silent",)),
    ("a trailing dot", BASE + [(b".\\a.txt.", "other.txt")], GOOD_LAUNCH,
     'the name "a.txt." ends in a dot or a space', ("silent",)),
    ("a path longer than Windows names", BASE + [(LONG_PATH.encode(), "other.txt")], GOOD_LAUNCH,
     "is refused: it is longer than the 32000 UTF-16 code units", ("silent",)),
    ("a batch file to launch", BASE + [(b".\\run.bat", "run.bat")], b".\\run.bat",
     'launch path ".\\\\run.bat" is refused: the name "run.bat" is a batch file', ("silent",)),
    ("a batch file in capitals with a trailing dot", BASE + [(b".\\RUN.CMD", "run.bat")], b".\\RUN.CMD.",
     'launch path ".\\\\RUN.CMD." is refused: the name "RUN.CMD." is a batch file', ("silent",)),
    # Zero padding after the closing tag: the application would start
    # without its arguments, and install mode's --install would be lost.
    ("a NUL-padded launch path", BASE, GOOD_LAUNCH + b"\0\0\0\0",
     'launch path ".\\\\corvanta.exe\\u{0}\\u{0}\\u{0}\\u{0}" is refused: it holds the control character U+0000',
     ("install", "silent")),
    ("an empty launch path", BASE, b"", 'launch path "" is refused: it is empty', ("silent",)),
]

shared = None
records = {}    # packed file -> (stream, md5)
launchers = {}  # case -> launcher


def setUpModule():
    global shared
    shared = Path(tempfile.mkdtemp(prefix="corvanta-hostile-"))
    app = harness.write_tree(shared / "app", APP)
    packed, _ = harness.read_archive(harness.pack(app, shared / "app.bin").read_bytes())
    for path, stream, md5 in packed:
        records[path.decode()[2:]] = (stream, md5)

    def build(number, name, entries, launch, tail=b""):
        archive = shared / f"case-{number}.bin"
        archive.write_bytes(harness.write_archive(
            [(path, records[rel][0] + (tail if rel == "a.txt" else b""), records[rel][1])
             for path, rel in entries], launch))
        exe = archive.with_suffix(".exe")
        # The first through `make launcher`, as a user builds one; the rest
        # through the packer it runs (corvanta-pack launcher --archive),
        # without the up-to-date check of the build that costs a second each.
        if number == 0:
            launchers[name] = harness.make_launcher(exe, archive=archive)
        else:
            launchers[name] = harness.embed_archive(archive, exe)

    for number, (what, entries, launch, _, _) in enumerate(REFUSED):
        build(number, what, entries, launch)
    build(len(REFUSED), "inside", [(b"\\sub\\inside.txt", "a.txt"), (b"./fwd/slashes.txt", "other.txt"),
                                   (b".\\corvanta.exe", "corvanta.exe")], b"\\corvanta.exe")
    build(len(REFUSED) + 1, "trailing", BASE, GOOD_LAUNCH, tail=b"\0")


def tearDownModule():
    shutil.rmtree(shared, ignore_errors=True)


def snapshot(*roots):
    """Every entry below `roots`: a folder by its kind, anything else by its
    size and time stamp (any write moves it)."""
    entries = {}
    for root in roots:
        for folder, dirs, files in os.walk(root):
            for name in dirs + files:
                path = Path(folder) / name
                st = os.lstat(path)
                is_folder = path.is_dir() and not path.is_symlink()
                entries[str(path)] = ("folder",) if is_folder else (st.st_mode, st.st_size, st.st_mtime_ns)
    return entries


class HostileArchiveCase(WineTestCase):
    def setUp(self):
        super().setUp()
        self.starts = self.work / "starts.jsonl"
        self.cwd = self.work / "cwd"
        self.cwd.mkdir()
        self.env = {"RECORDER_OUT": Prefix.windows_path(self.starts)}

    def run_case(self, launcher, mode, args=()):
        """One run from a Windows parent: the invoked name and arguments of
        `mode`, the current folder one of the test's own."""
        # Install mode is the name without arguments; the others take them.
        first_word = {"install": "hostile-install.exe"}.get(mode, "hostile.exe")
        words = [] if mode == "install" else list(args) + (["--silent-install"] if mode == "silent" else [])
        cmdline = spawn_text(quote([first_word] + words))
        return self.prefix.spawn(launcher, cmdline=cmdline, env=self.env,
                                 cwd=Prefix.windows_path(self.cwd), timeout=GUARD_SECONDS)


class RefusedArchiveTest(HostileArchiveCase):
    def test_each_hostile_archive_is_refused_by_name_and_touches_nothing(self):
        install = self.prefix.install_dir
        install.mkdir(parents=True, exist_ok=True)
        (install / "keep.txt").write_bytes(b"a marker the wipe would remove\n")
        (install / "a.txt").write_bytes(b"inside\n")
        self.prefix.boot()  # before the first snapshot: booting writes to the prefix
        for what, _, _, report, modes in REFUSED:
            for mode in modes:
                with self.subTest(what, mode=mode):
                    before = snapshot(self.prefix.path / "drive_c", self.cwd)
                    code, out, err = self.run_case(launchers[what], mode, args=[INJECTED])
                    after = snapshot(self.prefix.path / "drive_c", self.cwd)
                    changed = sorted(p for p in set(before) | set(after) if before.get(p) != after.get(p))
                    self.assertEqual(changed, [], "changed on disk")
                    self.assertFalse(self.starts.exists(), "an application was started")
                    self.assertEqual(code, FAIL_FAST_STATUS, err)
                    self.assertIn(report, err)
                    self.assertIn(" at bin_reader (bin_reader.cpp:", err)
                    self.assertEqual(len(err.splitlines()), 1, err)
                    self.assertEqual(out, "")


class AcceptedArchiveTest(HostileArchiveCase):
    def test_a_leading_backslash_and_forward_slashes_stay_inside(self):
        local = self.prefix.local_app_data
        self.prefix.boot()
        outside = snapshot(local.parent)
        code, out, err = self.run_case(launchers["inside"], "plain")
        self.assertEqual((code, err), (0, ""))
        install = self.prefix.install_dir
        self.assertEqual((install / "sub" / "inside.txt").read_bytes(), b"inside\n")
        self.assertEqual((install / "fwd" / "slashes.txt").read_bytes(), APP["other.txt"])
        self.assertEqual(len(self.recorded_starts(self.starts)), 1)
        # Joined, not normalised: the launch path keeps its own backslash.
        self.assertIn(rf"executing C:\users\{USER}\AppData\Local\corvanta\\corvanta.exe", out.splitlines())
        now = snapshot(local.parent)
        changed = sorted(p for p in set(outside) | set(now)
                         if outside.get(p) != now.get(p) and not Path(p).is_relative_to(install))
        self.assertEqual(changed, [], "changed outside the install folder")


class TrailingBytesTest(HostileArchiveCase):
    def test_bytes_after_a_stream_are_invalid_data_and_nothing_is_written(self):
        code, out, err = self.run_case(launchers["trailing"], "plain")
        self.assertEqual(code, FAIL_FAST_STATUS)
        self.assertIn("unexpected error result: decoder error: Invalid Data at bin_reader", err)
        self.assertFalse((self.prefix.install_dir / "a.txt").exists())
        self.assertFalse(self.starts.exists())
