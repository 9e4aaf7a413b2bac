"""What a shipped launcher carries and how users build one: the import table
and the DLL-planting defence, the icon, version block and manifest read back
from the PE file, no window of its own, `corvanta-pack list`/`verify` on built
launchers, and `cmake --install` followed by a user's project built against
the installed package and run under Wine."""
import hashlib
import os
import re
import shutil
import struct
import subprocess
import tempfile
import unittest
import xml.etree.ElementTree as ElementTree
from pathlib import Path

from tests.e2e import harness, pe
from tests.e2e.harness import PACK, PROGRAMS, ROOT, WineTestCase

OBJDUMP = "x86_64-w64-mingw32-objdump"
DEFAULT_ICON = ROOT / "resources" / "corvanta.ico"
MANIFEST = ROOT / "resources" / "launcher.manifest"

# DLLs Windows maps from its KnownDLLs list (always from System32, never
# from the program's folder), and ntdll, which every process has. Anything
# else imported statically would be searched beside the launcher first.
KNOWN_DLLS = {
    "advapi32.dll", "clbcatq.dll", "combase.dll", "comdlg32.dll", "coml2.dll", "difxapi.dll",
    "gdi32.dll", "gdiplus.dll", "imagehlp.dll", "imm32.dll", "kernel32.dll", "msctf.dll",
    "msvcrt.dll", "normaliz.dll", "nsi.dll", "ole32.dll", "oleaut32.dll", "psapi.dll",
    "rpcrt4.dll", "sechost.dll", "setupapi.dll", "shcore.dll", "shell32.dll", "shlwapi.dll",
    "user32.dll", "wldap32.dll", "ws2_32.dll", "ntdll.dll",
}

# Functions through which a program opens a window, a console or a message box.
WINDOW_FUNCTIONS = {
    "AllocConsole", "AttachConsole", "CreateWindowExA", "CreateWindowExW", "CreateDialogParamA",
    "CreateDialogParamW", "DialogBoxParamA", "DialogBoxParamW", "DialogBoxIndirectParamA",
    "DialogBoxIndirectParamW", "MessageBoxA", "MessageBoxW", "MessageBoxExA", "MessageBoxExW",
    "MessageBoxIndirectA", "MessageBoxIndirectW", "ShowWindow", "TaskDialog", "TaskDialogIndirect",
}

LOAD_LIBRARY_SEARCH_SYSTEM32 = 0x800


def make_launcher(out, app=None, archive=None, **options):
    """`make launcher` with any of its options (ICON=, VERSION=, ...);
    returns the completed process, whether it succeeded or not."""
    args = ["make", "-s", "-C", str(ROOT), "launcher", f"OUT={out}"]
    args.append(f"APP={app}" if app is not None else f"ARCHIVE={archive}")
    args += [f"{name}={value}" for name, value in options.items()]
    return subprocess.run(args, capture_output=True, text=True)


def built_launcher(out, app=None, archive=None, **options):
    result = make_launcher(out, app, archive, **options)
    if result.returncode != 0:
        raise AssertionError("make launcher failed:\n" + result.stderr[-3000:])
    return Path(out)


def pack_tool(*args):
    return subprocess.run([str(PACK), *map(str, args)], capture_output=True, text=True)


def listed(launcher_or_archive):
    """{path: (unpacked size, md5)} and the launch path from `corvanta-pack list`."""
    result = pack_tool("list", launcher_or_archive)
    if result.returncode != 0:
        raise AssertionError(f"list {launcher_or_archive} failed: {result.stderr}")
    records, launch = {}, None
    for line in result.stdout.splitlines():
        row = re.match(r"\s*(\d+)\s+(\d+)\s+([0-9a-f]{32})\s+(\.\\.*)$", line)
        if row:
            records[row.group(4)] = (int(row.group(2)), row.group(3))
        elif line.startswith("launch path: "):
            launch = line[len("launch path: "):]
    return records, launch


def tree_records(app):
    """What `list` must show for an application folder."""
    records = {}
    for path in Path(app).rglob("*"):
        if path.is_file():
            relative = ".\\" + str(path.relative_to(app)).replace("/", "\\")
            content = path.read_bytes()
            records[relative] = (len(content), hashlib.md5(content).hexdigest())
    return records


