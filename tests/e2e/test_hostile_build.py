"""`make launcher` tried as a careless release engineer and a hostile
neighbour would: outputs that must never be replaced or that lie inside the
folder being packed, options that are wrong, an archive too large for a
launcher, two builds at the same moment, and builds interrupted by signals. Each
refusal is one line that says what to do, comes before anything is
compressed, and leaves everything as it was; every interruption leaves
nothing behind under build/ or beside the output."""
import os
import random
import re
import shutil
import signal
import socket
import stat
import struct
import subprocess
import tempfile
import threading
import time
import unittest
from pathlib import Path

from tests.e2e import harness
from tests.e2e.harness import PACK, ROOT, WineTestCase
from tests.e2e.signers import TimeStampService

DEFAULT_ICON = ROOT / "resources" / "corvanta.ico"
LAUNCHERS = ROOT / "build" / "launchers"


def make_launcher(out, app=None, archive=None, **options):
    args = ["make", "-s", "-C", str(ROOT), "launcher", f"OUT={out}"]
    args.append(f"APP={app}" if app is not None else f"ARCHIVE={archive}")
    args += [f"{name}={value}" for name, value in options.items()]
    return subprocess.run(args, capture_output=True, text=True, timeout=600)


def own_lines(stderr):
    """What the build said, without make's own closing "make: ***" line
    ("make[1]: ***" when the tests run under make themselves)."""
    return [line for line in stderr.splitlines() if not re.match(r"make(\[\d+\])?: \*\*\*", line)]


def listing(folder):
    """Every path below `folder` (hidden ones too), relative to it."""
    folder = Path(folder)
    if not folder.exists():
        return set()
    return {str(path.relative_to(folder)) for path in folder.rglob("*")}


def build_places():
    """What lies where a build may put its temporaries."""
    # build/launchers itself is the builds' shared place, made by the first
    # one: only what is inside it counts.
    return {"build/launchers": listing(LAUNCHERS), "build": set(os.listdir(ROOT / "build")) - {"launchers"}}


def left_since(before):
    """What is under build/ now that was not there `before` (what a build
    sweeps away from earlier builds may be gone)."""
    return {place: paths - before[place] for place, paths in build_places().items() if paths - before[place]}


def descendants(pid):
    """{pid: program name} of every process below `pid`, by the parent links."""
    parents, names = {}, {}
    for entry in Path("/proc").iterdir():
        if not entry.name.isdigit():
            continue
        try:
            fields = (entry / "stat").read_text().rsplit(")", 1)[1].split()
            argv0 = (entry / "cmdline").read_bytes().split(b"\0")[0].decode("utf-8", "replace")
        except (OSError, IndexError):
            continue
        parents[int(entry.name)] = int(fields[1])
        names[int(entry.name)] = os.path.basename(argv0)
    found, frontier = {}, {pid}
    while frontier:
        children = {child for child, parent in parents.items() if parent in frontier}
        found.update({child: names[child] for child in children})
        frontier = children
    return found


def broken_icons(folder):
    """{name: (file, what the refusal says)} of icons that are no icons."""
    good = DEFAULT_ICON.read_bytes()
    count = struct.unpack_from("<H", good, 4)[0]
    first_offset = struct.unpack_from("<I", good, 6 + 8 + 4)[0]
    junk = bytearray(good)
    junk[first_offset:first_offset + 8] = b"JUNKJUNK"
    # Every one of 65,535 entries pointing at the first image.
    entry = good[6:6 + 12] + struct.pack("<I", 6 + 16 * 65535)
    first_size = struct.unpack_from("<I", good, 6 + 8)[0]
    shared = struct.pack("<HHH", 0, 1, 65535) + entry * 65535 + good[first_offset:first_offset + first_size]
    # The second image, a PNG, ending 20 bytes early.
    cut_png = bytearray(good)
    struct.pack_into("<I", cut_png, 6 + 16 + 8, struct.unpack_from("<I", good, 6 + 16 + 8)[0] - 20)
    cases = {
        "text": (b"this is not an icon\n", "does not start with an icon header"),
        "PNG renamed": (b"\x89PNG\r\n\x1a\n" + bytes(64), "is a PNG image, not an icon"),
        "cursor": (good[:2] + b"\x02\x00" + good[4:], "is a cursor"),
        "no images": (b"\x00\x00\x01\x00\x00\x00", "holds no images"),
        "cut inside its list": (good[:6 + 16 * count - 5], "ends inside that list"),
        "cut inside an image": (good[:len(good) - 100], "outside the file"),
        "image neither PNG nor bitmap": (bytes(junk), "neither a PNG nor a bitmap"),
        "65,535 entries sharing one image": (shared, "lists 65535 images, more than Windows uses"),
        "a PNG cut short": (bytes(cut_png), "image 2 of 3 (32x32) is a PNG whose"),
    }
    icons = {}
    for number, (name, (content, why)) in enumerate(cases.items()):
        path = Path(folder) / f"icon{number}.ico"
        path.write_bytes(content)
        icons[name] = (path, why)
    return icons


