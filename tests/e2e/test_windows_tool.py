"""corvanta-pack.exe, the packer's Windows build (build/windows-tool/, as
`make windows-tool` leaves it), run under Wine 8 beside the Linux build.

For one tree (nested folders, names beyond ASCII and beyond the BMP, an
empty file, a file of several read chunks) and the same options, both
builds write the same archive and the same launcher, byte for byte;
list, verify, extract and diff say the same; and the refusals name the
same file with the same words (paths shown with '\\' by the Windows build,
as its users type them: compared with '/' for '\\').

What cannot be compared: names that Windows cannot hold (`a:b`, `a?b`, a
trailing dot or space) cannot exist on a Windows volume at all; Wine shows
such Unix names under made-up short names, so the Windows build never sees
them as they are. Symbolic links, named pipes and sockets are Unix objects
that Wine 8 shows as what they point to or hides: the Linux build refuses
them, and the Windows build's reparse-point check (a link is not followed)
is not exercised here. Signing with a PKCS#12 file is refused by the Windows
build; signing through signtool is shown with a stand-in signtool.exe of the
tests' own, which records its command line and signs nothing.

Both builds fold letter case by one table, Unicode's simple upper-case
mapping. Wine's LCMapStringEx leaves 27 of its characters in lower case (µ,
ı, ſ, ς, ...): a Windows build folding as the system does would refuse and
order names otherwise."""
import filecmp
import json
import os
import random
import re
import shutil
import socket
import subprocess
import tempfile
from pathlib import Path

from tests.e2e import harness
from tests.e2e.harness import WineTestCase
from tests.e2e.signers import TimeStampService

TOOL_DIR = harness.ROOT / "build" / "windows-tool"
WINDOWS_PACK = TOOL_DIR / "corvanta-pack.exe"
EPOCH = {"SOURCE_DATE_EPOCH": "1700000000"}


def tree_files():
    """{relative path: bytes}: nested folders, non-ASCII names (one beyond
    the BMP), an empty file and one of 3.5 MB (more than three of the
    packer's 1 MiB read chunks; part random, part repetitive)."""
    rng = random.Random(7)
    large = bytes(rng.getrandbits(8) for _ in range(1 << 19)) + b"corvanta large file line\n" * 120_000
    return {
        "corvanta.exe": harness.TRIVIAL,
        "readme.txt": b"hello\n",
        "empty.dat": b"",
        "data/large.bin": large,
        "data/Gr\u00fc\u00dfe/\u65e5\u672c\u8a9e.txt": "\u3053\u3093\u306b\u3061\u306f\n".encode(),
        "data/Gr\u00fc\u00dfe/deeper/\U0001F600 smile.txt": b"outside the BMP\n",
        "data/Gr\u00fc\u00dfe/deeper/still/last.txt": b"last\n",
    }