class Imports:
    """The import table as mingw's objdump shows it."""

    def __init__(self, exe):
        text = subprocess.run([OBJDUMP, "-p", str(exe)], capture_output=True, text=True,
                              check=True).stdout
        self.image_base = int(re.search(r"^ImageBase\s+([0-9a-f]+)", text, re.M).group(1), 16)
        self.functions = {}  # dll (lower case) -> [function names, in thunk order]
        self.first_thunk = {}
        table = text.split("The Import Tables", 1)[1]
        table = re.split(r"\n(?=The |There |PE File)", table, maxsplit=1)[0]
        thunk, dll = None, None
        for line in table.splitlines():
            row = re.match(r"\s*[0-9a-f]{8}\s+[0-9a-f]{8} [0-9a-f]{8} [0-9a-f]{8} [0-9a-f]{8} ([0-9a-f]{8})$", line)
            name = re.match(r"\s*DLL Name: (\S+)", line)
            function = re.match(r"\s*[0-9a-f]+\s+\d+\s+(\S+)$", line)
            if row:
                thunk = int(row.group(1), 16)
            elif name:
                dll = name.group(1).lower()
                self.functions[dll], self.first_thunk[dll] = [], thunk
            elif function and dll:
                self.functions[dll].append(function.group(1))

    def slot(self, dll, function):
        """The address of the import address table entry of one function."""
        return self.image_base + self.first_thunk[dll] + 8 * self.functions[dll].index(function)


def instructions(exe):
    """[(address, instruction text)] of the whole disassembly."""
    text = subprocess.run([OBJDUMP, "-d", str(exe)], capture_output=True, text=True, check=True).stdout
    out = []
    for line in text.splitlines():
        fields = line.split("\t")
        if len(fields) == 3 and fields[0].strip().endswith(":"):
            out.append((int(fields[0].strip()[:-1], 16), fields[2].strip()))
    return out


def tiny_icon(path, rgb):
    """A one-image 16x16 32-bit .ico of one colour."""
    pixels = bytes([rgb[2], rgb[1], rgb[0], 255]) * 256
    mask = bytes(4 * 16)
    image = struct.pack("<IiiHHIIiiII", 40, 16, 32, 1, 32, 0, len(pixels) + len(mask), 0, 0, 0, 0)
    image += pixels + mask
    header = struct.pack("<HHH", 0, 1, 1) + struct.pack("<BBBBHHII", 16, 16, 0, 0, 1, 32, len(image), 22)
    Path(path).write_bytes(header + image)
    return Path(path)


class SharedWork(unittest.TestCase):
    """A class-wide folder with a small application and a launcher for it."""

    @classmethod
    def setUpClass(cls):
        cls.shared = Path(tempfile.mkdtemp(prefix="corvanta-shipping-"))
        cls.addClassCleanup(shutil.rmtree, cls.shared, True)
        cls.app = cls.shared / "app"
        (cls.app / "data").mkdir(parents=True)
        shutil.copy(harness.TRIVIAL, cls.app / "corvanta.exe")
        (cls.app / "data" / "settings.json").write_text('{"theme": "dark"}\n')
        cls.launcher = built_launcher(cls.shared / "launcher.exe", app=cls.app)


