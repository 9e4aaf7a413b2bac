"""Starting the unpacked application, on real launchers under Wine 8: the
arguments each invoked name and command line give it, CORVANTA_APPNAME, the
environment, working folder and standard handles it inherits, the launcher's
exit status whatever the application does, and the failures (an application
that is not there, a command-line word that is not Unicode).

The application is tests/programs/recorder.exe, unpacked by the launcher
itself; it appends what it saw to %RECORDER_OUT% as one JSON line per start.
Under Wine both splitters the recorder reports (CommandLineToArgvW and the C
runtime's) are Wine's own implementations, not Windows'."""
import re
import shutil
import subprocess
import tempfile
from pathlib import Path

from tests.e2e import harness
from tests.e2e.harness import FAIL_FAST_STATUS, USER, Prefix, WineTestCase

INSTALL_DIR = rf"C:\users\{USER}\AppData\Local\corvanta"
EXECUTABLE = INSTALL_DIR + r"\.\corvanta.exe"  # joined, not normalised
ABSENT = INSTALL_DIR + r"\.\absent.exe"

launchers = {}  # built once for the module: "recorder" and "absent"
shared = None


def setUpModule():
    global shared
    shared = Path(tempfile.mkdtemp(prefix="corvanta-launch-"))
    app = shared / "app"
    (app / "data").mkdir(parents=True)
    shutil.copy(harness.RECORDER, app / "corvanta.exe")
    (app / "data" / "readme.txt").write_text("unpacked\n")
    launchers["recorder"] = harness.make_launcher(shared / "recorder.exe", app=app)
    # The same files, but a launch path that names no record.
    records, _ = harness.read_archive(harness.pack(app, shared / "app.bin").read_bytes())
    absent = shared / "absent.bin"
    absent.write_bytes(harness.write_archive(records, b".\\absent.exe"))
    launchers["absent"] = harness.embed_archive(absent, shared / "absent.exe")


def tearDownModule():
    shutil.rmtree(shared, ignore_errors=True)


def spawn_text(text):
    """`text` as spawn.exe's --cmdline takes it: each UTF-16 code unit outside
    plain ASCII, and every % " \\, as %uXXXX, so a lone surrogate gets through
    and nothing depends on how Wine quotes a Unix argument."""
    data = text.encode("utf-16-le", "surrogatepass")
    units = [int.from_bytes(data[i:i + 2], "little") for i in range(0, len(data), 2)]
    return "".join(chr(u) if 0x20 <= u < 0x7F and chr(u) not in '%"\\' else "%%u%04x" % u
                   for u in units)


def quote(args):
    """The words as the standard Windows convention writes them."""
    return subprocess.list2cmdline(args)


# Wine 8 fails a process creation with ERROR_INTERNAL_ERROR when the new
# process dies before its Wine start-up is done without an exit code (the
# server then reports 0, which CreateProcessW turns into 1359): a failure of
# Wine's own on a busy machine, never an outcome of what the launcher asks
# for. A start from an empty install folder that failed so before the
# application ran is made once more.
WINE_START_FAILURE = "system error 1359:"


