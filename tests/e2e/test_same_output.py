"""Both builds of corvanta-pack say the same thing: every command and its
--help, and the tool's help, on the same inputs (good ones and each kind of
refusal), compared byte for byte: standard output, standard error and the
exit status, and what the command writes.

Paths are typed as each system's users type them: '\\' for the Windows
build, '/' for the Linux one, and a device by its name on each (NUL, CON,
aux.txt on Windows; /dev/null on Linux). The Windows build shows a path
with '\\' where it joins names below one given (app\\sub\\aux.txt), as its
users type them. Only those paths are normalised in the Windows build's
output before the comparison (each case lists the ones it may show);
everything else, escapes included, must be the same bytes.

What Wine makes differ, and Windows would not, is left out of the
comparison and named in WINE_DIFFERS with its reason."""
import json
import shutil
import subprocess
from pathlib import Path

from tests.e2e import harness
from tests.e2e.harness import WineTestCase
from tests.e2e.signers import TimeStampService
from tests.e2e.test_windows_tool import TOOL_DIR, WINDOWS_PACK

EPOCH = {"SOURCE_DATE_EPOCH": "1700000000"}
STUB = TOOL_DIR / "corvanta-stub.exe"
COMMANDS = ("pack", "launcher", "list", "verify", "info", "extract", "diff")


class P:
    """A path operand: `linux` as typed for the Linux build, `windows` for
    the Windows build (by default `linux` with '\\' for '/')."""

    def __init__(self, linux, windows=None):
        self.linux = linux
        self.windows = linux.replace("/", "\\") if windows is None else windows


def label(words):
    return " ".join(w.linux if isinstance(w, P) else w for w in words)


def device(windows_name):
    return P("/dev/null", windows_name)


STUB_ARG = P(str(STUB), harness.Prefix.windows_path(STUB))
SIGNERS = {
    # (launcher, the certificate's subject as `openssl req -subj` takes it)
    "signed.exe": "/C=DE/O=Example Corp/CN=Example Corp Code Signing",
    "special.exe": "/O=Example\\, Corp; Ltd/OU=#1 <release>+UID=x\"y\"/CN= Gr\u00fc\u00dfe \U0001F600\\\\ ",
}

