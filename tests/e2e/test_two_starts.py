"""Starts of launchers on one install folder at the same time, under Wine 8.

Each start holds a mutex of the install folder from before the wipe until
its application has been created: a second start waits for the first one's
installing, never for its application, and a start that was killed holding
it leaves it abandoned, which the next start takes over.

The application (tests/programs/tree_check) checks every file beside it
against a manifest kept outside the install folder and appends what it found
to a file, so each test asserts what every application start saw, not how
long anything took. The tree: the application alone at the root, a 12 MiB
file and 300 small files below `data`.

A start that holds the lock is kept there by its standard output: a pipe of
one page that the test does not read. Over a complete tree the launcher
prints a "skip" line per file, far more than a page, so once the pipe holds
a byte that start holds the lock, and it cannot let go of it before the test
reads."""
import fcntl
import hashlib
import json
import random
import select
import shutil
import subprocess
import tempfile
from pathlib import Path

from tests.e2e import harness
from tests.e2e.harness import USER, WineTestCase

BIG = "data/big.bin"
SMALL_FILES = 300
# Files late in archive order, removed so that a start killed early in the
# extraction leaves the tree incomplete.
LATE = [f"data/more/f{i:03d}.txt" for i in range(290, SMALL_FILES)]
ROUNDS = 16
# Only a guard against a hung scenario, never a measure of success.
GUARD_SECONDS = 300
F_SETPIPE_SZ = 1031
PAGE = 4096

shared = None
fixture = {}


def setUpModule():
    global shared
    shared = Path(tempfile.mkdtemp(prefix="corvanta-two-starts-"))
    app = shared / "app"
    (app / "data" / "more").mkdir(parents=True)
    shutil.copy(harness.PROGRAMS / "tree_check.exe", app / "corvanta.exe")
    # Two bits of randomness per byte: about four to one at quality 1, and
    # still long enough to decode and write.
    noise = random.Random(36).randbytes(12 << 20)
    (app / BIG).write_bytes(noise.translate(bytes(0x61 + (b & 3) for b in range(256))))
    for i in range(SMALL_FILES):
        (app / "data" / "more" / f"f{i:03d}.txt").write_bytes(b"small file %d\n" % i * (i % 7 + 1))
    manifest = "".join(f"{hashlib.md5(path.read_bytes()).hexdigest()}\t"
                       f"{path.relative_to(app).as_posix().replace('/', chr(92))}\n"
                       for path in sorted(app.rglob("*")) if path.is_file())
    (shared / "manifest.txt").write_text(manifest)
    fixture["files"] = manifest.count("\n")
    fixture["packed"] = digests(app)
    archive = harness.pack(app, shared / "app.bin", "--quality", "1")
    fixture["launcher"] = harness.embed_archive(archive, shared / "corvanta.exe")
    # The same tree, for an install folder named in capitals: Windows
    # compares file names without regard to case, so it is the same folder.
    subprocess.run([str(harness.PACK), "launcher", "--archive", str(archive), "--install-folder", "CORVANTA",
                    "-o", str(shared / "capitals.exe"), "--stub", str(harness.STUB)], check=True,
                   capture_output=True)
    fixture["capitals"] = shared / "capitals.exe"
    # An application that runs until the test lets it go.
    held = shared / "held-app"
    held.mkdir()
    shutil.copy(harness.PROGRAMS / "hold.exe", held / "corvanta.exe")
    fixture["hold_launcher"] = harness.embed_archive(harness.pack(held, shared / "held.bin"),
                                                     shared / "hold-launcher.exe")


def tearDownModule():
    shutil.rmtree(shared, ignore_errors=True)


def digests(root):
    root = Path(root)
    return {path.relative_to(root).as_posix(): hashlib.md5(path.read_bytes()).hexdigest()
            for path in root.rglob("*") if path.is_file()}


def lock_name(install_dir):
    """The lock's documented name, computed here on its own: the folder's
    full path in the \\\\?\\ form, upper-cased (ASCII here, where every rule
    of letter case agrees), as UTF-16LE, through MD5."""
    folded = ("\\\\?\\" + install_dir).upper()
    return "Local\\corvanta-install-" + hashlib.md5(folded.encode("utf-16-le")).hexdigest()


INSTALL_DIR = rf"C:\users\{USER}\AppData\Local\corvanta"