class RefusalTest(unittest.TestCase):
    """Each bad option is refused in one line before anything is packed. The
    application folder holds a file named CON, which the packer refuses the
    moment it scans the folder: a refusal that does not mention it was made
    before the packer looked at the folder, let alone compressed it."""

    def setUp(self):
        self.work = Path(tempfile.mkdtemp(prefix="corvanta-hostile-"))
        self.addCleanup(shutil.rmtree, self.work, True)
        self.app = self.work / "app"
        self.app.mkdir()
        shutil.copy(harness.TRIVIAL, self.app / "corvanta.exe")
        (self.app / "CON").write_bytes(b"a name Windows cannot hold\n")
        self.outputs = self.work / "out"
        self.outputs.mkdir()

    def expect_refused(self, result, why):
        lines = own_lines(result.stderr)
        self.assertNotEqual(result.returncode, 0, "not refused")
        self.assertEqual(len(lines), 1, result.stderr)
        self.assertIn(why, lines[0])
        self.assertNotIn(str(self.app / "CON"), result.stderr, "the packer looked at the folder first")

    def test_outputs_that_must_not_be_written(self):
        def fifo(path):
            os.mkfifo(path)

        def device(path):
            # /dev/null's numbers: what OUT=/dev/null run as root would replace.
            os.mknod(path, stat.S_IFCHR | 0o666, os.makedev(1, 3))

        def link(path):
            (path.parent / "elsewhere.exe").write_bytes(b"kept")
            path.symlink_to(path.parent / "elsewhere.exe")

        def folder(path):
            path.mkdir()
            (path / "keep").write_bytes(b"kept")

        def nothing(path):
            pass

        # (case, what to make at the output, the output within the case's
        # own folder (None: inside APP), what the refusal says)
        cases = [
            ("inside APP", nothing, None, "lies inside APP"),
            ("inside APP, reached through a link", lambda p: p.parent.symlink_to(self.app), "via/launcher.exe",
             "lies inside APP"),
            ("a folder", folder, "launcher.exe", "is a folder"),
            ("a named pipe", fifo, "launcher.exe", "is a named pipe"),
            ("a character device", device, "launcher.exe", "is a character device"),
            ("a symbolic link", link, "launcher.exe", "is a symbolic link"),
            ("in a folder that is not there", nothing, "missing/launcher.exe", "no folder"),
            ("ending in a slash", nothing, "launcher.exe/", "names a folder"),
        ]
        for number, (name, make, relative, why) in enumerate(cases):
            with self.subTest(name):
                if make is device and os.geteuid() != 0:
                    self.skipTest("making a device node needs root")
                folder_of_case = self.work / f"case{number}"
                folder_of_case.mkdir()
                out = self.app / "launcher.exe" if relative is None else folder_of_case / relative
                make(Path(out))
                before = os.lstat(out) if os.path.lexists(out) else None
                listed = listing(self.work)
                result = make_launcher(str(out) + ("/" if relative and relative.endswith("/") else ""),
                                       app=self.app)
                self.expect_refused(result, why)
                self.assertEqual(listing(self.work), listed)
                if before is not None:
                    after = os.lstat(out)
                    self.assertEqual((after.st_ino, after.st_mode), (before.st_ino, before.st_mode))
                if (folder_of_case / "elsewhere.exe").exists():
                    self.assertEqual((folder_of_case / "elsewhere.exe").read_bytes(), b"kept")

    def test_outputs_that_are_the_builds_own_inputs_are_refused(self):
        # Written, the stub would carry resources and every later build fail
        # on it; the packer would be replaced by a launcher.
        cases = [("the stub", harness.STUB, "is the same file as the stub"),
                 ("the packer", PACK, "is the same file as the running corvanta-pack")]
        archive = self.work / "base.bin"
        archive.write_bytes(b"embedded as it is")
        for name, out, why in cases:
            with self.subTest(name):
                before = out.read_bytes()
                result = make_launcher(out, archive=archive)
                self.expect_refused(result, why)
                self.assertIn(str(out), result.stderr)
                self.assertEqual(out.read_bytes(), before)

    def test_options_that_are_wrong(self):
        cases = [(f"ICON {name}", {"ICON": path}, why)
                 for name, (path, why) in broken_icons(self.work).items()]
        cases += [
            ("ICON missing", {"ICON": self.work / "missing.ico"}, "no such file"),
            ("VERSION with five numbers", {"VERSION": "1.2.3.4.5"}, "one to four numbers"),
            ("VERSION with a letter", {"VERSION": "1.2b"}, "one to four numbers"),
            ("VERSION past 65535", {"VERSION": "1.65536"}, "at most 65535"),
            ("LAUNCH outside the folder", {"LAUNCH": "..\\x.exe"}, "not a relative path"),
        ]
        out = self.outputs / "launcher.exe"
        for name, options, why in cases:
            with self.subTest(name):
                result = make_launcher(out, app=self.app, **options)
                self.expect_refused(result, why)
                if "ICON" in options:
                    self.assertIn(str(options["ICON"]), result.stderr, "the icon is not named")
                self.assertEqual(listing(self.outputs), set())

    def test_an_archive_too_large_for_a_launcher_is_refused_before_it_is_read(self):
        # Sparse: only the size is looked at, so neither disk nor memory is used.
        archive = self.work / "huge.bin"
        with open(archive, "wb") as f:
            f.truncate(2 << 30)
        out = self.outputs / "launcher.exe"
        before = build_places()
        result = make_launcher(out, archive=archive)
        self.expect_refused(result, "more than a launcher can carry")
        self.assertIn(str(archive), result.stderr)
        self.assertNotIn("relocation", result.stderr)
        self.assertEqual(listing(self.outputs), set())
        self.assertEqual(left_since(before), {})
        # The packer run by itself refuses it as well.
        direct = subprocess.run([str(PACK), "launcher", "--archive", str(archive), "-o", str(out)],
                                capture_output=True, text=True, timeout=60)
        self.assertNotEqual(direct.returncode, 0)
        self.assertIn("more than a launcher can carry", direct.stderr)
        self.assertEqual(listing(self.outputs), set())

    def test_an_archive_with_options_only_packing_takes(self):
        good = self.work / "good"
        good.mkdir()
        shutil.copy(harness.TRIVIAL, good / "corvanta.exe")
        archive = harness.pack(good, self.work / "good.bin")
        out = self.outputs / "launcher.exe"
        result = make_launcher(out, archive=archive, LAUNCH=".\\corvanta.exe")
        self.expect_refused(result, "--launch: only for packing APP_DIR")
        # The same words as the tool's own, called directly.
        direct = subprocess.run([str(PACK), "launcher", "--archive", str(archive), "-o", str(out),
                                 "--launch", ".\\corvanta.exe"], capture_output=True, text=True, timeout=60)
        self.assertEqual(direct.returncode, 2)
        self.assertEqual(own_lines(result.stderr), direct.stderr.splitlines())