class LaunchTestCase(WineTestCase):
    def setUp(self):
        super().setUp()
        self.starts = 0

    def stored(self, name, kind="recorder", folder="bin"):
        """The built launcher stored under `name` (copied once per test)."""
        path = self.work / folder / name
        if not path.exists():
            path.parent.mkdir(parents=True, exist_ok=True)
            shutil.copy(launchers[kind], path)
        return path

    def record_env(self, env=None):
        """`env` plus a RECORDER_OUT file of the next start's own."""
        self.starts += 1
        self.record_file = self.work / f"record-{self.starts}.jsonl"
        return dict(env or {}, RECORDER_OUT=Prefix.windows_path(self.record_file))

    def start(self, name="corvanta.exe", args=None, first_word=None, cmdline=None, kind="recorder",
              env=None, fresh=True, **spawn_options):
        """Starts a stored launcher from a Windows parent, from an empty
        install folder unless `fresh` is false. The command line is `cmdline`
        (already in spawn's %u form), or the first word (the launcher's own
        path by default) followed by the quoted `args`. Returns (exit code,
        stdout, stderr, records)."""
        launcher = self.stored(name, kind)
        if cmdline is None:
            words = [first_word or Prefix.windows_path(launcher)] + list(args or [])
            cmdline = spawn_text(quote(words))
        for attempt in range(2):
            if fresh:
                shutil.rmtree(self.prefix.install_dir, ignore_errors=True)
            code, out, err = self.prefix.spawn(launcher, cmdline=cmdline, env=self.record_env(env),
                                               **spawn_options)
            records = self.recorded_starts(self.record_file)
            if not (fresh and code == FAIL_FAST_STATUS and WINE_START_FAILURE in err and not records):
                break
        return code, out, err, records

    def assert_started_once(self, result, child_args, app_name):
        """The application ran once, with exactly `child_args` by both
        splitters and CORVANTA_APPNAME seen once, as `app_name`; the launcher
        wrote its one line and ended with 0."""
        code, out, err, records = result
        self.assertEqual((code, err), (0, ""), out)
        self.assertEqual(out, f"executing {EXECUTABLE}\nrecorder ran\n")
        self.assertEqual(len(records), 1, records)
        record = records[0]
        self.assertTrue(record["command_line"].startswith(f'"{EXECUTABLE}"'), record["command_line"])
        self.assertEqual(record["argv"], [EXECUTABLE] + child_args, record["command_line"])
        self.assertEqual(record["crt_argv"], [EXECUTABLE] + child_args, record["command_line"])
        self.assertEqual(record["app_names"], [app_name])
        return record