class WindowsToolTest(WineTestCase):
    def setUp(self):
        super().setUp()
        if not WINDOWS_PACK.exists():
            self.fail(f"{WINDOWS_PACK} is missing: run scripts/build (or make windows-tool)")

    def windows(self, *args, cwd=None, env=None, timeout=300):
        """corvanta-pack.exe under Wine: (exit status, stdout, stderr) as text."""
        result = self.prefix.run(WINDOWS_PACK, *map(str, args), cwd=cwd or self.work, env=env,
                                 capture_output=True, timeout=timeout)
        return result.returncode, result.stdout.decode("utf-8"), result.stderr.decode("utf-8")

    def linux(self, *args, cwd=None, env=None):
        result = subprocess.run([str(harness.PACK), *map(str, args)], cwd=cwd or self.work,
                                env=dict(os.environ, **(env or {})), capture_output=True, timeout=300)
        return result.returncode, result.stdout.decode("utf-8"), result.stderr.decode("utf-8")

    def both(self, *args, **kwargs):
        return self.windows(*args, **kwargs), self.linux(*args, **kwargs)

    def test_archive_and_launcher_are_the_linux_builds_byte_for_byte(self):
        self.app_tree(tree_files())
        for name in ("win", "linux", "win-cache"):
            (self.work / name).mkdir()
        # Default options, then a few of their own; the Windows build with a
        # cache of the test's own (a second run takes every stream from it).
        for options in ([], ["--quality", "5", "--window", "18", "--jobs", "3"]):
            with self.subTest(options=options):
                win = self.windows("pack", "app", "-o", "win/app.cva", "--cache", "win-cache", *options)
                lin = self.linux("pack", "app", "-o", "linux/app.cva", "--no-cache", *options)
                self.assertEqual((win[0], lin[0]), (0, 0), win[2] + lin[2])
                self.assertEqual((self.work / "win/app.cva").read_bytes(), (self.work / "linux/app.cva").read_bytes())
                again = self.windows("pack", "app", "-o", "win/again.cva", "--cache", "win-cache", *options)
                self.assertEqual(again[0], 0, again[2])
                self.assertEqual((self.work / "win/again.cva").read_bytes(),
                                 (self.work / "linux/app.cva").read_bytes())
        # A launcher from the folder, and one from the archive, with the
        # version block's texts (beyond ASCII too) and the default icon.
        stub = TOOL_DIR / "corvanta-stub.exe"
        details = ["--version", "1.2.3.4", "--product-name", "Gr\u00fc\u00dfe \U0001F600", "--company-name", "C"]
        for win_source, linux_source in ((["app", "--cache", "win-cache"], ["app", "--no-cache"]),
                                         (["--archive", "linux/app.cva"], ["--archive", "linux/app.cva"])):
            with self.subTest(source=win_source):
                win = self.windows("launcher", *win_source, "-o", "win/Gr\u00fc\u00dfe.exe", "--stub", stub,
                                   *details, env=EPOCH)
                lin = self.linux("launcher", *linux_source, "-o", "linux/Gr\u00fc\u00dfe.exe", "--stub", stub,
                                 *details, env=EPOCH)
                self.assertEqual((win[0], lin[0]), (0, 0), win[2] + lin[2])
                self.assertEqual((self.work / "win/Gr\u00fc\u00dfe.exe").read_bytes(),
                                 (self.work / "linux/Gr\u00fc\u00dfe.exe").read_bytes())
        # Without --stub: the one beside corvanta-pack.exe in the folder.
        win = self.windows("launcher", "--archive", "linux/app.cva", "-o", "win/beside.exe", env=EPOCH)
        self.assertEqual(win[0], 0, win[2])
        self.assertEqual((self.work / "win/beside.exe").read_bytes()[:2], b"MZ")
        # The default cache: %LOCALAPPDATA%\corvanta-pack\cache, outside every
        # launcher's install folder (a --silent-install start of a default
        # launcher wipes %LOCALAPPDATA%\corvanta).
        win = self.windows("pack", "app", "-o", "win/default-cache.cva")
        self.assertEqual(win[0], 0, win[2])
        self.assertTrue(list((self.prefix.local_app_data / "corvanta-pack" / "cache").glob("*.stream")))
        self.assertFalse((self.prefix.local_app_data / "corvanta").exists())

    def test_names_only_the_table_folds_pack_byte_for_byte(self):
        """Names with characters Wine's LCMapStringEx keeps in lower case:
        ſ, µ, ς and ı sort as S, Μ, Σ and I (ſz before t, λ before µ, ς
        before τ, ıb before j)."""
        names = ["\u017fz.txt", "t.txt", "\u00b5.txt", "n.txt", "\u03bb.txt", "\u03c2.txt", "\u03c4.txt",
                 "\u0131b.txt", "j.txt"]
        self.app_tree({"corvanta.exe": harness.TRIVIAL, **{name: name.encode() for name in names}})
        win = self.windows("pack", "app", "-o", "win.cva", "--no-cache")
        lin = self.linux("pack", "app", "-o", "linux.cva", "--no-cache")
        self.assertEqual((win[0], lin[0]), (0, 0), win[2] + lin[2])
        self.assertEqual((self.work / "win.cva").read_bytes(), (self.work / "linux.cva").read_bytes())

    def test_list_verify_extract_and_diff_say_what_the_linux_build_says(self):
        self.app_tree(tree_files())
        changed = dict(tree_files(), **{"readme.txt": b"changed\n", "data/new.txt": b"new\n"})
        del changed["empty.dat"]
        self.app_tree(changed, name="app2")
        self.assertEqual(self.linux("pack", "app", "-o", "old.cva", "--no-cache")[0], 0)
        self.assertEqual(self.linux("pack", "app2", "-o", "new.cva", "--no-cache")[0], 0)
        # Launchers that differ beyond their files too: another folder and version.
        stub = TOOL_DIR / "corvanta-stub.exe"
        for archive, out, options in (("old.cva", "old.exe", ["--install-folder", "Tool"]),
                                      ("new.cva", "new.exe", ["--install-folder", "Tool2", "--version", "2"])):
            made = self.linux("launcher", "--archive", archive, "-o", out, "--stub", stub, *options, env=EPOCH)
            self.assertEqual(made[0], 0, made[2])
        for args in (["list", "old.cva"], ["verify", "old.cva"], ["diff", "old.cva", "new.cva"],
                     ["list", "new.cva", "--jobs", "2"], ["list", "old.exe", "--json"], ["verify", "new.exe", "--json"],
                     ["info", "old.exe"], ["info", "new.exe", "--json"], ["info", "old.cva"],
                     ["diff", "old.exe", "new.exe"], ["diff", "old.exe", "new.exe", "--json"],
                     ["diff", "old.exe", "old.exe", "--json"]):
            with self.subTest(args=args):
                win, lin = self.both(*args)
                self.assertEqual(win, lin)
                if args[0] == "diff":  # 1: the next start changes something
                    self.assertEqual(lin[0], 0 if args[1] == args[2] else 1, lin[2])
        # Launchers signed on Linux, one with a time stamp from a service of
        # the test's own: the Windows build reads the PKCS#7 with crypt32 and
        # says what the Linux build says, plain and as JSON. Wine 8's crypt32
        # has no TIMESTAMP_INFO decoder; the time stamp shown is read from
        # the TSTInfo by the packer itself, its time decoded by crypt32.
        pkcs12, password_file, _ = harness.make_certificate(self.work / "signer")
        sign = ["--archive", "old.cva", "--stub", stub, "--sign-pkcs12", pkcs12, "--password-file", password_file]
        made = self.linux("launcher", "-o", "signed.exe", *sign, env=EPOCH)
        self.assertEqual(made[0], 0, made[2])
        with TimeStampService(self.work / "time-stamps") as service:
            made = self.linux("launcher", "-o", "stamped.exe", *sign, "--timestamp-url", service.url, env=EPOCH)
        self.assertEqual(made[0], 0, made[2])
        for exe, signature in (("signed.exe", "signing time 2023-11-14T22:13:20Z, no time stamp"),
                               ("stamped.exe", r"signing time 2023-11-14T22:13:20Z, time stamp "
                                               r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ")):
            with self.subTest(exe):
                win, lin = self.both("info", exe)
                self.assertEqual((win[0], lin[0]), (0, 0), win[2] + lin[2])
                self.assertRegex(lin[1], "\nsignature: signed by CN=Corvanta Test Signer, sha256, " + signature + "\n")
                self.assertEqual(win, lin)
                win, lin = self.both("info", exe, "--json")
                self.assertEqual(json.loads(win[1])["signature"]["details_read"], True)
                self.assertEqual(win, lin)
        win = self.windows("extract", "old.cva", "out-win")
        lin = self.linux("extract", "old.cva", "out-linux")
        self.assertEqual((win[0], lin[0]), (0, 0), win[2] + lin[2])
        self.assertEqual(win[1].replace("out-win", "DIR"), lin[1].replace("out-linux", "DIR"))
        comparison = filecmp.dircmp(self.work / "out-win", self.work / "out-linux")
        self.assert_same_tree(comparison)
        self.assertEqual((self.work / "out-win/data/large.bin").read_bytes(), tree_files()["data/large.bin"])
        # No temporary folder is left beside DIR.
        self.assertEqual(sorted(p.name for p in self.work.glob(".corvanta-extract.*")), [])

    def test_extract_streams_and_the_next_run_removes_a_killed_runs_folder(self):
        """Half a GiB of zeros extracts in little memory (the Windows
        process's high-water mark, sampled from /proc as Wine runs it as a
        Linux process of that name). A run killed outright (SIGKILL, as
        TerminateProcess would) leaves its staging folder; Wine's server
        closes its handles, so the mark opens for the next run, which
        removes the folder. Ctrl+C is not tried: Wine gives a process
        started without a console no console event for SIGINT."""
        app = self.work / "app"
        app.mkdir()
        shutil.copyfile(harness.TRIVIAL, app / "corvanta.exe")
        (app / "data").mkdir()
        with open(app / "data" / "big.bin", "wb") as big:
            big.truncate(512 << 20)
        self.assertEqual(self.linux("pack", "app", "-o", "big.cva", "--quality", "1", "--no-cache")[0], 0)
        self.prefix.boot()

        def start(dir_name):
            return subprocess.Popen([harness.WINE, str(WINDOWS_PACK), "extract", "big.cva", dir_name],
                                    cwd=self.work, env=self.prefix.env, stdout=subprocess.DEVNULL,
                                    stderr=subprocess.PIPE)

        def high_water_kib(pid):
            try:
                status = Path(f"/proc/{pid}/status").read_text()
                if Path(f"/proc/{pid}/comm").read_text().startswith("corvanta-pack"):
                    return int(status.split("VmHWM:")[1].split()[0])
            except (OSError, IndexError):
                pass
            return 0

        whole = start("whole")
        peak = 0
        while whole.poll() is None:
            peak = max(peak, high_water_kib(whole.pid))
        err = whole.communicate()[1].decode()
        self.assertEqual(whole.returncode, 0, err)
        self.assertEqual((self.work / "whole/data/big.bin").stat().st_size, 512 << 20)
        self.assertGreater(peak, 0, "the packer's memory was never seen")
        self.assertLess(peak, 256 * 1024)

        killed = start("killed")
        while not any(f.stat().st_size > 1 << 20
                      for f in self.work.glob(".corvanta-extract.*/tree/data/big.bin")):
            self.assertIsNone(killed.poll(), "the extract ended before it wrote")
        killed.kill()
        killed.communicate()
        self.assertEqual(len(list(self.work.glob(".corvanta-extract.*"))), 1)
        status, _, err = self.windows("extract", "big.cva", "next")
        self.assertEqual(status, 0, err)
        self.assertEqual(sorted(p.name for p in self.work.glob(".corvanta-extract.*")), [])

    def assert_same_tree(self, comparison):
        self.assertEqual((comparison.left_only, comparison.right_only, comparison.diff_files), ([], [], []))
        for sub in comparison.subdirs.values():
            self.assert_same_tree(sub)

    def test_refusals_name_the_file_as_the_linux_build_does(self):
        """One table: the tree, the command, what both builds must say."""
        good = {"corvanta.exe": harness.TRIVIAL, "a.txt": b"a"}
        cases = [
            ("names differing in case", dict(good, **{"sub/Data.txt": b"1", "sub/data.TXT": b"2"}),
             ["pack", "APP", "-o", "out.cva"], "differs only in letter case from APP/sub/"),
            ("a final sigma beside its capital", dict(good, **{"\u03a3.txt": b"1", "\u03c2.txt": b"2"}),
             ["pack", "APP", "-o", "out.cva"], "APP/\u03c2.txt: differs only in letter case from APP/\u03a3.txt"),
            ("a possible 8.3 alias", dict(good, **{"LONGNA~1.TXT": b"1", "longname.txt": b"2"}),
             ["pack", "APP", "-o", "out.cva"], "APP/LONGNA~1.TXT: may be the short name"),
            ("a device name", dict(good, **{"sub/aux.txt": b"1"}),
             ["pack", "APP", "-o", "out.cva"], "APP/sub/aux.txt: "),
            ("no such launch program", good, ["pack", "APP", "-o", "out.cva", "--launch", "./missing.exe"],
             "--launch ./missing.exe: names no file of the folder"),
            ("a launch program that is no program", good, ["pack", "APP", "-o", "out.cva", "--launch", "a.txt"],
             "is not a 64-bit Windows program"),
            ("an output that is a folder", good, ["pack", "APP", "-o", "APP"], ": is a folder"),
            ("an output inside the folder", good, ["pack", "APP", "-o", "APP/x.cva"],
             "the folder being packed, so each build would pack"),
            ("a missing folder", None, ["pack", "APP", "-o", "out.cva"], "APP: "),
            ("a damaged archive", good, ["verify", "damaged.cva"], "damaged.cva: "),
            ("extract into a folder that is not empty", good, ["extract", "good.cva", "APP"], "APP: is not empty"),
            ("a missing stub", good, ["launcher", "APP", "-o", "l.exe", "--stub", "nostub.exe"],
             "--stub nostub.exe: no such file"),
            ("an output in a missing folder", good, ["pack", "APP", "-o", "nowhere/out.cva"],
             "nowhere: no folder for the output"),
            ("extract into a file", good, ["extract", "good.cva", "APP/a.txt"],
             "APP/a.txt: exists and is not a folder"),
        ]
        for number, (name, files, args, expected) in enumerate(cases):
            with self.subTest(name):
                for build in ("win", "linux"):
                    app = self.work / build / f"app{number}"
                    if files is not None:
                        self.app_tree(files, name=f"{build}/app{number}")
                    else:
                        app.parent.mkdir(parents=True, exist_ok=True)
                    if name.startswith("extract") or name == "a damaged archive":
                        good_archive = self.work / build / "good.cva"
                        harness.pack(app, good_archive, "--no-cache")
                        data = bytearray(good_archive.read_bytes())
                        data[len(data) // 2] ^= 0xFF
                        (self.work / build / "damaged.cva").write_bytes(bytes(data))
                shown = [a.replace("APP", f"app{number}") for a in args] + (
                    ["--no-cache"] if args[0] == "pack" else [])
                win = self.windows(*shown, cwd=self.work / "win")
                lin = self.linux(*shown, cwd=self.work / "linux")
                self.assertEqual((win[0], lin[0]), (1, 1), win[2] + lin[2])
                self.assertIn(expected.replace("APP", f"app{number}"), lin[2])
                self.assertEqual(win[2].replace("\\", "/"), lin[2].replace("\\", "/"))
                self.assertFalse((self.work / "win" / "out.cva").exists())
                self.assertEqual([p.name for p in (self.work / "win").glob(".*tmp-*")], [])

    def test_names_that_forge_or_hide_lines_are_refused_as_the_linux_build_refuses_them(self):
        """Each character at the start, in the middle and at the end of a file
        name, in a folder name and in the launch path: pack refuses it in
        both builds with the same words, naming the file escaped (a quoted
        path shows '\\' for the Windows build's separator), and verify
        reports it in an archive made elsewhere. The joiners are packed."""
        refused = [0x2028, 0x2029, 0x202A, 0x202B, 0x202C, 0x202D, 0x202E, 0x2066, 0x2067, 0x2068, 0x2069,
                   0xFEFF, 0x061C, 0x200E, 0x200F]
        # The record an archive made elsewhere takes its stream from.
        self.app_tree({"corvanta.exe": harness.TRIVIAL}, name="plain")
        (_, stream, md5), = harness.read_archive(
            harness.pack(self.work / "plain", self.work / "plain.cva", "--no-cache").read_bytes())[0]
        for code in refused:
            c, e, why = chr(code), "\\u{%x}" % code, ": it holds U+%04X, " % code
            cases = [("start", {c + "x.txt": b"1"}, [], '"APP/' + e + 'x.txt"' + why),
                     ("middle", {"skip " + c + "executing C.txt": b"1"}, [],
                      '"APP/skip ' + e + 'executing C.txt"' + why),
                     ("end", {"report.txt" + c: b"1"}, [], '"APP/report.txt' + e + '"' + why),
                     ("folder", {"data" + c + "/x.txt": b"1"}, [], '"APP/data' + e + '"' + why),
                     ("launch path", {}, ["--launch", ".\\report" + c + "txt.exe"],
                      '--launch ".\\\\report' + e + 'txt.exe"' + why)]
            for where, files, options, expected in cases:
                with self.subTest(code=hex(code), where=where):
                    app = f"app-{code:x}-{where.replace(' ', '-')}"
                    self.app_tree({"corvanta.exe": harness.TRIVIAL, **files}, name=app)
                    win, lin = self.both("pack", app, "-o", "out.cva", "--no-cache", *options)
                    # A launch path is refused as the command line is read (2), a name by the scan (1).
                    status = 2 if options else 1
                    self.assertEqual((win[0], lin[0]), (status, status), win[2] + lin[2])
                    self.assertTrue(lin[2].startswith("corvanta-pack: " + expected.replace("APP", app)), lin[2])
                    # The launch path is shown as given; a scanned path with each build's separator.
                    self.assertEqual(win[2] if options else win[2].replace("\\\\", "/"), lin[2])
                    self.assertFalse((self.work / "out.cva").exists())
                    self.assertEqual([p.name for p in self.work.glob(".*tmp-*")], [])
            # An archive made elsewhere, with the name in a record's folder.
            made = [(b".\\corvanta.exe", stream, md5), ((".\\data" + c + "\\x.exe").encode(), stream, md5)]
            (self.work / "elsewhere.cva").write_bytes(harness.write_archive(made, b".\\corvanta.exe"))
            with self.subTest(code=hex(code), where="verify"):
                win, lin = self.both("verify", "elsewhere.cva")
                self.assertEqual((win[0], lin[0]), (1, 1), win[2] + lin[2])
                self.assertIn('record 2 (".\\\\data' + e + '\\\\x.exe")' + why, lin[2])
                self.assertEqual(win, lin)
        joined = {"corvanta.exe": harness.TRIVIAL, "\U0001F469\u200d\U0001F4BB.txt": b"1", "mi\u200cr/x.txt": b"2"}
        self.app_tree(joined, name="joiners")
        win = self.windows("pack", "joiners", "-o", "win.cva", "--no-cache")
        lin = self.linux("pack", "joiners", "-o", "linux.cva", "--no-cache")
        self.assertEqual((win[0], lin[0]), (0, 0), win[2] + lin[2])
        self.assertEqual((self.work / "win.cva").read_bytes(), (self.work / "linux.cva").read_bytes())

    def test_paths_as_windows_users_type_them(self):
        """Drive letters, '\\' or '/', relative, and a folder deeper than
        260 characters, plain and in the \\\\?\\ form: one archive."""
        deep = Path(*["a-folder-name-of-forty-characters-" + str(i).zfill(6) for i in range(8)])
        self.app_tree({"corvanta.exe": harness.TRIVIAL, "x/y.txt": b"y\n"}, name=str(deep / "app"))
        app = self.work / deep / "app"
        self.assertGreater(len(self.prefix.windows_path(app)), 260)
        self.assertEqual(self.linux("pack", app, "-o", "expected.cva", "--no-cache")[0], 0)
        expected = (self.work / "expected.cva").read_bytes()
        drive = self.prefix.windows_path(app)
        out = self.prefix.windows_path(self.work / deep)
        forms = [
            ("drive letter, backslashes", drive, out + "\\a.cva"),
            ("drive letter, slashes", drive.replace("\\", "/"), out.replace("\\", "/") + "/b.cva"),
            ("relative", str(deep / "app"), str(deep / "c.cva")),
            ("relative, backslashes", str(deep / "app").replace("/", "\\"), str(deep / "d.cva").replace("/", "\\")),
            ("long form", "\\\\?\\" + drive, "\\\\?\\" + out + "\\e.cva"),
        ]
        for name, app_arg, out_arg in forms:
            with self.subTest(name):
                code, _, err = self.windows("pack", app_arg, "-o", out_arg, "--no-cache")
                self.assertEqual(code, 0, err)
                written = self.work / deep / (out_arg[-5:].replace("\\", "/").lstrip("/"))
                self.assertEqual(written.read_bytes(), expected)
        # extract and verify at that depth too.
        code, _, err = self.windows("extract", out + "\\a.cva", out + "\\unpacked")
        self.assertEqual(code, 0, err)
        self.assertEqual((self.work / deep / "unpacked/x/y.txt").read_bytes(), b"y\n")
        self.assertEqual(self.windows("verify", out + "\\a.cva")[0], 0)
        # A launcher there, with the stub found beside the packer.
        (self.work / "linux").mkdir()
        code, _, err = self.windows("launcher", drive, "-o", out + "\\deep.exe", env=EPOCH)
        self.assertEqual(code, 0, err)
        code, _, err = self.linux("launcher", app, "-o", "linux/deep.exe", "--stub", TOOL_DIR / "corvanta-stub.exe",
                                  "--no-cache", env=EPOCH)
        self.assertEqual(code, 0, err)
        self.assertEqual((self.work / deep / "deep.exe").read_bytes(), (self.work / "linux/deep.exe").read_bytes())

    def test_signing_is_refused_before_anything_is_written(self):
        self.app_tree({"corvanta.exe": harness.TRIVIAL})
        (self.work / "signer.p12").write_bytes(b"not used")
        (self.work / "password").write_text("x\n")
        code, _, err = self.windows("launcher", "app", "-o", "signed.exe", "--sign-pkcs12", "signer.p12",
                                    "--password-file", "password")
        self.assertEqual(code, 1)
        self.assertIn("--sign-pkcs12 signer.p12: the Windows build of corvanta-pack does not sign", err)
        self.assertFalse((self.work / "signed.exe").exists())


class WindowsSigningTest(WineTestCase):
    """--sign-cert-sha1 and --sign-command on the Windows build, with the
    stand-in signtool.exe (tests/programs/signtool.cpp). What it is told to
    do stands in for what a real signtool would do; no real signtool ran."""

    THUMBPRINT = "0123456789abcdef0123456789ABCDEF01234567"

    def setUp(self):
        super().setUp()
        if not WINDOWS_PACK.exists():
            self.fail(f"{WINDOWS_PACK} is missing: run scripts/build (or make windows-tool)")
        self.app_tree({"corvanta.exe": harness.TRIVIAL})
        self.bin = self.work / "bin"
        self.bin.mkdir()
        shutil.copyfile(harness.PROGRAMS / "signtool.exe", self.bin / "signtool.exe")
        self.record = self.work / "signtool-record"

    def windows(self, *args, env=None):
        env = dict(EPOCH, SIGNTOOL_RECORD=self.prefix.windows_path(self.record), **(env or {}))
        result = self.prefix.run(WINDOWS_PACK, "launcher", "app", "-o", "Tool.exe", "--no-cache", *map(str, args),
                                 cwd=self.work, env=env, capture_output=True, timeout=300)
        return result.returncode, result.stderr.decode("utf-8")

    def recorded(self):
        return self.record.read_text().splitlines() if self.record.exists() else []

    def test_signtool_gets_this_command_line_and_its_failures_leave_out_as_it_was(self):
        signtool = self.prefix.windows_path(self.bin / "signtool.exe")
        # The copy in a private folder of %TEMP% (C:\\users\\USER\\Temp under this Wine).
        copy = r"(C:\\users\\.*\\corvanta-sign\.[0-9a-f]{8})\\Tool\.exe"
        by_path = ["--sign-cert-sha1", self.THUMBPRINT]
        given = by_path + ["--signtool", "bin\\signtool.exe"]
        # The server is asked before packing: one of the test's own that answers.
        service = self.enterContext(TimeStampService(self.work / "service"))
        # (case, options, the stand-in's settings, the command line it gets, what the one line says)
        cases = [
            ("it signs nothing", given + ["--timestamp-url", service.url],
             {"SIGNTOOL_SAY": "Done Adding Additional Store"},
             f'"{re.escape(signtool)}" sign /sha1 {self.THUMBPRINT} /fd sha256 /d Corvanta '
             f"/tr {re.escape(service.url)} /td sha256 {copy}",
             "signing with --sign-cert-sha1 " + self.THUMBPRINT + " failed: signtool.exe left a launcher that "
             "fails the packer's check: it carries no signature (its certificate table entry is empty); "
             "it printed: Done Adding Additional Store"),
            ("found in PATH, it fails", by_path,
             {"SIGNTOOL_EXIT": "1", "SIGNTOOL_SAY": "SignTool Error: No certificates were found that met all the "
                                                   "given criteria.", "WINEPATH": self.prefix.windows_path(self.bin)},
             f'"{re.escape(signtool)}" sign /sha1 {self.THUMBPRINT} /fd sha256 /d Corvanta {copy}',
             "signtool.exe exited with status 1; it printed: SignTool Error: No certificates were found"),
            ("it hangs", given, {"SIGNTOOL_DO": "hang", "CORVANTA_SIGN_TIMEOUT_SECONDS": "3"},
             f'"{re.escape(signtool)}" sign /sha1 .*',
             "signtool.exe had not finished after 3 seconds and was ended, with all it started"),
            ("it removes the launcher", given, {"SIGNTOOL_DO": "remove"}, f'"{re.escape(signtool)}" sign /sha1 .*',
             "signtool.exe removed the launcher it was to sign"),
            # The same template on Linux: quotes, a backslash kept as it is.
            ("a command of one's own", ["--sign-command", 'bin\\signtool.exe "a b" \'"c"\' /in={file}'], {},
             r'"bin\\signtool\.exe" "a b" \\"c\\" '
             f"/in={copy}",
             "signing with --sign-command failed: signtool.exe left a launcher that fails the packer's check: "
             "it carries no signature"),
        ]
        for name, options, settings, command_line, why in cases:
            with self.subTest(name):
                self.record.unlink(missing_ok=True)
                (self.work / "Tool.exe").write_bytes(b"the launcher before")
                code, err = self.windows(*options, env=settings)
                self.assertEqual(code, 1, err)
                self.assertEqual(len(err.splitlines()), 1, err)
                self.assertIn(why, err)
                (line,) = self.recorded()
                self.assertRegex(line, "^" + command_line + "$")
                folder = re.search(copy, line).group(1)
                self.assertFalse((self.prefix.path / "drive_c" / folder[3:].replace("\\", "/")).exists(), folder)
                self.assertEqual((self.work / "Tool.exe").read_bytes(), b"the launcher before")

    def test_refusals_before_packing(self):
        (self.work / "app" / "CON").write_bytes(b"no name for Windows")  # refused by the scan, which comes later
        cases = [
            ("a short thumbprint", ["--sign-cert-sha1", "0123", "--signtool", "bin\\signtool.exe"],
             "--sign-cert-sha1 0123: give the certificate's SHA-1 thumbprint, 40 hex digits"),
            ("a thumbprint with spaces", ["--sign-cert-sha1", "01 23" * 8, "--signtool", "bin\\signtool.exe"],
             "give the certificate's SHA-1 thumbprint, 40 hex digits with no spaces"),
            ("no signtool in PATH", ["--sign-cert-sha1", self.THUMBPRINT],
             "--sign-cert-sha1: signtool.exe is not in PATH; give it with --signtool FILE"),
            ("no such signtool", ["--sign-cert-sha1", self.THUMBPRINT, "--signtool", "nowhere\\signtool.exe"],
             "--signtool nowhere\\signtool.exe: cannot look at it: No such file or directory"),
            ("a password", ["--sign-cert-sha1", self.THUMBPRINT, "--signtool", "bin\\signtool.exe",
                            "--password-env", "PATH"], "--password-env: not for --sign-cert-sha1"),
            ("signtool without a certificate", ["--signtool", "bin\\signtool.exe"],
             "--signtool: for --sign-cert-sha1 THUMBPRINT"),
            ("a command without {file}", ["--sign-command", "bin\\signtool.exe sign"], "names no {file}"),
            ("a time-stamp server that is no URL", ["--sign-cert-sha1", self.THUMBPRINT, "--signtool",
                                                    "bin\\signtool.exe", "--timestamp-url", "ts.example"],
             "--timestamp-url ts.example: give the http:// or https:// address"),
        ]
        for name, options, why in cases:
            with self.subTest(name):
                code, err = self.windows(*options)
                self.assertEqual(code, 1, err)
                self.assertEqual(len(err.splitlines()), 1, err)
                self.assertIn(why, err)
                self.assertNotIn("CON", err)
                self.assertEqual(self.recorded(), [])
                self.assertFalse((self.work / "Tool.exe").exists())

    def test_a_sign_command_reads_the_first_line_of_the_password_and_never_shows_it(self):
        """The stand-in records what reaches its standard input and prints it
        back, then fails: the first line alone, and no line of it shown."""
        password = self.work / "password"
        # (case, the file's bytes or the variable's value)
        cases = [("a second line", b"s3cr3t\n# rotated\n"), ("CR LF", b"s3cr3t\r\n# rotated\r\n"),
                 ("CR alone", b"s3cr3t\r# rotated\r"), ("no line end", b"s3cr3t")]
        for name, content in cases:
            password.write_bytes(content)
            for way, source in (("--password-file", "password"), ("--password-env", "CORVANTA_TEST_NOTE")):
                with self.subTest(name, way=way):
                    self.record.unlink(missing_ok=True)
                    code, err = self.windows("--sign-command", "bin\\signtool.exe {file}", way, source,
                                             env={"SIGNTOOL_DO": "read-input", "SIGNTOOL_EXIT": "3",
                                                  "CORVANTA_TEST_NOTE": content.decode()})
                    self.assertEqual(code, 1, err)
                    self.assertEqual(len(err.splitlines()), 1, err)
                    self.assertIn("signtool.exe exited with status 3; it printed nothing", err)
                    self.assertNotIn("s3cr3t", err)
                    self.assertEqual(self.record.read_bytes().split(b"\n", 1)[1], b"s3cr3t\n")
                    self.assertFalse((self.work / "Tool.exe").exists())

    def test_a_batch_file_or_cmd_is_refused_as_the_signer(self):
        """CreateProcessW runs a .bat or .cmd through cmd.exe, which would
        read `&set&` in OUT's name as commands: a batch file, in any letter
        case, by its path or through PATH, and cmd.exe itself, are refused
        as the signer in one line before packing, and nothing runs."""
        ran = self.work / "ran"
        for name in ("sign.cmd", "SIGN.BAT", "signtool.cmd"):
            (self.bin / name).write_bytes(f"@echo ran %0 %*>> {self.prefix.windows_path(ran)}\r\n@set\r\n".encode())
        batch = "is a batch file, which Windows starts through cmd.exe, where no quoting of the signer's words"
        interpreter = "is cmd.exe, which reads the signer's words (OUT's file name among them) by rules of its own"
        system_cmd = "C:\\windows\\system32\\CMD.EXE"
        # (case, options, settings, what the one line says)
        cases = [
            ("a .cmd by its path", ["--sign-command", "bin\\sign.cmd {file}"], {},
             f"--sign-command: bin\\sign.cmd: {batch}"),
            ("a .BAT in capitals, by its full path",
             ["--sign-command", f"'{self.prefix.windows_path(self.bin / 'SIGN.BAT')}' {{file}}"], {},
             f"--sign-command: {self.prefix.windows_path(self.bin / 'SIGN.BAT')}: {batch}"),
            ("a .Cmd with a trailing dot", ["--sign-command", "bin\\sign.Cmd. {file}"], {},
             f"--sign-command: bin\\sign.Cmd.: {batch}"),
            ("a .cmd found through PATH", ["--sign-command", "sign.cmd {file}"],
             {"WINEPATH": self.prefix.windows_path(self.bin)}, f"--sign-command: sign.cmd: {batch}"),
            ("cmd /c", ["--sign-command", "cmd /c bin\\sign.cmd {file}"], {}, f"--sign-command: cmd: {interpreter}"),
            ("cmd.exe by its path", ["--sign-command", f"{system_cmd} /c bin\\sign.cmd {{file}}"], {},
             f"--sign-command: {system_cmd}: {interpreter}"),
            ("a batch file as signtool", ["--sign-cert-sha1", self.THUMBPRINT, "--signtool", "bin\\signtool.cmd"], {},
             f"--signtool bin\\signtool.cmd: {batch}"),
        ]
        for out in ("t&set&.exe", "%USERNAME%.exe"):
            for name, options, settings, why in cases:
                with self.subTest(name, out=out):
                    result = self.prefix.run(WINDOWS_PACK, "launcher", "app", "-o", out, "--no-cache",
                                             *map(str, options), cwd=self.work, env=dict(EPOCH, **settings),
                                             capture_output=True, timeout=300)
                    err = result.stderr.decode("utf-8")
                    self.assertEqual(result.returncode, 1, err)
                    self.assertEqual(len(err.splitlines()), 1, err)
                    self.assertTrue(err.startswith("corvanta-pack: " + why), err)
                    self.assertFalse(ran.exists(), ran.read_text() if ran.exists() else "")
                    self.assertNotIn("WINEPREFIX", result.stdout.decode("utf-8", "replace") + err)
                    self.assertFalse((self.work / out).exists())
                    self.assertEqual(list(self.work.glob("*.exe")), [])

    def linux_signed(self):
        """A launcher that the Linux build signed from the same inputs, for
        the stand-in to copy in; the certificate that verifies it."""
        pkcs12, password_file, certificate = harness.make_certificate(self.work / "signer")
        signed = self.work / "linux" / "Tool.exe"
        signed.parent.mkdir()
        code, _, err = WindowsToolTest.linux(self, "launcher", "app", "-o", signed, "--no-cache", "--stub",
                                             TOOL_DIR / "corvanta-stub.exe", "--sign-pkcs12", pkcs12,
                                             "--password-file", password_file, env=EPOCH)
        self.assertEqual(code, 0, err)
        return signed, certificate

    def closed_url(self):
        """A port bound here and never listened on: connections are refused."""
        closed = socket.socket()
        closed.bind(("127.0.0.1", 0))
        self.addCleanup(closed.close)
        return f"http://127.0.0.1:{closed.getsockname()[1]}/"

    def test_a_time_stamp_server_that_fails_is_refused_before_packing_as_on_linux(self):
        """The same servers, the same line and status from both builds:
        WinHTTP reaches the test's servers on 127.0.0.1 under Wine 8 as
        libcurl does on Linux."""
        (self.work / "app" / "CON").write_bytes(b"no name for Windows")  # refused by the scan, which comes later
        pkcs12, password_file, _ = harness.make_certificate(self.work / "signer")
        # (case, the service's answer or None for none, what the line says after the URL)
        cases = [("unreachable", None, "(Connection refused)"),
                 ("no answer", "hang", "(no answer within 10 seconds)"),
                 ("an HTTP error", "error", "(it answered HTTP 500)"),
                 ("no reply", "garbage", "(its answer is no RFC 3161 reply)"),
                 ("an answer of 2 MiB", "huge", "(its answer is larger than any RFC 3161 reply)"),
                 ("a rejection", "rejection", "(it refused the time stamp (status 2, rejection))"),
                 ("a reply for another digest", "other digest",
                  "(its time stamp is of another digest than the one asked)"),
                 ("a reply with another nonce", "other nonce", "(its time stamp does not carry the nonce asked)")]
        for name, answer, detail in cases:
            with self.subTest(name):
                folder = self.work / name.replace(" ", "-")
                service = TimeStampService(folder, answer) if answer else None
                with service or open(os.devnull):
                    url = service.url if service else self.closed_url()
                    said = {}
                    for build in ("windows", "linux"):
                        self.record.unlink(missing_ok=True)
                        (self.work / "Tool.exe").write_bytes(b"the launcher before")
                        if service:
                            service.let_go()
                        if build == "windows":
                            code, err = self.windows("--sign-cert-sha1", self.THUMBPRINT, "--signtool",
                                                     "bin\\signtool.exe", "--timestamp-url", url)
                        else:
                            code, _, err = WindowsToolTest.linux(
                                self, "launcher", "app", "-o", "Tool.exe", "--no-cache", "--sign-pkcs12", pkcs12,
                                "--password-file", password_file, "--timestamp-url", url,
                                env=dict(EPOCH, TMPDIR=str(self.work)))
                        said[build] = (code, err)
                        self.assertEqual(code, 1, err)
                        self.assertEqual(err, f"corvanta-pack: --timestamp-url {url}: the time-stamp server gave no "
                                              f"time stamp {detail}; try again later, or give another server\n")
                        if service:
                            self.assertEqual(service.queries, 2, build)  # asked twice, and never by signtool
                        self.assertEqual(self.recorded(), [])
                        self.assertEqual((self.work / "Tool.exe").read_bytes(), b"the launcher before")
                        self.assertEqual(sorted(p.name for p in self.work.iterdir() if p.name.startswith("Tool")),
                                         ["Tool.exe"])
                    self.assertEqual(said["windows"], said["linux"])

    def test_the_servers_are_tried_in_order_until_one_stamps(self):
        signed, _ = self.linux_signed()
        copy = {"SIGNTOOL_DO": "copy:" + self.prefix.windows_path(signed)}
        # (case, the first service's answer or None for one that is down, signtool failing on the first, how
        # often each service is asked, the servers signtool is given in turn)
        cases = [("the first is down", None, False, (None, 1), ["second"]),
                 ("the first never answers", "hang", False, (2, 1), ["second"]),
                 ("the first fails the check", "other nonce", False, (2, 1), ["second"]),
                 ("the first passes the check, then signtool fails on it", "reply", True, (1, 0),
                  ["first", "first", "second"])]
        for name, answer, signtool_fails, asked, given in cases:
            with self.subTest(name):
                self.record.unlink(missing_ok=True)
                (self.work / "Tool.exe").unlink(missing_ok=True)
                folder = self.work / name.replace(" ", "-")
                first = TimeStampService(folder / "first", answer) if answer else None
                with first or open(os.devnull), TimeStampService(folder / "second") as second:
                    urls = {"first": first.url if first else self.closed_url(), "second": second.url}
                    settings = dict(copy, SIGNTOOL_FAIL_TR=urls["first"] if signtool_fails else "")
                    code, err = self.windows("--sign-cert-sha1", self.THUMBPRINT, "--signtool", "bin\\signtool.exe",
                                             "--timestamp-url", urls["first"], "--timestamp-url", urls["second"],
                                             env=settings)
                    self.assertEqual(code, 0, err)
                    self.assertEqual((first.queries if first else None, second.queries), asked)
                    self.assertEqual([re.search(r" /tr (\S+) /td sha256 ", line).group(1) for line in self.recorded()],
                                     [urls[which] for which in given])
                    self.assertEqual((self.work / "Tool.exe").read_bytes(), signed.read_bytes())

    def test_when_signtool_fails_on_every_server_one_line_names_each(self):
        with TimeStampService(self.work / "first") as first, TimeStampService(self.work / "second") as second:
            (self.work / "Tool.exe").write_bytes(b"the launcher before")
            code, err = self.windows("--sign-cert-sha1", self.THUMBPRINT, "--signtool", "bin\\signtool.exe",
                                     "--timestamp-url", first.url, "--timestamp-url", second.url,
                                     env={"SIGNTOOL_FAIL_TR": f"{first.url} {second.url}"})
            self.assertEqual(code, 1, err)
            said = ("it printed: SignTool Error: The specified timestamp server either could not be reached or "
                    "returned an invalid response.")
            self.assertEqual(err, f"corvanta-pack: --timestamp-url {first.url}, {second.url}: none of the time-stamp "
                                  f"servers gave a time stamp ({first.url}: {said}; {second.url}: {said}); try again "
                                  "later, or give another server\n")
            self.assertEqual((first.queries, second.queries), (1, 0))  # the check asks the first, which answers
            self.assertEqual(len(self.recorded()), 4)  # each server twice
            self.assertEqual((self.work / "Tool.exe").read_bytes(), b"the launcher before")

    def test_a_signed_launcher_is_put_in_place(self):
        """The stand-in copies a launcher that the Linux build signed from the
        same inputs over the one it is given: the Windows build checks it
        and puts it in place, and osslsigncode verifies it."""
        pkcs12, password_file, certificate = harness.make_certificate(self.work / "signer")
        signed = self.work / "linux" / "Tool.exe"
        signed.parent.mkdir()
        code, _, err = WindowsToolTest.linux(self, "launcher", "app", "-o", signed, "--no-cache", "--stub",
                                             TOOL_DIR / "corvanta-stub.exe", "--sign-pkcs12", pkcs12,
                                             "--password-file", password_file, env=EPOCH)
        self.assertEqual(code, 0, err)
        code, err = self.windows("--sign-cert-sha1", self.THUMBPRINT, "--signtool", "bin\\signtool.exe",
                                 env={"SIGNTOOL_DO": "copy:" + self.prefix.windows_path(signed)})
        self.assertEqual(code, 0, err)
        self.assertEqual((self.work / "Tool.exe").read_bytes(), signed.read_bytes())
        verified = subprocess.run(["osslsigncode", "verify", "-CAfile", str(certificate), str(self.work / "Tool.exe")],
                                  capture_output=True, text=True)
        self.assertEqual(verified.returncode, 0, verified.stdout + verified.stderr)
        (line,) = self.recorded()
        self.assertIn(" sign /sha1 " + self.THUMBPRINT + " /fd sha256 /d Corvanta ", line)