class TwoStartsCase(WineTestCase):
    def setUp(self):
        super().setUp()
        self.install = self.prefix.install_dir
        self.checks = self.work / "checks.jsonl"
        self.env = dict(self.prefix.env, TREE_CHECK_OUT=harness.Prefix.windows_path(self.checks),
                        TREE_CHECK_MANIFEST=harness.Prefix.windows_path(shared / "manifest.txt"))
        self.prefix.boot()  # one wineserver for every start of the test

    def command(self, launcher, *args):
        return [harness.WINE, str(launcher), *args]

    def run_launcher(self, *args, launcher=None, **kwargs):
        return subprocess.run(self.command(launcher or fixture["launcher"], *args), env=self.env,
                              capture_output=True, timeout=GUARD_SECONDS, **kwargs)

    def start_launcher(self, name, *args, launcher=None, **kwargs):
        """A start in the background, its output and errors in files."""
        out = open(self.work / f"{name}.out", "wb")
        err = open(self.work / f"{name}.err", "wb")
        self.addCleanup(out.close)
        self.addCleanup(err.close)
        process = subprocess.Popen(self.command(launcher or fixture["launcher"], *args), env=self.env,
                                   stdout=out, stderr=err, stdin=subprocess.DEVNULL, **kwargs)
        self.addCleanup(lambda: process.poll() is not None or (process.kill(), process.wait()))
        return process

    def start_held_in_lock(self, launcher):
        """A plain start over the complete tree, kept inside the lock by its
        standard output (see the module's text); returns it once it holds
        the lock."""
        process = subprocess.Popen(self.command(launcher), env=self.env, stdin=subprocess.DEVNULL,
                                   stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        self.addCleanup(lambda: process.poll() is not None or (process.kill(), process.wait()))
        self.addCleanup(process.stdout.close)
        fcntl.fcntl(process.stdout.fileno(), F_SETPIPE_SZ, PAGE)
        readable, _, _ = select.select([process.stdout], [], [], GUARD_SECONDS)
        self.assertTrue(readable, "the launcher printed nothing")
        self.assertIsNone(process.poll(), "the launcher ended with its output unread")
        return process

    def probe(self, *options):
        """lock_probe.exe on the install folder's lock, kept running (and so
        the mutex alive) until the returned function is called: (its line,
        release)."""
        probe = subprocess.Popen([harness.WINE, str(harness.PROGRAMS / "lock_probe.exe"), *options,
                                  lock_name(INSTALL_DIR)],
                                 env=self.prefix.env, stdin=subprocess.PIPE, stdout=subprocess.PIPE)

        def release():
            if probe.poll() is None:
                probe.stdin.close()
                probe.wait(timeout=GUARD_SECONDS)
            probe.stdout.close()
        self.addCleanup(release)
        return probe.stdout.readline().decode().strip(), release

    def checks_seen(self):
        if not self.checks.exists():
            return []
        return [json.loads(line) for line in self.checks.read_text().splitlines() if line.strip()]

    def assertCompleteChecks(self, checks, count):
        self.assertEqual(len(checks), count, "application starts")
        for check in checks:
            self.assertEqual(check, {"checked": fixture["files"], "missing": [], "different": []})

    def install_once(self):
        result = self.run_launcher()
        self.assertEqual((result.returncode, result.stderr), (0, b""))
        self.assertEqual(digests(self.install), fixture["packed"])


class RaceTest(TwoStartsCase):
    def test_a_silent_install_and_a_plain_start_at_once_both_start_on_a_complete_tree(self):
        # Either may come first. The silent one first: the plain one waits,
        # then finds every file current. The plain one first: the silent
        # one's wipe starts once the plain one's application has been
        # created, stops at the executable, which a running program holds
        # (on Windows as under Wine), and deletes nothing, since the listing
        # of a folder deletes its files before it enters a subfolder and the
        # application is the one file at the root.
        self.install_once()
        failures = []
        for round_ in range(ROUNDS):
            order = [("silent", ["--silent-install"]), ("plain", [])]
            if round_ % 2:
                order.reverse()
            before = len(self.checks_seen())
            processes = [(name, self.start_launcher(f"{name}-{round_}", *args)) for name, args in order]
            for name, process in processes:
                process.wait(timeout=GUARD_SECONDS)
                err = (self.work / f"{name}-{round_}.err").read_bytes()
                if (process.returncode, err) != (0, b""):
                    failures.append(f"round {round_}, {name}: status {process.returncode}, {err!r}")
            for check in self.checks_seen()[before:]:
                if check["missing"] or check["different"]:
                    failures.append(f"round {round_}: an application saw {len(check['missing'])} files missing, "
                                    f"{len(check['different'])} different, e.g. "
                                    f"{(check['missing'] + check['different'])[0]}")
            if len(self.checks_seen()) != before + 2:
                failures.append(f"round {round_}: {len(self.checks_seen()) - before} application starts")
        self.assertEqual(failures, [])
        self.assertEqual(digests(self.install), fixture["packed"])


class LockTest(TwoStartsCase):
    def test_a_start_holds_the_folders_lock_while_it_installs(self):
        # The same folder however its name is written: the launcher built for
        # "CORVANTA" takes the lock named from "corvanta".
        self.install_once()
        for what, launcher in (("install folder as named by default", fixture["launcher"]),
                               ("install folder named in capitals", fixture["capitals"])):
            with self.subTest(what):
                holder = self.start_held_in_lock(launcher)
                line, release = self.probe()
                release()
                self.assertEqual(line, "exists held")
                rest, _ = holder.communicate(timeout=GUARD_SECONDS)
                self.assertEqual(holder.returncode, 0)
                self.assertIn(b"tree checked", rest)
        # Once the starts have ended, nothing holds it, and nothing is left.
        self.assertEqual(self.probe()[0], "new free")
        self.assertCompleteChecks(self.checks_seen(), 3)

    def test_a_start_killed_in_the_lock_leaves_it_to_the_next(self):
        # Killed while it holds the lock, the tree incomplete: the mutex is
        # abandoned (a probe keeps it alive: a mutex whose last handle
        # closes is gone, and the next start would simply make a new one).
        # The next start takes it over, completes the tree, starts the
        # application and lets the lock go. On Windows the kill would be
        # TerminateProcess; under Wine it is SIGKILL of the Wine process,
        # whose wineserver, kept running, abandons what it owned.
        self.install_once()
        for rel in LATE:
            (self.install / rel).unlink()
        holder = self.start_held_in_lock(fixture["launcher"])
        line, release_probe = self.probe()
        self.assertEqual(line, "exists held")
        holder.kill()
        holder.wait()
        result = self.run_launcher()
        self.assertEqual((result.returncode, result.stderr), (0, b""))
        self.assertEqual(digests(self.install), fixture["packed"])
        self.assertCompleteChecks(self.checks_seen(), 2)
        # Taken over and released: free, not abandoned a second time.
        self.assertEqual(self.probe()[0], "exists free")
        release_probe()


class NameTakenTest(TwoStartsCase):
    def test_a_name_taken_by_an_object_of_another_kind_leaves_the_start_unlocked(self):
        # The mutex cannot be created (Windows and Wine give
        # ERROR_INVALID_HANDLE): the start goes on as a lone start, rather
        # than let whatever holds the name keep the application from
        # starting.
        for kind in ("event", "semaphore"):
            with self.subTest(kind):
                line, release = self.probe("--take-as", kind)
                try:
                    self.assertEqual(line, "taken")
                    shutil.rmtree(self.install, ignore_errors=True)
                    for args in (["--silent-install"], []):
                        result = self.run_launcher(*args)
                        self.assertEqual((result.returncode, result.stderr), (0, b""))
                finally:
                    release()
                self.assertEqual(digests(self.install), fixture["packed"])
        self.assertCompleteChecks(self.checks_seen(), 4)


class RunningApplicationTest(TwoStartsCase):
    def test_a_second_start_does_not_wait_for_the_first_ones_application(self):
        # hold.exe as the application keeps running until its standard
        # input, the first launcher's, ends.
        held_file = self.work / "first.txt"
        held_file.write_bytes(b"held by the first application\n")
        first = subprocess.Popen(self.command(fixture["hold_launcher"], harness.Prefix.windows_path(held_file)),
                                 env=self.env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                 stderr=subprocess.DEVNULL)
        self.addCleanup(lambda: first.poll() is not None or (first.kill(), first.wait()))
        self.addCleanup(first.stdout.close)
        lines = [first.stdout.readline() for _ in range(2)]
        self.assertEqual((lines[0].startswith(b"executing "), lines[1]), (True, b"held\n"))
        # The first start's application runs, and the lock is gone.
        self.assertEqual(self.probe()[0], "new free")
        for args in ([], ["--silent-install"]):
            with self.subTest(args=args):
                # Its own application ends at once: its standard input is empty.
                second = self.run_launcher(harness.Prefix.windows_path(held_file), *args,
                                           launcher=fixture["hold_launcher"], stdin=subprocess.DEVNULL)
                self.assertEqual(second.returncode, 0)
                self.assertIn(b"held\n", second.stdout.splitlines(keepends=True))
                self.assertIsNone(first.poll(), "the first application ended early")
        first.stdin.close()
        first.wait(timeout=GUARD_SECONDS)
        self.assertEqual(first.returncode, 0)