class ArgumentsTest(LaunchTestCase):
    def test_mode_follows_the_first_word_and_the_name_is_the_stored_one(self):
        cases = [
            # (stored name, first word written by the parent, further args, child args)
            ("corvanta-install.exe", None, [], ["--install"]),
            ("CORVANTA-INSTALL.EXE", None, [], ["--install"]),
            ("corvanta-qs.exe", None, [], ["--quick_support"]),
            ("corvanta-install.exe", None, ["--silent-install"], ["--silent-install"]),
            ("corvanta-qs.exe", None, ["x"], ["x"]),
            ("corvanta.exe", None, [], []),
            ("Corvanta Tool (2).exe", None, ["--silent-install", "y"], ["--silent-install", "y"]),
            # The parent writes a first word other than the stored name.
            ("corvanta-install.exe", "corvanta.exe", [], []),
            ("corvanta-install.exe", "corvanta-install", [], []),
            ("corvanta.exe", r"C:\elsewhere\Setup-QS.exe", [], ["--quick_support"]),
            ("corvanta-qs.exe", r"D:\uninstall.exe", [], ["--install"]),
        ]
        for name, first_word, args, child_args in cases:
            with self.subTest(name=name, first_word=first_word, args=args):
                result = self.start(name, args, first_word=first_word)
                record = self.assert_started_once(result, child_args, name)
                self.assertTrue(self.prefix.install_dir.joinpath("data", "readme.txt").is_file())
                if child_args in (["--install"], ["--quick_support"]):
                    self.assertEqual(record["command_line"], f'"{EXECUTABLE}" {child_args[0]}')

    def test_an_empty_command_line_takes_the_mode_from_the_own_path(self):
        # Wine 8 replaces an empty command line by the quoted program path
        # before the launcher reads it, so this shows the outcome but cannot
        # reach the launcher's own fallback to its module path.
        for name, child_args in (("corvanta-install.exe", ["--install"]),
                                 ("corvanta-qs.exe", ["--quick_support"])):
            with self.subTest(name=name):
                self.assert_started_once(self.start(name, cmdline=""), child_args, name)

    # Under Wine the two splitters disagree on "" inside quotes (one stays
    # quoted, the other leaves), so an argument written with it fails here.
    def test_arguments_reach_the_application_unchanged(self):
        cases = [
            ["a", "", "b c", "a"],
            ["", ""],
            [" ", "\t", "a\tb", "  two  spaces  "],
            ["\\", "\\\\", "a\\b", "C:\\dir\\", "C:\\dir with space\\", "\\\\server\\share"],
            ['"', '""', 'a"b', 'a\\"b', 'a\\\\"b', '"quoted words"', 'end\\"', '\\"\\\\"'],
            ["--silent-install", "--install", "--quick_support", "--SILENT-INSTALL"],
            ["ünïcödé", "日本語 テキスト", "emoji \U0001F600", "e\u0301", "\u00a0", "%PATH%"],
            ["new\nline", "carriage\rreturn", "form\ffeed", "a\u3000b"],
        ]
        for args in cases:
            with self.subTest(args=args):
                self.assert_started_once(self.start("corvanta.exe", args), args, "corvanta.exe")

    def test_quotes_doubled_inside_quotes_split_as_the_c_runtime_splits_them(self):
        # The launcher splits by the rule of Microsoft's current C runtime
        # (and Wine's msvcrt): "" inside quotes is one literal quote and the
        # quotes go on. CommandLineToArgvW (and Windows' old msvcrt.dll)
        # leave the quotes there, so a program that splits with it, started
        # directly, gets other words. Through the launcher every program gets
        # the launcher's words: they are quoted again without "", which both
        # rules read alike. Under Wine both splitters are Wine's own; on
        # these forms they agree with Windows' documented rules.
        cases = [
            # (the arguments as typed, the launcher's words, CommandLineToArgvW's of the same text)
            ('"say ""hi"" now"', ['say "hi" now'], ['say "hi', 'now']),
            ('"a""b c"', ['a"b c'], ['a"b', 'c']),
            ('"""a b"""', ['"a b"'], ['"a', 'b"']),
            ('"a""b"c d', ['a"bc', 'd'], ['a"bc d']),
            ('"x"""y --silent-install', ['x"y', '--silent-install'], ['x"y --silent-install']),
            # Where the two rules agree.
            ('""""', ['"'], ['"']),
            ('"a"""', ['a"'], ['a"']),
            ('a""b ""', ['ab', ''], ['ab', '']),
            ('\\"a b\\" c', ['"a', 'b"', 'c'], ['"a', 'b"', 'c']),
            ('"say \\"hi\\" now"', ['say "hi" now'], ['say "hi" now']),  # as the user guide advises
        ]
        launcher = self.stored("corvanta.exe")
        for typed, words, split_by_shell32 in cases:
            with self.subTest(typed=typed):
                # Started directly, the recorder shows both rules at work.
                self.prefix.spawn(harness.RECORDER, env=self.record_env(),
                                  cmdline=spawn_text(f'"{Prefix.windows_path(harness.RECORDER)}" {typed}'))
                (direct,) = self.recorded_starts(self.record_file)
                self.assertEqual((direct["crt_argv"][1:], direct["argv"][1:]), (words, split_by_shell32))
                # Through the launcher, into an install folder that holds a
                # file of its own: "--silent-install" among the launcher's
                # words wipes it.
                shutil.rmtree(self.prefix.install_dir, ignore_errors=True)
                planted = self.prefix.install_dir / "planted.txt"
                planted.parent.mkdir(parents=True)
                planted.write_text("not carried\n")
                result = self.start(cmdline=spawn_text(f'"{Prefix.windows_path(launcher)}" {typed}'), fresh=False)
                self.assert_started_once(result, words, "corvanta.exe")
                self.assertEqual(planted.exists(), "--silent-install" not in words)

    def test_a_linux_parent_hands_its_arguments_on(self):
        # Wine writes the command line from the Unix argument vector here.
        args = ["a b", "", 'q"t', "tr\\", "ü"]
        shutil.rmtree(self.prefix.install_dir, ignore_errors=True)
        result = self.prefix.run(self.stored("corvanta-qs.exe"), *args, env=self.record_env(),
                                 capture_output=True)
        self.assertEqual(result.returncode, 0, result.stderr)
        (record,) = self.recorded_starts(self.record_file)
        self.assertEqual(record["argv"][1:], args)
        self.assertEqual(record["app_names"], ["corvanta-qs.exe"])

    def test_app_name_from_a_path_longer_than_max_path(self):
        # The own path is read into a buffer that grows past MAX_PATH. Wine's
        # CreateProcessW cannot start a program under such a path (error 2),
        # but its loader can, from a Linux parent.
        folder = "/".join(f"level-{i}-" + "x" * 40 for i in range(6))
        launcher = self.stored("a launcher with a long path.exe", folder=folder)
        self.assertGreater(len(Prefix.windows_path(launcher)), 300)
        result = self.prefix.run(launcher, "--silent-install", env=self.record_env(),
                                 capture_output=True)
        self.assertEqual(result.returncode, 0, result.stderr)
        (record,) = self.recorded_starts(self.record_file)
        self.assertEqual(record["app_names"], ["a launcher with a long path.exe"])
        self.assertEqual(record["argv"][1:], ["--silent-install"])


