"""Faults injected into real launcher runs under Wine 8: the launcher killed
part-way, the disk full part-way, a file held open during a silent install,
two launchers at once on one folder, and standard output a pipe whose reader
has gone. Each scenario ends with a plain run that must repair everything:
afterwards the install folder holds exactly the packed tree, byte for byte,
and nothing outside it has changed (the prefix's drive C:, with neighbours
of the install folder planted for the purpose, and the packed tree itself).

The tree has a large entry (24 MB, compressible, packed at quality 1 so that
packing stays quick) between a few small files and 300 more, so that a run
spends long enough in the middle for a fault to land there."""
import hashlib
import os
import random
import shutil
import subprocess
import tempfile
import time
from pathlib import Path

from tests.e2e import harness
from tests.e2e.harness import FAIL_FAST_STATUS, USER, WineTestCase

INSTALL_DIR = rf"C:\users\{USER}\AppData\Local\corvanta"
BIG = "data/big.bin"
STALE = "data/more/f010.txt"  # a file a scenario makes out of date
SMALL_FILES = 300
GUARD_SECONDS = harness.GUARD_SECONDS

shared = None
fixture = {}  # built once for the module


def setUpModule():
    global shared
    shared = Path(tempfile.mkdtemp(prefix="corvanta-faults-"))
    app = shared / "app"
    (app / "data" / "more").mkdir(parents=True)
    # Archive order: the root's files (a-first.txt, corvanta.exe), then
    # data/big.bin, then the many small files of data/more.
    (app / "a-first.txt").write_bytes(b"first\n")
    shutil.copy(harness.RECORDER, app / "corvanta.exe")
    # Two bits of randomness per byte: compresses about four to one, so the
    # launcher is not huge, while decoding and writing still take a while.
    noise = random.Random(7).randbytes(24 << 20)
    (app / BIG).write_bytes(noise.translate(bytes(0x61 + (b & 3) for b in range(256))))
    for i in range(SMALL_FILES):
        (app / "data" / "more" / f"f{i:03d}.txt").write_bytes(b"small file %d\n" % i * (i % 7 + 1))
    archive = harness.pack(app, shared / "app.bin", "--quality", "1")
    fixture["app"] = app
    fixture["packed"] = digests(app)
    fixture["launcher"] = harness.embed_archive(archive, shared / "corvanta.exe")


def tearDownModule():
    shutil.rmtree(shared, ignore_errors=True)


def digests(root):
    """{relative path: MD5} of every file below `root`."""
    root = Path(root)
    found = {}
    for folder, _, names in os.walk(root):
        for name in names:
            path = Path(folder) / name
            found[path.relative_to(root).as_posix()] = hashlib.md5(path.read_bytes()).hexdigest()
    return found


def listing(root, skip):
    """Every entry below `root` except the folder `skip` and what it holds:
    a folder by its kind only (its time stamp moves whenever the install
    folder comes or goes inside it), a file by kind, size and time stamp."""
    entries = {}
    for folder, dirs, files in os.walk(root):
        if Path(folder) == skip:
            dirs[:] = []
            continue
        for name in dirs + files:
            path = Path(folder) / name
            if path == skip:
                continue
            st = os.lstat(path)
            is_dir = os.path.isdir(path) and not os.path.islink(path)
            entries[str(path)] = ("folder",) if is_dir else (st.st_mode, st.st_size, st.st_mtime_ns)
    return entries