class ImportTableTest(SharedWork):
    def test_imports_only_known_dlls(self):
        dlls = set(Imports(self.launcher).functions)
        self.assertIn("kernel32.dll", dlls)  # the table was read at all
        self.assertEqual(dlls - KNOWN_DLLS, set(), "imported DLLs outside KnownDLLs and ntdll")

    def test_dll_names_in_the_image_are_known_dlls(self):
        # A DLL named in the image's text may be loaded by name at run time
        # (mingw's C runtime can do so for advapi32.dll); the archive is left
        # out: those are the application's files, not the launcher's.
        image = pe.PeFile(self.launcher)
        text = b"".join(image.section_bytes(name) for name in image.sections if name != ".cvarch")
        ascii = re.findall(rb"[A-Za-z0-9_.\-]+\.dll", text, re.I)
        utf16 = re.findall(rb"(?:[A-Za-z0-9_.\-]\0)+\.\0[dD]\0[lL]\0[lL]\0", text)
        names = {m.decode("ascii").lower() for m in ascii} | {m.decode("utf-16-le").lower() for m in utf16}
        self.assertIn("kernel32.dll", names)
        self.assertEqual(names - KNOWN_DLLS, set())

    def test_search_is_restricted_to_system32_before_any_other_call(self):
        # The launcher's first action: SetDefaultDllDirectories(0x800), called
        # once, in the first block of a function (the entry point, which the C
        # runtime enters with a tail jump), with no call or branch before it
        # and the flag in ecx, the first argument. The launcher is built
        # without unwind tables, so a function start is found as the end of
        # the padding before it that some call or jmp leads to.
        imports = Imports(self.launcher)
        self.assertIn("SetDefaultDllDirectories", imports.functions["kernel32.dll"])
        slot = imports.slot("kernel32.dll", "SetDefaultDllDirectories")
        code = instructions(self.launcher)
        sites = [i for i, (_, text) in enumerate(code)
                 if text.startswith("call") and re.search(rf"# (0x)?{slot:x}\b", text)]
        self.assertEqual(len(sites), 1, "SetDefaultDllDirectories should be called exactly once")
        entry = sites[0]
        while not code[entry - 1][1].startswith(("ret", "nop", "int3", "xchg   %ax,%ax", "cs nopw", "data16")):
            entry -= 1
        before = [text for _, text in code[entry:sites[0]]]
        self.assertFalse([t for t in before if t.startswith(("call", "j"))], before)
        self.assertIn(f"mov    ${LOAD_LIBRARY_SEARCH_SYSTEM32:#x},%ecx", before)
        start = code[entry][0]
        self.assertTrue(any(re.fullmatch(rf"(call|jmp)\s+(0x)?{start:x}\b.*", text) for _, text in code),
                        f"the block at {start:#x} is not the start of a function")


class WindowlessTest(SharedWork):
    def test_gui_subsystem_and_no_window_functions(self):
        # The GUI subsystem gets no console from Windows; and the launcher
        # imports nothing that opens a window, a console or a message box.
        self.assertEqual(pe.PeFile(self.launcher).subsystem, pe.SUBSYSTEM_WINDOWS_GUI)
        imported = {f for functions in Imports(self.launcher).functions.values() for f in functions}
        self.assertEqual(imported & WINDOW_FUNCTIONS, set())


class WindowlessRunTest(WineTestCase):
    def test_launcher_owns_no_window_while_the_application_runs(self):
        # Headless Wine has no display driver and refuses every window; its
        # null driver makes windows without a screen, which is enough to list
        # them. The probe (the application) lists its parent's windows while
        # the launcher waits for it, and its own window as a control.
        self.prefix.run("reg", "add", r"HKCU\Software\Wine\Drivers", "/v", "Graphics", "/d", "null", "/f",
                        capture_output=True, check=True)
        app = self.app_tree({"corvanta.exe": PROGRAMS / "window_probe.exe"})
        launcher = built_launcher(self.work / "windowless.exe", app=app)
        report = self.work / "probe.txt"
        code, _, err = self.prefix.spawn(launcher, env={"WINDOW_PROBE_OUT": self.prefix.windows_path(report)})
        self.assertEqual(code, 0, err)
        lines = dict(line.split(": ", 1) for line in report.read_text().splitlines())
        self.assertEqual(lines["own-window-seen"], "1", "the listing sees no windows here")
        self.assertEqual(lines["parent"].lower(), "windowless.exe")
        self.assertEqual(lines["parent-windows"], "0")