class InheritedHandlesTest(LaunchTestCase):
    def test_the_application_inherits_the_launchers_inheritable_handles(self):
        # A handle that is no standard handle reaches the application only
        # when the launcher starts it with handles inherited; a standard
        # handle alone would not show it, as Wine 8 duplicates those into
        # the child either way.
        held = self.work / "held by the parent.txt"
        inherit = (Prefix.windows_path(held), "RECORDER_HANDLE")
        expected = "\\\\?\\" + Prefix.windows_path(held)  # GetFinalPathNameByHandleW's form
        # The fixture holds: started directly, the recorder finds the file.
        self.prefix.spawn(harness.RECORDER, env=self.record_env(), inherit_file=inherit)
        (direct,) = self.recorded_starts(self.record_file)
        self.assertEqual(direct["handle_file"].lower(), expected.lower())
        for args in ([], ["--silent-install"]):
            with self.subTest(args=args):
                shutil.rmtree(self.prefix.install_dir, ignore_errors=True)
                launcher = self.stored("corvanta.exe")
                cmdline = spawn_text(quote([Prefix.windows_path(launcher)] + args))
                code, out, err = self.prefix.spawn(launcher, cmdline=cmdline, env=self.record_env(),
                                                   inherit_file=inherit)
                self.assertEqual((code, err), (0, ""), out)
                (record,) = self.recorded_starts(self.record_file)
                self.assertEqual(record["handle_file"].lower(), expected.lower())


class EnvironmentTest(LaunchTestCase):
    def test_a_preset_variable_in_any_letter_case_is_replaced(self):
        cases = [
            {"corvanta_appname": "stale"},
            {"CORVANTA_APPNAME": "stale"},
            {"Corvanta_AppName": "one", "CORVANTA_APPNAME": "two", "corvanta_appname": ""},
        ]
        for preset in cases:
            with self.subTest(preset=preset):
                # The fixture holds: started directly, the recorder sees them all.
                self.prefix.spawn(harness.RECORDER, env=self.record_env(preset))
                (direct,) = self.recorded_starts(self.record_file)
                self.assertCountEqual(direct["app_names"], preset.values())
                self.assert_started_once(self.start("Renamed.exe", env=preset), [], "Renamed.exe")

    def test_every_other_entry_is_kept_in_order(self):
        # Wine's cmd.exe, like Windows', records the folder it changed to as
        # the per-drive entry "=C:=C:\windows".
        env = self.record_env({"Keep_Mixed_Case": "ü ✓ = kept", "KEEP_EMPTY": ""})
        launcher = Prefix.windows_path(self.stored("corvanta.exe"))
        environments = []
        for program in (launcher, Prefix.windows_path(harness.RECORDER)):
            shutil.rmtree(self.prefix.install_dir, ignore_errors=True)
            result = self.prefix.run("cmd", "/c", rf"cd /d C:\windows & {program} a", env=env,
                                     capture_output=True)
            self.assertEqual(result.returncode, 0, result.stderr)
            environments.append(self.recorded_starts(self.record_file)[-1]["environment"])
        from_launcher, direct = environments
        self.assertIn("=C:=C:\\windows", direct)
        self.assertIn("Keep_Mixed_Case=ü ✓ = kept", direct)
        self.assertIn("CORVANTA_APPNAME=corvanta.exe", from_launcher)
        not_app_name = lambda entry: not entry.upper().startswith("CORVANTA_APPNAME=")
        self.assertEqual(list(filter(not_app_name, from_launcher)), list(filter(not_app_name, direct)))

    def test_working_folder_is_the_launchers(self):
        folder = self.work / "cwd with späce"
        folder.mkdir()
        for cwd in (Prefix.windows_path(folder), "C:\\windows"):
            with self.subTest(cwd=cwd):
                record = self.assert_started_once(self.start(cwd=cwd), [], "corvanta.exe")
                self.assertEqual(record["cwd"], cwd)
                self.assertEqual(record["module"], INSTALL_DIR + "\\corvanta.exe")

    def test_install_folder_with_spaces_and_non_ascii(self):
        # The local application data folder comes from the user's shell
        # folders; edited in the registry file before Wine first reads it.
        local = rf"C:\users\{USER}\Local Däta (x)"
        set_local_app_data(self.prefix, local)
        executable = local + r"\corvanta\.\corvanta.exe"
        code, out, err, records = self.start("corvanta.exe", ["a b", ""], fresh=False)
        self.assertEqual((code, err), (0, ""))
        self.assertEqual(out, f"executing {executable}\nrecorder ran\n")
        (record,) = records
        self.assertEqual(record["command_line"], f'"{executable}" "a b" ""')
        self.assertEqual(record["argv"], [executable, "a b", ""])