class FaultCase(WineTestCase):
    def setUp(self):
        super().setUp()
        self.install = self.prefix.install_dir
        self.starts = self.work / "starts.jsonl"
        self.env = dict(self.prefix.env, RECORDER_OUT=harness.Prefix.windows_path(self.starts))
        # Neighbours a careless wipe or path join could reach.
        local = self.prefix.local_app_data
        for rel in ("corvanta-other/keep.txt", "corvanta.txt", "corvanta.old/keep.txt",
                    "../Roaming/corvanta/keep.txt"):
            (local / rel).parent.mkdir(parents=True, exist_ok=True)
            (local / rel).write_bytes(b"not the launcher's\n")
        self.outside = self.outside_listing()

    def outside_listing(self):
        # The registry files beside drive_c are Wine's to rewrite and are
        # left out; the launcher reads and writes no registry value.
        return {**listing(self.prefix.path / "drive_c", self.install), **listing(shared, None)}

    def command(self, *args):
        return [harness.WINE, str(fixture["launcher"]), *args]

    def run_launcher(self, *args, **kwargs):
        """One run with Wine as its Linux parent: the exit status is the low
        byte of the Windows exit code (fail-fast shows as 9)."""
        return subprocess.run(self.command(*args), env=self.env, capture_output=True,
                              timeout=GUARD_SECONDS, **kwargs)

    def start_launcher(self, out_name):
        """A run in the background, its standard output and error in files."""
        out = open(self.work / (out_name + ".out"), "wb")
        err = open(self.work / (out_name + ".err"), "wb")
        self.addCleanup(out.close)
        self.addCleanup(err.close)
        return subprocess.Popen(self.command(), env=self.env, stdout=out, stderr=err)

    def kill_wine(self, process):
        """Ends the Wine process at once, then everything of this prefix. On
        Windows this would be TerminateProcess: as there, what the launcher
        wrote so far stays as it is and nothing of it is undone."""
        process.kill()
        process.wait()
        subprocess.run([harness.WINESERVER, "-k"], env=self.prefix.env, capture_output=True)

    def unpacked(self):
        return digests(self.install) if self.install.exists() else {}

    def start_count(self):
        return len(self.recorded_starts(self.starts))

    def assertIncomplete(self, state):
        """The fault left the tree short of the packed one, and nothing the
        archive does not list (no temporary or stray file)."""
        self.assertNotEqual(state, fixture["packed"], "the fault had no effect on the tree")
        self.assertLessEqual(set(state), set(fixture["packed"]))

    def assertRepairedByTheNextRun(self):
        """The closing run of every scenario: it repairs the whole tree, and
        nothing outside the install folder has changed since the start."""
        starts = self.start_count()
        result = self.run_launcher()
        self.assertEqual((result.returncode, result.stderr), (0, b""))
        state = self.unpacked()
        wrong = sorted(rel for rel in set(state) | set(fixture["packed"])
                       if state.get(rel) != fixture["packed"].get(rel))
        self.assertEqual(wrong, [], "files not as packed after the repairing run")
        self.assertEqual(self.start_count(), starts + 1)
        now = self.outside_listing()
        changed = sorted(path for path in set(now) | set(self.outside) if now.get(path) != self.outside.get(path))
        self.assertEqual(changed, [], "changed outside the install folder")

    def hold(self, rel, *share):
        """Keeps a file of the install folder open in another Windows process,
        sharing read access only (or nothing, given "none"), until the
        returned function is called. Share modes are kept by wineserver, so
        only a Windows process like hold.exe can hold a file against the
        launcher under Wine."""
        holder = subprocess.Popen([harness.WINE, str(harness.PROGRAMS / "hold.exe"),
                                   harness.Prefix.windows_path(self.install / rel), *share],
                                  stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=self.prefix.env)
        self.assertEqual(holder.stdout.readline(), b"held\n")

        def release():
            holder.stdin.close()
            holder.wait(timeout=GUARD_SECONDS)
            holder.stdout.close()
        self.addCleanup(lambda: holder.poll() is not None or release())
        return release