class DllPlantingTest(WineTestCase):
    """DLLs named like common planting targets, each recording its own load,
    beside a launcher in its current folder.

    What Wine 8 can show: a program that loads these names without the
    defence picks up most of the planted copies (the control), the same
    program with SetDefaultDllDirectories(0x800) picks up none, and the
    launcher, which makes that call first, loads none of them. Wine also has
    no KnownDLLs protection for the imports of its built-in DLLs: a program
    that imports shell32 statically gets a planted shcore.dll from its own
    folder while it starts, before any of its code can defend it (the
    control shows that too; under Windows shcore is a KnownDLL). The
    launcher loads shell32 only later, from System32 with the search
    restricted, so the planted shcore.dll catches a return of the static
    import. What Wine cannot show: on Windows, shell32 and ole32 load
    helpers such as windows.storage.dll, propsys.dll or profapi.dll by name
    while they work, and those loads are what the defence protects; Wine's
    own shell32 loads no such helper, so here the launcher would load none
    even without it."""

    PLANTED = (
        "version.dll", "uxtheme.dll", "cryptbase.dll", "userenv.dll", "dwmapi.dll", "propsys.dll",
        "profapi.dll", "windows.storage.dll", "winmm.dll", "dbghelp.dll", "wtsapi32.dll",
        "secur32.dll", "sspicli.dll", "netapi32.dll", "iphlpapi.dll", "cryptsp.dll", "winhttp.dll",
        "wininet.dll", "urlmon.dll", "apphelp.dll", "ntmarta.dll", "edputil.dll", "textshaping.dll",
        "msimg32.dll", "shfolder.dll", "imm32.dll",
        # The launcher's own imports: KnownDLLs on Windows, Wine's built-ins here.
        "kernel32.dll", "msvcrt.dll", "ntdll.dll", "ole32.dll", "shell32.dll",
    )

    def setUp(self):
        super().setUp()
        self.downloads = self.work / "Downloads"
        self.downloads.mkdir()
        for name in self.PLANTED:
            shutil.copy(PROGRAMS / "planted_dll.dll", self.downloads / name)
        self.log = self.work / "planted.log"

    def loaded(self, exe, *args):
        """Runs exe from the Downloads folder; {planted name: how it was loaded}."""
        self.log.unlink(missing_ok=True)
        result = self.prefix.run(exe, *args, cwd=self.downloads, capture_output=True,
                                 env={"CORVANTA_PLANT_LOG": self.prefix.windows_path(self.log)})
        if not self.log.exists():
            return result, {}
        records = (line.rsplit(" ", 1) for line in self.log.read_text().splitlines())
        return result, {path.rsplit("\\", 1)[1].lower(): how for path, how in records}

    def planted_by_name(self, *options):
        """What the control picks up when it loads every planted name."""
        loader = shutil.copy(PROGRAMS / "dll_loader.exe", self.downloads)
        _, loaded = self.loaded(loader, *options, *self.PLANTED)
        return loaded

    def test_control_loads_planted_dlls_by_name_unless_defended(self):
        undefended = self.planted_by_name()
        if not undefended:
            self.skipTest("Wine loads its own DLL for every planted name: it cannot show planting")
        self.assertEqual(set(undefended.values()), {"dynamic"}, undefended)
        self.assertEqual(self.planted_by_name("--defended"), {})

    def plant_shcore(self):
        """shcore.dll beside the program; only after the control's loads by
        name, which it would end: the control imports shell32 statically, so
        it starts with the planted copy and then lacks what it exports."""
        shutil.copy(PROGRAMS / "planted_dll.dll", self.downloads / "shcore.dll")

    def test_control_importing_shell32_starts_with_a_planted_shcore(self):
        self.plant_shcore()
        _, loaded = self.loaded(shutil.copy(PROGRAMS / "dll_loader.exe", self.downloads))
        if not loaded:
            self.skipTest("Wine takes its own shcore.dll for shell32's import here: it cannot show it")
        self.assertEqual(loaded, {"shcore.dll": "static"})

    def test_launcher_loads_no_planted_dll(self):
        if not self.planted_by_name():
            self.skipTest("Wine loads its own DLL for every planted name: it cannot show planting")
        self.plant_shcore()
        app = self.app_tree({"corvanta.exe": harness.TRIVIAL})
        launcher = built_launcher(self.downloads / "setup.exe", app=app)
        result, loaded = self.loaded(launcher)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn(b"executing ", result.stdout)  # the run went all the way
        self.assertEqual(loaded, {})