def set_local_app_data(prefix, windows_path):
    """Points the user's local application data folder at `windows_path`, in
    user.reg's own escapes (\\xXXXX for each non-ASCII code unit)."""
    def escape(c):
        if c in '\\"':
            return "\\" + c
        return c if 0x20 <= ord(c) < 0x7F else "\\x%04x" % ord(c)
    value = "".join(map(escape, windows_path))
    reg = prefix.path / "user.reg"
    text, count = re.subn(r'^"Local AppData"=(str\(2\):)?"[^\n]*"$',
                          lambda m: f'"Local AppData"={m.group(1) or ""}"{value}"', reg.read_text(),
                          flags=re.M)
    assert count == 2, count  # the shell folder and the user shell folder
    reg.write_text(text)


class ExitStatusTest(LaunchTestCase):
    def test_launcher_ends_with_0_whatever_the_application_does(self):
        cases = [
            ({"RECORDER_EXIT": "3"}, 3),
            ({"RECORDER_EXIT": "259"}, 259),  # STILL_ACTIVE, as a real exit code
            ({"RECORDER_CRASH": "1"}, 0xC0000005),
        ]
        for env, app_status in cases:
            with self.subTest(env=env):
                # The fixture holds: started directly, the recorder ends so.
                code, _, _ = self.prefix.spawn(harness.RECORDER, env=self.record_env(env))
                self.assertEqual(code, app_status)
                self.assert_started_once(self.start(env=env), [], "corvanta.exe")