class KilledTest(FaultCase):
    def test_killed_part_way_through_a_first_run_the_next_run_completes_the_tree(self):
        # Killed as soon as the large entry's file exists: its content is then
        # being written, and the 300 files after it are still to come. A
        # machine fast enough to finish first gets another try.
        for attempt in range(3):
            shutil.rmtree(self.install, ignore_errors=True)
            process = self.start_launcher(f"killed-{attempt}")
            deadline = time.monotonic() + GUARD_SECONDS
            while not (self.install / BIG).exists():
                if process.poll() is not None:
                    self.fail(f"the launcher ended (status {process.returncode}) before writing {BIG}")
                self.assertLess(time.monotonic(), deadline, "the launcher hung")
                time.sleep(0.002)
            finished_first = process.poll() is not None
            self.kill_wine(process)
            state = self.unpacked()
            if not finished_first and state != fixture["packed"]:
                break
        else:
            self.skipTest("the launcher finished every time before it could be killed")
        self.assertIncomplete(state)
        self.assertEqual(self.start_count(), 0)
        self.assertRepairedByTheNextRun()


class DiskFullTest(FaultCase):
    def mount_small_disk(self):
        """A 2 MB tmpfs in the install folder's place. Wine turns the ENOSPC
        of a full tmpfs into ERROR_DISK_FULL, the error a full NTFS volume
        gives on Windows."""
        self.install.mkdir(parents=True, exist_ok=True)
        mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=2m", "tmpfs", str(self.install)],
                                 capture_output=True, text=True)
        if mounted.returncode != 0:
            self.skipTest("cannot mount a 2 MB tmpfs as the install folder (needs root and the right "
                          "to mount): " + mounted.stderr.strip())

        def unmount():
            self.prefix.close()  # wineserver lets go of the folder first
            subprocess.run(["umount", "-l", str(self.install)], capture_output=True)
        self.addCleanup(unmount)

    def test_disk_full_part_way_writes_are_passed_over_and_a_later_run_repairs(self):
        self.mount_small_disk()
        result = self.run_launcher()
        # No message, exit status 0: the failed writes are passed over. The
        # application's executable came before the large entry and fitted, so
        # the application started.
        self.assertEqual((result.returncode, result.stderr), (0, b""))
        self.assertEqual(self.start_count(), 1)
        state = self.unpacked()
        self.assertIncomplete(state)
        self.assertEqual(state.get("corvanta.exe"), fixture["packed"]["corvanta.exe"])
        self.assertLess((self.install / BIG).stat().st_size, (fixture["app"] / BIG).stat().st_size)
        # Space comes back with the files cut short still there.
        subprocess.run(["mount", "-o", "remount,size=256m", str(self.install)], check=True)
        self.assertRepairedByTheNextRun()


class HeldFileTest(FaultCase):
    def test_file_held_open_during_a_silent_install_a_later_run_repairs(self):
        first = self.run_launcher()
        self.assertEqual((first.returncode, self.unpacked()), (0, fixture["packed"]))
        (self.install / STALE).write_bytes(b"out of date\n")
        release = self.hold(STALE)
        result = self.run_launcher("--silent-install")
        release()
        # The wipe stopped at the held file without a word and the run went
        # on: the held file could be read but not rewritten, and the
        # application started.
        self.assertEqual((result.returncode, result.stderr), (0, b""))
        self.assertIn(("writing " + INSTALL_DIR + "\\.\\" + STALE.replace("/", "\\")).encode(),
                      result.stdout.splitlines())
        self.assertEqual((self.install / STALE).read_bytes(), b"out of date\n")
        self.assertEqual(self.start_count(), 2)
        self.assertRepairedByTheNextRun()


    def test_a_file_held_without_read_sharing_ends_every_start_until_let_go(self):
        # As an application's database engine holds its files. The file is
        # current, but a start must read it to know that: an existing file
        # that cannot be read is fatal, before the application is started,
        # on a plain start and on a silent install alike (whose wipe cannot
        # remove the file either).
        first = self.run_launcher()
        self.assertEqual((first.returncode, self.unpacked()), (0, fixture["packed"]))
        release = self.hold(STALE, "none")
        for args in ((), ("--silent-install",), ()):
            with self.subTest(args=args):
                result = self.run_launcher(*args)
                self.assertEqual(result.returncode, FAIL_FAST_STATUS & 0xFF, result.stderr)
                self.assertRegex(result.stderr.decode(), r"system error 32: [^\n]*Sharing violation")
                self.assertNotIn(b"executing", result.stdout)
                self.assertEqual(self.start_count(), 1)
                self.assertEqual(self.unpacked().get(STALE), fixture["packed"][STALE])
        release()
        self.assertRepairedByTheNextRun()