class ResourcesTest(SharedWork):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.resources = pe.PeFile(cls.launcher).resources()

    def test_version_block(self):
        cases = [
            ({}, {"file_version": (1, 0, 0, 0)},
             {"ProductName": "Corvanta", "FileDescription": "Corvanta launcher", "CompanyName": "",
              "LegalCopyright": "", "FileVersion": "1.0.0.0", "ProductVersion": "1.0.0.0"}),
            ({"VERSION": "2.5", "PRODUCT_NAME": "It's \"quoted\" $HOME; a\\b © 日本",
              "DESCRIPTION": "Starts $(APP) & more", "COMPANY_NAME": "ACME, Inc.",
              "COPYRIGHT": "(c) 2024 'ACME'"},
             {"file_version": (2, 5, 0, 0), "product_version": (2, 5, 0, 0)},
             {"ProductName": "It's \"quoted\" $HOME; a\\b © 日本", "FileDescription": "Starts $(APP) & more",
              "CompanyName": "ACME, Inc.", "LegalCopyright": "(c) 2024 'ACME'", "FileVersion": "2.5.0.0",
              "ProductVersion": "2.5.0.0"}),
            ({"VERSION": "65535.0.07.1", "PRODUCT_NAME": "Atlas"},
             {"file_version": (65535, 0, 7, 1)},
             {"ProductName": "Atlas", "FileDescription": "Atlas launcher", "FileVersion": "65535.0.7.1"}),
        ]
        for options, fixed, strings in cases:
            with self.subTest(options=options):
                out = built_launcher(self.shared / "version.exe", app=self.app, **options)
                got_fixed, got_strings = pe.version_info(pe.PeFile(out).resources()[(pe.RT_VERSION, 1)])
                self.assertEqual({k: got_fixed[k] for k in fixed}, fixed)
                self.assertEqual({k: got_strings.get(k) for k in strings}, strings)
                self.assertEqual(got_strings["OriginalFilename"], "version.exe")

    def test_refused_options_leave_no_launcher(self):
        cases = [
            ({"VERSION": "1.2.3.4.5"}, "one to four numbers"),
            ({"VERSION": "v1.2"}, "one to four numbers"),
            ({"VERSION": "1..2"}, "one to four numbers"),
            ({"VERSION": "1.70000"}, "at most 65535"),
            ({"ICON": str(self.shared / "missing.ico")}, "no such file"),
        ]
        for options, message in cases:
            with self.subTest(options=options):
                out = self.shared / "refused.exe"
                result = make_launcher(out, app=self.app, **options)
                self.assertNotEqual(result.returncode, 0)
                self.assertIn(message, result.stderr)
                self.assertFalse(out.exists())

    def test_default_icon(self):
        carried = pe.carried_icon(self.resources)
        self.assertEqual(carried, pe.icon_images(DEFAULT_ICON.read_bytes()))
        self.assertEqual(sorted(entry[0] for entry, _ in carried), [16, 32, 48])

    def test_icon_option_replaces_the_default(self):
        icon = tiny_icon(self.shared / "red.ico", (255, 0, 0))
        out = built_launcher(self.shared / "red.exe", app=self.app, ICON=icon)
        self.assertEqual(pe.carried_icon(pe.PeFile(out).resources()), pe.icon_images(icon.read_bytes()))

    def test_manifest(self):
        manifest = self.resources[(pe.RT_MANIFEST, 1)]
        self.assertEqual(manifest, MANIFEST.read_bytes())
        root = ElementTree.fromstring(manifest)
        ns = {"v1": "urn:schemas-microsoft-com:asm.v1", "v3": "urn:schemas-microsoft-com:asm.v3",
              "compat": "urn:schemas-microsoft-com:compatibility.v1",
              "ws": "http://schemas.microsoft.com/SMI/2016/WindowsSettings"}
        level = root.find("v3:trustInfo/v3:security/v3:requestedPrivileges/v3:requestedExecutionLevel", ns)
        self.assertEqual((level.get("level"), level.get("uiAccess")), ("asInvoker", "false"))
        systems = {os_.get("Id") for os_ in root.findall("compat:compatibility/compat:application/compat:supportedOS", ns)}
        self.assertIn("{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}", systems)  # Windows 10 and 11
        long_paths = root.find("v3:application/v3:windowsSettings/ws:longPathAware", ns)
        self.assertEqual(long_paths.text, "true")