class FailureTest(LaunchTestCase):
    def test_an_application_that_is_not_there_fails_naming_the_launcher(self):
        cases = [
            ("corvanta.exe", '"corvanta.exe"'),
            ("corvanta-install.exe", '"corvanta-install.exe"'),
            ("it's a launcher.exe", '"it\\\'s a launcher.exe"'),
            ("Setup – ünï.exe", '"Setup – ünï.exe"'),
            ("cafe\u0301.exe", '"cafe\\u{301}.exe"'),
        ]
        for name, shown in cases:
            with self.subTest(name=name):
                code, out, err, records = self.start(name, kind="absent")
                self.assertEqual(code, FAIL_FAST_STATUS)
                self.assertEqual(out, f"executing {ABSENT}\n")
                self.assertRegex(err, rf"\Afailed to execute {re.escape(shown)}: system error 2: "
                                      r"[^\n]+ at main \(main\.cpp:\d+:\d+\)\n\Z")
                self.assertEqual(records, [])
                # The files were unpacked; only the start failed.
                self.assertTrue((self.prefix.install_dir / "corvanta.exe").is_file())

    def test_a_word_that_is_not_unicode_is_fatal_before_anything_on_disk(self):
        launcher = spawn_text('"' + Prefix.windows_path(self.stored("corvanta.exe")) + '"')
        cases = [
            # (command line in spawn's %u form, the word as the report shows it)
            (launcher + " a %ud800b", r'"\u{d800}b"'),
            (launcher + " --silent-install %udc00%ud800", r'"\u{dc00}\u{d800}"'),
            (r"%u0022Z:%u005cx%ud800-install.exe%u0022", r'"Z:\\x\u{d800}-install.exe"'),
        ]
        for cmdline, shown in cases:
            for existing in (False, True):
                with self.subTest(cmdline=cmdline, existing=existing):
                    shutil.rmtree(self.prefix.install_dir, ignore_errors=True)
                    if existing:  # a silent install would wipe this
                        self.prefix.install_dir.mkdir()
                        (self.prefix.install_dir / "keep.txt").write_text("kept")
                    code, out, err, records = self.start(cmdline=cmdline, fresh=False)
                    self.assertEqual(code, FAIL_FAST_STATUS)
                    self.assertEqual(out, "")
                    self.assertEqual(err, "unexpected error result: argument is not valid "
                                          f"Unicode: {shown}\n")
                    self.assertEqual(records, [])
                    if existing:
                        self.assertEqual([p.name for p in self.prefix.install_dir.iterdir()],
                                         ["keep.txt"])
                    else:
                        self.assertFalse(self.prefix.install_dir.exists())


class StandardHandlesTest(LaunchTestCase):
    # Wine 8 hands a child the handles of STARTF_USESTDHANDLES even without
    # handle inheritance (Windows does not, for files and pipes), and the
    # parent's own ones without that flag: under Wine these tests show what
    # the application gets, but cannot catch either setting missing.
    def test_the_application_gets_the_launchers_own_handles(self):
        cases = [
            # (spawn's stdin, stdout, stderr) and the types the application sees
            (("nul", "capture", "capture"), ("char", "disk", "disk")),
            (("nul", "capture", "none"), ("char", "disk", "none")),
            (("none", "capture", "nul"), ("none", "disk", "char")),
        ]
        for (stdin, stdout, stderr), types in cases:
            with self.subTest(handles=(stdin, stdout, stderr)):
                # The output file holds the launcher's line, then the application's.
                record = self.assert_started_once(
                    self.start(stdin=stdin, stdout=stdout, stderr=stderr), [], "corvanta.exe")
                self.assertEqual((record["stdin"], record["stdout"], record["stderr"]), types)

    def test_no_standard_handles_at_all(self):
        code, out, err, records = self.start("corvanta-qs.exe", stdin="none", stdout="none",
                                             stderr="none")
        self.assertEqual((code, out, err), (0, "", ""))
        (record,) = records
        self.assertEqual(record["argv"][1:], ["--quick_support"])
        self.assertEqual((record["stdin"], record["stdout"], record["stderr"]), ("none",) * 3)

    def test_pipes_from_a_linux_parent(self):
        shutil.rmtree(self.prefix.install_dir, ignore_errors=True)
        result = self.prefix.run(self.stored("corvanta.exe"), env=self.record_env(),
                                 stdin=subprocess.PIPE, capture_output=True)
        self.assertEqual(result.returncode, 0)
        self.assertEqual(result.stdout.decode(), f"executing {EXECUTABLE}\nrecorder ran\n")
        (record,) = self.recorded_starts(self.record_file)
        self.assertEqual((record["stdin"], record["stdout"], record["stderr"]), ("pipe",) * 3)

    def test_a_broken_standard_output_stops_before_the_start(self):
        # Missing files are written without a line, so the "executing" line
        # is the first write, and it fails.
        code, _, err, records = self.start(stdout="broken-pipe")
        self.assertEqual(code, FAIL_FAST_STATUS)
        self.assertIn("stdout", err)
        self.assertEqual(records, [])