class ReplacedOutputTest(unittest.TestCase):
    def test_a_rebuilt_launcher_keeps_the_mode_and_owner_of_the_one_it_replaces(self):
        work = Path(tempfile.mkdtemp(prefix="corvanta-hostile-"))
        self.addCleanup(shutil.rmtree, work, True)
        app = work / "app"
        app.mkdir()
        shutil.copy(harness.TRIVIAL, app / "corvanta.exe")
        out = work / "launcher.exe"
        out.write_bytes(b"the old launcher")
        if os.geteuid() == 0:
            os.chown(out, 65534, 65534)  # another owner, which only root can give back
        os.chmod(out, 0o750)
        before = os.stat(out)
        result = make_launcher(out, app=app)
        self.assertEqual(result.returncode, 0, result.stderr)
        after = os.stat(out)
        self.assertNotEqual(after.st_ino, before.st_ino, "not replaced by a rename")
        self.assertEqual(stat.S_IMODE(after.st_mode), 0o750)
        self.assertEqual((after.st_uid, after.st_gid), (before.st_uid, before.st_gid))
        self.assertEqual(subprocess.run([str(PACK), "verify", str(out)], capture_output=True).returncode, 0)
        self.assertEqual(sorted(os.listdir(work)), ["app", "launcher.exe"])