# (case, the words, whether the command succeeds (None: not held to it),
# paths below an operand it may show, what it writes). Each case runs on
# both builds.
CASES = [
    ("the tool's help", [], False, (), ()),
    ("the tool's --help", ["--help"], True, (), ()),
    ("the tool's --version", ["--version"], True, (), ()),
    ("an unknown command", ["unpack", "good.cva"], False, (), ()),
    *((f"{command} --help", [command, "--help"], True, (), ()) for command in COMMANDS),
    # Good inputs.
    ("pack", ["pack", P("app"), "-o", P("out/app.cva"), "--no-cache"], True, (), ("out/app.cva",)),
    ("pack with options", ["pack", P("app"), "-o", P("out/app.cva"), "--no-cache", "--quality", "5", "--window",
                           "18", "--jobs", "2", "--launch", ".\\corvanta.exe"], True, (), ("out/app.cva",)),
    ("pack, a warning", ["pack", P("warned"), "-o", P("out/w.cva"), "--no-cache"], True, ("warned/empty",),
     ("out/w.cva",)),
    ("launcher from a folder", ["launcher", P("app"), "-o", P("out/Gr\u00fc\u00dfe.exe"), "--stub", STUB_ARG,
                                "--no-cache", "--version", "1.2.3.4", "--product-name", "Gr\u00fc\u00dfe \U0001F600"],
     True, (), ("out/Gr\u00fc\u00dfe.exe",)),
    ("launcher from an archive", ["launcher", "--archive", P("nested/dir/good.cva"), "-o", P("out/a.exe"),
                                  "--stub", STUB_ARG, "--install-folder", "Tool"], True, (), ("out/a.exe",)),
    *((f"list {f}{' --json' if j else ''}", ["list", P(f), *(["--json"] if j else [])], True, (), ())
      for f in ("good.cva", "good.exe", "nested/dir/good.cva") for j in (False, True)),
    *((f"verify {f}{' --json' if j else ''}", ["verify", P(f), "--jobs", "2", *(["--json"] if j else [])], True,
       (), ()) for f in ("good.cva", "new.exe") for j in (False, True)),
    *((f"info {f}{' --json' if j else ''}", ["info", P(f), *(["--json"] if j else [])], True, (), ())
      for f in ("good.exe", "good.cva", "nested/dir/good.exe", *SIGNERS, "stamped.exe") for j in (False, True)),
    ("extract", ["extract", P("good.cva"), P("out/unpacked")], True, (), ("out/unpacked",)),
    *((f"diff {a} {b}{' --json' if j else ''}", ["diff", P(a), P(b), *(["--json"] if j else [])], a == b, (), ())
      for a, b in (("good.cva", "new.cva"), ("good.exe", "new.exe"), ("good.cva", "good.cva"))
      for j in (False, True)),
    # Only the signer differs: nothing changes at the next start.
    *((f"diff signed.exe special.exe{' --json' if j else ''}",
       ["diff", P("signed.exe"), P("special.exe"), *(["--json"] if j else [])], True, (), ()) for j in (False, True)),
    # A missing file.
    *((f"{words[0]}, a missing {what}", words, False, (), ()) for what, words in (
        ("file", ["list", P("missing.cva")]), ("file in a missing folder", ["verify", P("nowhere/missing.cva")]),
        ("launcher", ["info", P("missing.exe")]), ("archive", ["extract", P("missing.cva"), P("out/x")]),
        ("old file", ["diff", P("missing.cva"), P("good.cva")]), ("new file", ["diff", P("good.cva"), P("missing")]),
        ("folder", ["pack", P("missing"), "-o", P("out/x.cva")]),
        ("folder", ["launcher", P("nowhere/app"), "-o", P("out/x.exe"), "--stub", STUB_ARG]),
        ("archive", ["launcher", "--archive", P("missing.cva"), "-o", P("out/x.exe"), "--stub", STUB_ARG]),
        ("stub", ["launcher", P("app"), "-o", P("out/x.exe"), "--stub", P("missing.exe")]),
        ("icon", ["launcher", P("app"), "-o", P("out/x.exe"), "--stub", STUB_ARG, "--icon", P("missing.ico")]),
        ("output folder", ["pack", P("app"), "-o", P("nowhere/x.cva"), "--no-cache"]),
        ("launch program", ["pack", P("app"), "-o", P("out/x.cva"), "--launch", ".\\missing.exe"]))),
    # A folder where a file is wanted, and a file where a folder is.
    *((f"{words[0]}, a folder for a {what}", words, False, (), ()) for what, words in (
        ("file", ["list", P("app")]), ("file", ["verify", P("nested/dir")]), ("launcher", ["info", P("app")]),
        ("archive", ["extract", P("app"), P("out/x")]), ("new file", ["diff", P("good.cva"), P("nested")]),
        ("archive", ["launcher", "--archive", P("app"), "-o", P("out/x.exe"), "--stub", STUB_ARG]),
        ("stub", ["launcher", P("app"), "-o", P("out/x.exe"), "--stub", P("nested")]),
        ("icon", ["launcher", P("app"), "-o", P("out/x.exe"), "--stub", STUB_ARG, "--icon", P("nested/dir")]),
        ("output", ["pack", P("app"), "-o", P("nested"), "--no-cache"]),
        ("launch program", ["pack", P("app"), "-o", P("out/x.cva"), "--launch", ".\\data"]))),
    # info reads no stream; a launcher made from a cut archive is not refused
    # today (verify refuses it), and a count of jobs past any machine's is
    # taken as it is: held to being the same on both builds only.
    ("info damaged.exe", ["info", P("damaged.exe")], True, (), ()),
    ("launcher --archive truncated.cva", ["launcher", "--archive", P("truncated.cva"), "-o", P("out/x.exe"),
                                          "--stub", STUB_ARG], None, (), ("out/x.exe",)),
    ("pack --jobs 99999999999999999999", ["pack", P("app"), "-o", P("out/x.cva"), "--no-cache", "--jobs",
                                          "99999999999999999999"], None, (), ("out/x.cva",)),
    ("pack, a file for the folder", ["pack", P("good.cva"), "-o", P("out/x.cva")], False, (), ()),
    ("extract into a file", ["extract", P("good.cva"), P("notes.txt")], False, (), ()),
    ("extract into a folder that is not empty", ["extract", P("good.cva"), P("nested")], False, (), ()),
    # Devices by name: CON, NUL, aux.txt are devices on Windows whatever
    # folder they are in; /dev/null is the Linux build's.
    *((f"{words[0]}, a device ({name})", words, False, (), ()) for name, words in (
        ("NUL", ["list", device("NUL")]), ("CON", ["info", device("CON")]),
        ("aux.txt", ["verify", device("aux.txt")]), ("nested\\con", ["list", device("nested\\con")]),
        ("NUL", ["diff", P("good.cva"), device("NUL")]), ("CON", ["extract", device("CON"), P("out/x")]),
        ("CON as the folder", ["pack", device("CON"), "-o", P("out/x.cva")]),
        ("NUL as the output", ["pack", P("app"), "-o", device("NUL"), "--no-cache"]),
        ("nul.exe as the output", ["launcher", P("app"), "-o", device("nul.exe"), "--stub", STUB_ARG]),
        ("NUL as the stub", ["launcher", P("app"), "-o", P("out/x.exe"), "--stub", device("NUL")]),
        ("aux.ico as the icon", ["launcher", P("app"), "-o", P("out/x.exe"), "--stub", STUB_ARG, "--icon",
                                 device("aux.ico")]),
        ("NUL to extract into", ["extract", P("good.cva"), device("NUL")]))),
    # Device names in the folder being packed.
    ("pack, a folder holding CON", ["pack", P("con-app"), "-o", P("out/x.cva")], False, ("con-app/CON",), ()),
    ("pack, aux.txt in a subfolder", ["pack", P("aux-app"), "-o", P("out/x.cva")], False, ("aux-app/sub/aux.txt",),
     ()),
    ("pack, a folder named con", ["pack", P("con-folder-app"), "-o", P("out/x.cva")], False,
     ("con-folder-app/con",), ()),
    ("pack, names differing in case", ["pack", P("case-app"), "-o", P("out/x.cva")], False,
     ("case-app/sub/Data.txt", "case-app/sub/data.TXT"), ()),
    # Damaged archives and launchers, and a file that is neither.
    *((label(words), words, False, (), ()) for words in (
        ["list", P("truncated.cva")], ["verify", P("damaged.cva")],
        ["verify", P("damaged.exe"), "--json"], ["extract", P("damaged.cva"), P("out/x")],
        ["diff", P("good.cva"), P("truncated.cva")], ["list", P("notes.txt")], ["info", P("notes.txt"), "--json"],
        ["launcher", P("app"), "-o", P("out/x.exe"), "--stub", P("good.cva")],
        ["launcher", P("app"), "-o", P("out/x.exe"), "--stub", STUB_ARG, "--icon", P("notes.txt")])),
    # Bad option values, unknown options, operands missing or too many.
    *((label(words), words, False, (), ()) for words in (
        ["pack", P("app"), "-o", P("out/x.cva"), "--quality", "12"],
        ["pack", P("app"), "-o", P("out/x.cva"), "--quality", "x"],
        ["pack", P("app"), "-o", P("out/x.cva"), "--window", "5"],
        ["pack", P("app"), "-o", P("out/x.cva"), "--jobs", "0"],
        ["list", P("good.cva"), "--jobs", "-1"], ["pack", P("app"), "-o", P("out/x.cva"), "--part-size", "1x"],
        ["pack", P("app"), "-o", P("out/x.cva"), "--launch", "..\\x.exe"],
        ["launcher", P("app"), "-o", P("out/x.exe"), "--stub", STUB_ARG, "--version", "1.2.3.4.5"],
        ["launcher", P("app"), "-o", P("out/x.exe"), "--stub", STUB_ARG, "--install-folder", "a\\b"],
        ["launcher", P("app"), "-o", P("out/x.exe"), "--stub", STUB_ARG, "--install-folder", "CON"],
        ["launcher", P("app"), "--archive", P("good.cva"), "-o", P("out/x.exe"), "--stub", STUB_ARG],
        ["info", P("good.exe"), "--jobs", "2"], ["list", P("good.cva"), "--nope"], ["list"],
        ["list", P("good.cva"), P("new.cva")], ["diff", P("good.cva")], ["pack", P("app"), "-o"],
        ["pack", P("app")], ["extract", P("good.cva")])),
]