class PackOnLauncherTest(SharedWork):
    """`list` and `verify` on launchers from `make launcher`: the archive is
    found through the .cvarch section, not by looking for the tag text."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        # Nested folders, an empty file, a non-ASCII name and the tag text.
        (cls.app / "data" / "fonts" / "extra").mkdir(parents=True)
        (cls.app / "data" / "fonts" / "extra" / "empty.ttf").write_bytes(b"")
        (cls.app / "data" / "données.txt").write_text("é\n", encoding="utf-8")
        (cls.app / "data" / "tag.txt").write_bytes(b"corvanta" * 3)
        (cls.app / "data" / "big.bin").write_bytes(os.urandom(300_000))
        cls.from_app = built_launcher(cls.shared / "from-app.exe", app=cls.app)
        cls.archive = harness.pack(cls.app, cls.shared / "app.bin")
        cls.from_archive = built_launcher(cls.shared / "from-archive.exe", archive=cls.archive)

    def test_list_shows_every_file_and_the_launch_path(self):
        records, launch = listed(self.from_app)
        self.assertEqual(records, tree_records(self.app))
        self.assertEqual(launch, ".\\corvanta.exe")

    def test_launcher_lists_as_its_archive(self):
        self.assertEqual(pack_tool("list", self.from_archive).stdout, pack_tool("list", self.archive).stdout)

    def test_archive_sits_in_its_section_after_the_tag_text_elsewhere(self):
        image = pe.PeFile(self.from_archive)
        section = image.section_bytes(".cvarch")
        archive = self.archive.read_bytes()
        self.assertEqual(struct.unpack_from("<Q", section)[0], len(archive))
        self.assertEqual(section[8:8 + len(archive)], archive)
        # A search for the tag would stop short of the section.
        start = image.sections[".cvarch"][2]
        self.assertLess(image.data.find(harness.TAG), start)

    def test_verify_passes_a_good_launcher(self):
        for launcher in (self.from_app, self.from_archive):
            with self.subTest(launcher=launcher.name):
                result = pack_tool("verify", launcher)
                self.assertEqual(result.returncode, 0, result.stderr)

    def test_verify_names_the_broken_record(self):
        records, launch = harness.read_archive(self.archive.read_bytes())
        target = next(i for i, (path, _, _) in enumerate(records) if path.endswith(b"big.bin"))

        def broken_stream(stream, md5):
            middle = len(stream) // 2
            return stream[:middle] + bytes([stream[middle] ^ 0xFF]) + stream[middle + 1:], md5

        def wrong_digest(stream, md5):
            return stream, hashlib.md5(b"something else").hexdigest().encode()

        for name, damage in (("stream", broken_stream), ("digest", wrong_digest)):
            with self.subTest(damage=name):
                damaged = list(records)
                path, stream, md5 = damaged[target]
                damaged[target] = (path, *damage(stream, md5))
                archive = self.shared / f"{name}.bin"
                archive.write_bytes(harness.write_archive(damaged, launch))
                launcher = built_launcher(self.shared / f"{name}.exe", archive=archive)
                result = pack_tool("verify", launcher)
                self.assertNotEqual(result.returncode, 0)
                self.assertIn("big.bin", result.stdout + result.stderr)

    def test_a_program_without_an_archive_is_refused(self):
        for command in ("list", "verify"):
            with self.subTest(command=command):
                result = pack_tool(command, harness.TRIVIAL)
                self.assertNotEqual(result.returncode, 0)
                self.assertIn(".cvarch", result.stderr)


class InstalledPackageTest(WineTestCase):
    """`make install` (cmake --install of both trees) into a prefix, which is
    then moved (nothing may point back at the source tree or the first
    prefix), and the example user project configured with the installed
    toolchain file and CMAKE_PREFIX_PATH, built, inspected and run; and
    projects configured without that toolchain, which only pack."""

    @classmethod
    def setUpClass(cls):
        cls.shared = Path(tempfile.mkdtemp(prefix="corvanta-install-"))
        cls.addClassCleanup(shutil.rmtree, cls.shared, True)
        staged = cls.shared / "staged"
        # `make install`: cmake --install of the host tree, then of the Windows tree.
        subprocess.run(["make", "-s", "-C", str(ROOT), "install", f"PREFIX={staged}"], check=True,
                       capture_output=True)
        cls.prefix_dir = cls.shared / "moved"
        staged.rename(cls.prefix_dir)
        # A copy of the example, so that a test may change its sources.
        cls.project = cls.shared / "user-project"
        shutil.copytree(ROOT / "examples" / "user-project", cls.project)
        cls.build = cls.shared / "build"
        cls.configure = cls.cmake("-S", cls.project, "-B", cls.build,
                                  f"-DCMAKE_TOOLCHAIN_FILE={cls.prefix_dir}/share/corvanta/mingw-w64-x86_64.cmake",
                                  f"-DCMAKE_PREFIX_PATH={cls.prefix_dir}")
        cls.compile = cls.cmake("--build", cls.build)
        cls.launcher = cls.build / "Greeter.exe"

    @staticmethod
    def cmake(*args):
        return subprocess.run(["cmake", *map(str, args)], capture_output=True, text=True)

    def assert_built(self):
        self.assertEqual(self.configure.returncode, 0, self.configure.stdout + self.configure.stderr)
        self.assertEqual(self.compile.returncode, 0, self.compile.stdout + self.compile.stderr)

    def test_installed_layout(self):
        expected = [
            "bin/corvanta-pack", "lib/libcorvanta_launcher.a", "share/corvanta/corvanta.ico",
            "share/corvanta/launcher.manifest", "share/corvanta/mingw-w64-x86_64.cmake",
            "lib/cmake/CorvantaLauncher/CorvantaLauncherConfig.cmake",
            "lib/cmake/CorvantaLauncher/CorvantaLauncherConfigVersion.cmake",
            "lib/cmake/CorvantaLauncher/CorvantaLauncher.cmake", "share/corvanta/corvanta-stub.exe",
        ]
        if (harness.BUILD_WINDOWS / "libcorvanta_brotlidec.a").exists():
            expected.append("lib/libcorvanta_brotlidec.a")  # the decoder built from source
        for relative in expected:
            with self.subTest(file=relative):
                self.assertTrue((self.prefix_dir / relative).is_file())
        self.assertTrue(os.access(self.prefix_dir / "bin/corvanta-pack", os.X_OK))
        for text_file in (self.prefix_dir / "lib/cmake/CorvantaLauncher").iterdir():
            text = text_file.read_text()
            self.assertNotIn(str(ROOT), text, text_file.name)
            # The stub's own link flags stay in this build: a user's project links nothing of ours.
            self.assertEqual(re.findall(r"-Wl,\S+", text), [], text_file.name)

    def test_example_builds_a_launcher_that_lists_and_verifies(self):
        self.assert_built()
        records, launch = listed(self.launcher)
        self.assertEqual(records, tree_records(self.build / "app"))
        self.assertEqual(set(records), {".\\greeter.exe", ".\\data\\greeting.txt"})
        self.assertEqual(launch, ".\\greeter.exe")
        verify = pack_tool("verify", self.launcher)
        self.assertEqual(verify.returncode, 0, verify.stderr)

    def test_example_launcher_carries_its_resources_and_known_imports(self):
        self.assert_built()
        resources = pe.PeFile(self.launcher).resources()
        fixed, strings = pe.version_info(resources[(pe.RT_VERSION, 1)])
        self.assertEqual(fixed["file_version"], (2, 1, 0, 0))
        self.assertEqual({k: strings[k] for k in ("ProductName", "CompanyName", "OriginalFilename")},
                         {"ProductName": "Greeter", "CompanyName": "Example Company",
                          "OriginalFilename": "Greeter.exe"})
        self.assertEqual(pe.carried_icon(resources), pe.icon_images(DEFAULT_ICON.read_bytes()))
        self.assertEqual(resources[(pe.RT_MANIFEST, 1)], MANIFEST.read_bytes())
        self.assertEqual(set(Imports(self.launcher).functions) - KNOWN_DLLS, set())

    def test_example_launcher_runs(self):
        self.assert_built()
        result = self.prefix.run(self.launcher, "first", "with space", capture_output=True)
        self.assertEqual(result.returncode, 0, result.stderr)
        out = result.stdout.decode()
        self.assertIn("Hello from the greeter's data folder.\n", out)
        self.assertIn("started by Greeter.exe\n", out)
        self.assertIn("argument: first\nargument: with space\n", out)
        installed = self.prefix.install_dir
        self.assertEqual((installed / "data" / "greeting.txt").read_bytes(),
                         (self.project / "data" / "greeting.txt").read_bytes())

    def test_rebuilt_application_is_packed_again(self):
        self.assert_built()
        before, _ = listed(self.launcher)
        source = self.project / "greeter.cpp"
        original = source.read_text()
        self.addCleanup(lambda: (source.write_text(original), self.cmake("--build", self.build)))
        source.write_text(original.replace('L"started by "', 'L"launched by "'))
        rebuild = self.cmake("--build", self.build)
        self.assertEqual(rebuild.returncode, 0, rebuild.stdout + rebuild.stderr)
        after, _ = listed(self.launcher)
        self.assertNotEqual(after[".\\greeter.exe"], before[".\\greeter.exe"])
        self.assertEqual(after, tree_records(self.build / "app"))

    # Projects that only pack a Windows program built elsewhere, configured
    # with no toolchain file: (name, LANGUAGES, further configure arguments).
    PACKING_PROJECTS = [
        ("no-languages", "NONE", []),
        ("host-compiler", "CXX", []),
        # The package's version file reads no more of a project than its
        # pointer size: this is how a 32-bit project looks to it.
        ("pointers-of-4-bytes", "NONE", ["-DCMAKE_SIZEOF_VOID_P=4"]),
    ]

    def test_projects_without_the_toolchain_make_launchers_that_run(self):
        for name, languages, arguments in self.PACKING_PROJECTS:
            with self.subTest(project=name):
                self.check_packing_project(name, languages, arguments)

    def check_packing_project(self, name, languages, arguments):
        """The recorder packed as <name>.exe into launchers/ of the build, and
        installed from the path CORVANTA_LAUNCHER_FILE names: the installed
        copy is the file written, and it runs under Wine."""
        source, build, installed = (self.shared / name / part for part in ("source", "build", "installed"))
        (source / "app").mkdir(parents=True)
        shutil.copy(harness.RECORDER, source / "app" / "recorder.exe")
        (source / "CMakeLists.txt").write_text(
            "cmake_minimum_required(VERSION 3.25)\n"
            f"project(packing LANGUAGES {languages})\n"
            "find_package(CorvantaLauncher 1.0 REQUIRED)\n"
            "set(CMAKE_RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/launchers)\n"
            f"corvanta_add_launcher(launcher APP_DIR app LAUNCH_PATH ./recorder.exe OUTPUT_NAME {name}\n"
            f"  INSTALL_FOLDER {name})\n"
            "get_target_property(launcher_file launcher CORVANTA_LAUNCHER_FILE)\n"
            'install(PROGRAMS "${launcher_file}" DESTINATION bin)\n')
        for step in (["-S", source, "-B", build, f"-DCMAKE_PREFIX_PATH={self.prefix_dir}", *arguments],
                     ["--build", build], ["--install", build, "--prefix", installed]):
            result = self.cmake(*step)
            self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        launcher = installed / "bin" / f"{name}.exe"
        self.assertEqual(launcher.read_bytes(), (build / "launchers" / f"{name}.exe").read_bytes())
        run = self.prefix.run(launcher, capture_output=True)
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertTrue(run.stdout.endswith(b"recorder ran\n"), run.stdout)
        self.assertEqual((self.prefix.local_app_data / name / "recorder.exe").read_bytes(),
                         harness.RECORDER.read_bytes())


if __name__ == "__main__":
    unittest.main()