class TwoAtOnceTest(FaultCase):
    def test_two_launchers_at_the_same_moment_neither_crashes(self):
        # The second waits for the first one's installing (the install
        # folder's lock), then finds every file current.
        processes = [self.start_launcher("first"), self.start_launcher("second")]
        for process in processes:
            process.wait(timeout=GUARD_SECONDS)
        for name, process in zip(("first", "second"), processes):
            with self.subTest(name):
                err = (self.work / (name + ".err")).read_bytes()
                self.assertEqual((process.returncode, err), (0, b""))
                # The application inherits the launcher's standard output.
                self.assertIn(b"recorder ran", (self.work / (name + ".out")).read_bytes())
        self.assertEqual(self.start_count(), 2)
        self.assertLessEqual(set(self.unpacked()), set(fixture["packed"]))
        self.assertRepairedByTheNextRun()


class BrokenStdoutTest(FaultCase):
    """Standard output a pipe whose reader has gone before the first line:
    that line is fatal, naming "stdout". Wine reports error 232 for its own
    pipes and 233 for a Unix pipe; Windows gives 232. Only the stream's name
    is part of the report's contract, so only that is checked."""

    def broken_pipe_run(self, kind):
        """(the fail-fast status as this parent sees it, the status seen,
        stderr): a Windows parent sees the full code, a Linux one its low
        byte."""
        if kind == "Windows pipe":
            code, _, err = self.prefix.spawn(fixture["launcher"], stdout="broken-pipe",
                                             env={"RECORDER_OUT": self.env["RECORDER_OUT"]})
            return FAIL_FAST_STATUS, code, err
        read_end, write_end = os.pipe()
        os.close(read_end)
        try:
            result = subprocess.run(self.command(), env=self.env, stdout=write_end,
                                    stderr=subprocess.PIPE, timeout=GUARD_SECONDS)
        finally:
            os.close(write_end)
        return FAIL_FAST_STATUS & 0xFF, result.returncode, result.stderr.decode("utf-8", "replace")

    def test_first_line_executing_is_fatal_and_starts_nothing(self):
        # A first run prints nothing while it unpacks, so its first line is
        # the "executing " line: the whole tree is written, nothing started.
        for kind in ("Windows pipe", "Unix pipe"):
            with self.subTest(kind):
                shutil.rmtree(self.install, ignore_errors=True)
                expected, code, err = self.broken_pipe_run(kind)
                self.assertEqual(code, expected)
                self.assertIn("stdout", err)
                self.assertEqual(self.unpacked(), fixture["packed"])
                self.assertEqual(self.start_count(), 0)
        self.assertRepairedByTheNextRun()

    def test_first_line_a_progress_line_is_fatal_at_that_entry(self):
        # With the tree in place the first entry prints "skip .\a-first.txt":
        # the run ends there, so a stale file further on stays stale.
        first = self.run_launcher()
        self.assertEqual(first.returncode, 0)
        starts = self.start_count()
        for kind in ("Windows pipe", "Unix pipe"):
            with self.subTest(kind):
                (self.install / STALE).write_bytes(b"out of date\n")
                expected, code, err = self.broken_pipe_run(kind)
                self.assertEqual(code, expected)
                self.assertIn("stdout", err)
                self.assertEqual((self.install / STALE).read_bytes(), b"out of date\n")
                self.assertEqual(self.start_count(), starts)
        self.assertRepairedByTheNextRun()