# What only Wine makes differ: names that Windows cannot hold (a ':', '?' or
# '*', a trailing dot or space) cannot exist on a Windows volume, and Wine
# shows such Unix names under made-up short names. The Linux build refuses
# them; the Windows build is never given them by Windows.
WINE_DIFFERS = [
    ("pack, a name with ':'", ["pack", P("colon-app"), "-o", P("out/x.cva")],
     "colon-app/a:b", "Wine shows a:b under a made-up name"),
    ("pack, a name ending in a dot", ["pack", P("dot-app"), "-o", P("out/x.cva")],
     "dot-app/t.", "Wine shows t. under a made-up name"),
]


class BothBuildsSayTheSameTest(WineTestCase):
    def setUp(self):
        super().setUp()
        if not WINDOWS_PACK.exists():
            self.fail(f"{WINDOWS_PACK} is missing: run scripts/build (or make windows-tool)")

    def run_build(self, windows, words):
        args = [(w.windows if windows else w.linux) if isinstance(w, P) else w for w in words]
        if windows:
            result = self.prefix.run(WINDOWS_PACK, *args, cwd=self.work, env=EPOCH, capture_output=True,
                                     timeout=600)
        else:
            result = subprocess.run([str(harness.PACK), *args], cwd=self.work, env=dict(self.prefix.env, **EPOCH),
                                    capture_output=True, timeout=600)
        return result.returncode, result.stdout.decode("utf-8"), result.stderr.decode("utf-8")

    def written(self, outputs):
        """What a case wrote: {path: bytes} for its files and the files of its folders."""
        found = {}
        for output in outputs:
            path = self.work / output
            for file in ([path] if path.is_file() else sorted(p for p in path.rglob("*") if p.is_file())):
                found[str(file.relative_to(self.work))] = file.read_bytes()
        return found

    def remove(self, outputs):
        for output in outputs:
            path = self.work / output
            shutil.rmtree(path) if path.is_dir() else path.unlink(missing_ok=True)

    @staticmethod
    def as_linux_shows(text, words, shown):
        """The Windows build's text with the paths of this case as the Linux
        build spells them: the operands as typed, and the paths below them
        it may show; plain and as JSON strings escape them."""
        pairs = {w.windows: w.linux for w in words if isinstance(w, P)}
        pairs.update({s.replace("/", "\\"): s for s in shown})
        for windows in sorted(pairs, key=len, reverse=True):
            linux = pairs[windows]
            text = text.replace(json.dumps(windows)[1:-1], json.dumps(linux)[1:-1]).replace(windows, linux)
        return text

    def make_inputs(self):
        trivial = harness.TRIVIAL.read_bytes()
        app = {"corvanta.exe": trivial, "readme.txt": b"hello\n", "empty.dat": b"",
               "data/Gr\u00fc\u00dfe/\u65e5\u672c\u8a9e.txt": "\u3053\u3093\u306b\u3061\u306f\n".encode()}
        self.app_tree(app)
        self.app_tree(dict(app, **{"readme.txt": b"changed\n", "data/new.txt": b"new\n"}), name="app2")
        self.app_tree({"corvanta.exe": trivial, "a.txt": b"a"}, name="warned")
        (self.work / "warned" / "empty").mkdir()
        for name, extra in (("con-app", "CON"), ("aux-app", "sub/aux.txt"), ("con-folder-app", "con/CON"),
                            ("colon-app", "a:b"), ("dot-app", "t."), ("case-app", "sub/Data.txt")):
            self.app_tree({"corvanta.exe": trivial, extra: b"x"}, name=name)
        (self.work / "case-app" / "sub" / "data.TXT").write_bytes(b"y")
        (self.work / "out").mkdir()
        (self.work / "nested" / "dir").mkdir(parents=True)
        (self.work / "notes.txt").write_text("not an archive\n")

        def linux(*words):
            code, _, err = self.run_build(False, words)
            self.assertEqual(code, 0, err)

        linux("pack", "app", "-o", "good.cva", "--no-cache")
        linux("pack", "app2", "-o", "new.cva", "--no-cache")
        linux("launcher", "--archive", "good.cva", "-o", "good.exe", "--stub", STUB, "--version", "1.2.3.4")
        linux("launcher", "--archive", "new.cva", "-o", "new.exe", "--stub", STUB, "--install-folder", "Tool2",
              "--version", "2")
        for name in ("good.cva", "good.exe"):
            shutil.copyfile(self.work / name, self.work / "nested" / "dir" / name)
        for name, subject in SIGNERS.items():
            pkcs12, password, _ = harness.make_certificate(self.work / ("signer-" + name), subject=subject)
            linux("launcher", "--archive", "good.cva", "-o", name, "--stub", STUB, "--sign-pkcs12", pkcs12,
                  "--password-file", password)
        pkcs12, password, _ = harness.make_certificate(self.work / "signer-stamped")
        with TimeStampService(self.work / "time-stamps") as service:
            linux("launcher", "--archive", "good.cva", "-o", "stamped.exe", "--stub", STUB, "--sign-pkcs12", pkcs12,
                  "--password-file", password, "--timestamp-url", service.url)
        good = (self.work / "good.cva").read_bytes()
        (self.work / "truncated.cva").write_bytes(good[:len(good) // 2])
        # A byte of a stream changed: in the archive, and in the launcher's copy of it.
        for source, damaged in (("good.cva", "damaged.cva"), ("good.exe", "damaged.exe")):
            data = bytearray((self.work / source).read_bytes())
            data[data.find(good[:64]) + len(good) * 3 // 4] ^= 0xFF
            (self.work / damaged).write_bytes(bytes(data))

    def test_every_command_says_the_same_on_both_builds(self):
        self.make_inputs()
        # The special subject is shown escaped, by RFC 4514's rules.
        self.assertIn("\nsignature: signed by CN=\\ Gr\\C3\\BC\\C3\\9Fe \\F0\\9F\\98\\80\\\\\\ ,OU=\\#1 \\<release\\>+UID=x\\\"y\\\","
                      "O=Example\\, Corp\\; Ltd, sha256", self.run_build(False, ["info", "special.exe"])[1])
        for name, words, succeeds, shown, outputs in CASES:
            with self.subTest(name, words=label(words)):
                self.remove(outputs)
                win = self.run_build(True, words)
                win_wrote = self.written(outputs)
                self.remove(outputs)
                lin = self.run_build(False, words)
                lin_wrote = self.written(outputs)
                if succeeds is not None:
                    self.assertEqual(lin[0] == 0, succeeds, lin)
                self.assertEqual((win[0], self.as_linux_shows(win[1], words, shown),
                                  self.as_linux_shows(win[2], words, shown)), lin)
                self.assertEqual(win_wrote.keys(), lin_wrote.keys())
                self.assertEqual(win_wrote == lin_wrote, True, f"{name}: the builds wrote other bytes")
                self.assertEqual(bool(lin_wrote), lin[0] == 0 and bool(outputs))
                self.assertEqual([p.name for p in self.work.glob("**/.*tmp-*")], [])
        for name, words, culprit, reason in WINE_DIFFERS:
            with self.subTest(name, left_out=reason):
                code, _, err = self.run_build(False, words)
                self.assertNotEqual(code, 0, err)
                self.assertTrue(err.startswith(f"corvanta-pack: {culprit}: "), err)