# The launcher library the stub is linked from; a build that finds it missing
# makes it, and the stub every launcher is written from, again.
LIBRARY = harness.BUILD_WINDOWS / "libs" / "portable" / "libcorvanta_launcher.a"


class TwoBuildsAtOnceTest(WineTestCase):
    ROUNDS = 3

    def test_two_builds_at_the_same_moment_both_succeed(self):
        app = self.app_tree({"corvanta.exe": harness.TRIVIAL, "data/words.txt": b"some words\n" * 1000})
        outputs = self.work / "out"
        outputs.mkdir()
        for round_number in range(self.ROUNDS):
            for kind, names in (("the same OUT", ["same.exe", "same.exe"]),
                                ("different OUTs", ["first.exe", "second.exe"])):
                with self.subTest(f"round {round_number + 1}, {kind}"):
                    # As after an edit of the launcher: both builds find the
                    # library and the stub to be made again, and one must
                    # not read the stub while the other writes it.
                    LIBRARY.unlink()
                    builds = [subprocess.Popen(["make", "-s", "-C", str(ROOT), "launcher", f"APP={app}",
                                                f"OUT={outputs / name}"],
                                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
                              for name in names]
                    for build in builds:
                        _, err = build.communicate(timeout=600)
                        self.assertEqual(build.returncode, 0, err)
                    for name in set(names):
                        verify = subprocess.run([str(PACK), "verify", str(outputs / name)], capture_output=True,
                                                text=True)
                        self.assertEqual(verify.returncode, 0, verify.stderr)
        # Nothing else beside them, and each runs.
        self.assertEqual(sorted(os.listdir(outputs)), ["first.exe", "same.exe", "second.exe"])
        for name in ("same.exe", "first.exe", "second.exe"):
            with self.subTest(f"{name} runs"):
                result = self.prefix.run(outputs / name, capture_output=True)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertEqual((self.prefix.install_dir / "data" / "words.txt").read_bytes(),
                                 b"some words\n" * 1000)
                shutil.rmtree(self.prefix.install_dir)


def signing_options(folder):
    """make launcher's signing options for a new self-signed certificate."""
    pkcs12, password_file, _ = harness.make_certificate(folder)
    return {"SIGN_PKCS12": pkcs12, "SIGN_PASSWORD_FILE": password_file}


def text_like(size, seed):
    """Words and numbers: content Brotli works on for a while at quality 11."""
    words = ["launcher", "archive", "stream", "digest", "folder", "record", "window", "quality"]
    rng = random.Random(seed)
    out = bytearray()
    while len(out) < size:
        out += (rng.choice(words) + str(rng.randrange(100)) + (" " if rng.randrange(9) else "\n")).encode()
    return bytes(out[:size])


class SilentTimeStampServer:
    """A time-stamp service on 127.0.0.1 that answers the packer's check
    before packing, then takes osslsigncode's request and never answers:
    osslsigncode is held in the middle of signing until the build is
    stopped, however fast it signs."""

    def __init__(self, folder):
        self.service = TimeStampService(folder, ["reply", "hang"]).__enter__()
        self.url = self.service.url
        self.asked = self.service.held

    def let_go(self):
        """Lets go of what was asked so far, ready for the next build."""
        self.service.let_go()

    def close(self):
        self.service.__exit__(None, None, None)


class InterruptedBuildTest(unittest.TestCase):
    """A build stopped by a signal while it packs or signs: it stops, and
    leaves neither an archive, a signed copy nor a hidden output anywhere."""

    @classmethod
    def setUpClass(cls):
        cls.work = Path(tempfile.mkdtemp(prefix="corvanta-hostile-"))
        cls.addClassCleanup(shutil.rmtree, cls.work, True)
        # Text keeps the packer busy for seconds at quality 11; 24 MB of
        # noise at quality 0 packs at once and makes a launcher that takes
        # osslsigncode a moment to sign.
        cls.text_app = cls.work / "text-app"
        (cls.text_app / "data").mkdir(parents=True)
        shutil.copy(harness.TRIVIAL, cls.text_app / "corvanta.exe")
        for i in range(3):
            (cls.text_app / "data" / f"text{i}.txt").write_bytes(text_like(3 << 20, i))
        cls.noise_app = cls.work / "noise-app"
        (cls.noise_app / "data").mkdir(parents=True)
        shutil.copy(harness.TRIVIAL, cls.noise_app / "corvanta.exe")
        (cls.noise_app / "data" / "noise.bin").write_bytes(os.urandom(24 << 20))
        cls.outputs = cls.work / "out"
        cls.outputs.mkdir()
        cls.time_stamps = SilentTimeStampServer(cls.work / "time-stamps")
        cls.addClassCleanup(cls.time_stamps.close)
        cls.signing = dict(signing_options(cls.work / "signer"), TIMESTAMP_URL=cls.time_stamps.url)
        cls.tmp = cls.work / "tmp"
        cls.tmp.mkdir()

    def start(self, out, app, quality, **options):
        """The build in a session of its own, with the signals a terminal's
        job gets by default: a test run in the background of a script
        inherits SIGINT ignored, and an ignored signal stays ignored for the
        tool. Its temporary folder is the test's own, so what it leaves
        there is its own."""
        def default_signals():
            for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP, signal.SIGQUIT):
                signal.signal(sig, signal.SIG_DFL)
        return subprocess.Popen(["make", "-s", "-C", str(ROOT), "launcher", f"APP={app}", f"OUT={out}",
                                 f"QUALITY={quality}", *(f"{name}={value}" for name, value in options.items())],
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, start_new_session=True,
                                preexec_fn=default_signals, env=dict(os.environ, TMPDIR=str(self.tmp)))

    def wait_for(self, build, program):
        """Waits until `program` runs below the build; False if it ended first.
        osslsigncode is waited for once it asks the time-stamp server, which
        holds it there: a signing is over too soon to be seen otherwise on a
        busy machine."""
        while build.poll() is None:
            if program == "osslsigncode" and not self.time_stamps.asked.wait(0.005):
                continue
            if program in descendants(build.pid).values():
                return True
            time.sleep(0.005)
        return False

    def test_a_signal_while_packing_or_signing_leaves_nothing(self):
        moments = [("packing", "corvanta-pack", self.text_app, 11, {}),
                   ("signing", "osslsigncode", self.noise_app, 0, self.signing)]
        # The whole group, as a terminal's Ctrl-C or a job runner does, or
        # make alone, which passes SIGTERM on to the build.
        targets = [("the group", os.killpg), ("make alone", os.kill)]
        for moment, program, app, quality, options in moments:
            for sig in (signal.SIGINT, signal.SIGTERM):
                for target, send in targets:
                    if target == "make alone" and sig == signal.SIGINT:
                        continue  # make does not pass SIGINT on: a terminal sends it to the group
                    with self.subTest(f"{sig.name} to {target} while {moment}"):
                        out = self.outputs / "launcher.exe"
                        before, outputs = build_places(), listing(self.outputs)
                        build = self.start(out, app, quality, **options)
                        caught = self.wait_for(build, program)
                        if caught:
                            send(build.pid, sig)
                        _, err = build.communicate(timeout=600)
                        self.time_stamps.let_go()
                        self.assertTrue(caught, f"the build ended before {moment}: {err.decode()}")
                        self.assertNotEqual(build.returncode, 0, "the build was not stopped")
                        deadline = time.monotonic() + 30
                        while time.monotonic() < deadline and left_since(before):
                            time.sleep(0.1)  # what make waits for, a step's own children included
                        self.assertEqual(left_since(before), {})
                        self.assertEqual(listing(self.outputs), outputs)
                        # The build gives the packer a folder of its own under
                        # build/launchers; nothing reaches the one it was given.
                        self.assertEqual(listing(self.tmp), set())

    def test_a_build_killed_outright_is_swept_by_the_next(self):
        """SIGKILL to every process of the build, as when a job's processes
        are all killed: nothing can clean up at once, so the next build does."""
        before = build_places()
        out = self.outputs / "killed.exe"
        build = self.start(out, self.text_app, 11)
        self.assertTrue(self.wait_for(build, "corvanta-pack"))
        below = list(descendants(build.pid))
        os.killpg(build.pid, signal.SIGKILL)
        for pid in below:
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        build.communicate(timeout=60)
        small = self.work / "small"
        small.mkdir(exist_ok=True)
        shutil.copy(harness.TRIVIAL, small / "corvanta.exe")
        result = make_launcher(self.outputs / "next.exe", app=small)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(left_since(before), {})
        self.assertFalse(out.exists())


if __name__ == "__main__":
    unittest.main()
