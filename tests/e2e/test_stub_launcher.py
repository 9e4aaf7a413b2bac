"""Launchers made by `corvanta-pack launcher` from the prebuilt stub, with no
compiler, resource compiler or linker: what mingw's objdump and windres and
osslsigncode read in them, how their resources compare with those windres
compiles from the equivalent resource script, the page-aligned archive section, the checksum and image size,
byte-identical output from the same inputs whenever and wherever it is made,
the icon, version block and manifest asked for, the install folder's name,
and runs under Wine 8 (install, launch, and the section faults the launcher
refuses)."""
import hashlib
import json
import os
import re
import shutil
import struct
import subprocess
import tempfile
import time
import unittest
from pathlib import Path

from tests.e2e import harness, pe
from tests.e2e.harness import BUILD_WINDOWS, FAIL_FAST_STATUS, PACK, ROOT, USER, WineTestCase
from tests.e2e.test_shipping import tiny_icon

STUB = BUILD_WINDOWS / "corvanta-stub.exe"
OBJDUMP = "x86_64-w64-mingw32-objdump"
STRIP = "x86_64-w64-mingw32-strip"
WINDRES = "x86_64-w64-mingw32-windres"
OSSLSIGNCODE = "osslsigncode"
MANIFEST = ROOT / "resources" / "launcher.manifest"
PAGE = 4096


def stub_launcher(out, app=None, archive=None, cwd=None, env=None, **options):
    """`corvanta-pack launcher`; options by name (product_name= is
    --product-name). Returns the completed process."""
    args = [str(PACK), "launcher"]
    args += [str(app)] if app is not None else ["--archive", str(archive)]
    args += ["-o", str(out)]
    for name, value in options.items():
        args += ["--" + name.replace("_", "-"), str(value)]
    return subprocess.run(args, cwd=cwd, env=env, capture_output=True, text=True)


def made(out, app=None, archive=None, **options):
    Path(out).parent.mkdir(parents=True, exist_ok=True)
    result = stub_launcher(out, app, archive, **options)
    if result.returncode != 0:
        raise AssertionError("corvanta-pack launcher failed:\n" + result.stderr)
    return Path(out)


# The resources a launcher carries, as a resource script: what windres makes
# of it is the reference the packer's own resource writer is held to.
RESOURCE_SCRIPT = """#pragma code_page(65001)
#include <winuser.h>
#include <winver.h>

CREATEPROCESS_MANIFEST_RESOURCE_ID RT_MANIFEST "{manifest}"
1 ICON "{icon}"

VS_VERSION_INFO VERSIONINFO
FILEVERSION {commas}
PRODUCTVERSION {commas}
FILEFLAGSMASK VS_FFI_FILEFLAGSMASK
FILEFLAGS 0
FILEOS VOS_NT_WINDOWS32
FILETYPE VFT_APP
FILESUBTYPE VFT2_UNKNOWN
BEGIN
  BLOCK "StringFileInfo"
  BEGIN
    BLOCK "040904B0"
    BEGIN
      VALUE "CompanyName", "{company_name}"
      VALUE "FileDescription", "{description}"
      VALUE "FileVersion", "{dots}"
      VALUE "LegalCopyright", "{copyright}"
      VALUE "OriginalFilename", "{file_name}"
      VALUE "ProductName", "{product_name}"
      VALUE "ProductVersion", "{dots}"
    END
  END
  BLOCK "VarFileInfo"
  BEGIN
    VALUE "Translation", 0x409, 1200
  END
END
"""


def rc_string(text):
    """The resource compiler's string syntax: backslashes escaped, quotes doubled."""
    return str(text).replace("\\", "\\\\").replace('"', '""')


def compiled_resources(folder, file_name, icon=ROOT / "resources" / "corvanta.ico", version="1.0.0.0",
                       product_name="Corvanta", description=None, company_name="", copyright=""):
    """windres's .res of the resource script with these values, and its
    {(type id, name id): bytes}."""
    numbers = ([int(n) for n in version.split(".")] + [0, 0, 0])[:4]
    script = RESOURCE_SCRIPT.format(
        manifest=rc_string(MANIFEST), icon=rc_string(icon), commas=",".join(map(str, numbers)),
        dots=".".join(map(str, numbers)), company_name=rc_string(company_name),
        description=rc_string(description if description is not None else product_name + " launcher"),
        copyright=rc_string(copyright), file_name=rc_string(file_name), product_name=rc_string(product_name))
    folder = Path(folder)
    folder.mkdir(parents=True, exist_ok=True)
    (folder / "launcher.rc").write_text(script, encoding="utf-8")
    res = folder / "launcher.res"
    subprocess.run([WINDRES, "-i", str(folder / "launcher.rc"), "-O", "res", "-o", str(res)], check=True,
                   capture_output=True)
    return res, res_resources(res.read_bytes())


def res_resources(data):
    """{(type id, name id): bytes} of a .res file: RESOURCEHEADER records
    (sizes, then type and name as 0xFFFF and a number), each padded to four
    bytes; the first record is the empty one that marks the format."""
    found, pos = {}, 0
    while pos + 8 <= len(data):
        data_size, header_size = struct.unpack_from("<II", data, pos)
        kind_marker, kind, name_marker, name = struct.unpack_from("<HHHH", data, pos + 8)
        assert (kind_marker, name_marker) == (0xFFFF, 0xFFFF), "named resources are not expected"
        start = pos + header_size
        if data_size:
            found[(kind, name)] = data[start:start + data_size]
        pos = (start + data_size + 3) & ~3
    return found


def optional_header(data):
    (at,) = struct.unpack_from("<I", data, 0x3C)
    return at + 24


def reference_checksum(data):
    """The PE checksum as the format describes it: 16-bit words with the
    carry folded back after each addition, the CheckSum field as zero, plus
    the file's length."""
    field = optional_header(data) + 64
    words = bytearray(data)
    words[field:field + 4] = b"\0\0\0\0"
    if len(words) % 2:
        words.append(0)
    total = 0
    for (word,) in struct.iter_unpack("<H", words):
        total += word
        total = (total & 0xFFFF) + (total >> 16)
    return (total + len(data)) & 0xFFFFFFFF


def headers(data):
    """The fields the writer sets or must keep, by name."""
    opt = optional_header(data)
    (stamp,) = struct.unpack_from("<I", data, opt - 20 + 4)
    (sections,) = struct.unpack_from("<H", data, opt - 20 + 2)
    section_alignment, file_alignment = struct.unpack_from("<II", data, opt + 32)
    size_of_image, size_of_headers, checksum = struct.unpack_from("<III", data, opt + 56)
    return {"time_stamp": stamp, "sections": sections, "section_alignment": section_alignment,
            "file_alignment": file_alignment, "size_of_image": size_of_image,
            "size_of_headers": size_of_headers, "checksum": checksum}


def round_up(value, alignment):
    return (value + alignment - 1) // alignment * alignment


def objdump(*args):
    return subprocess.run([OBJDUMP, *map(str, args)], capture_output=True, text=True, check=True).stdout


def part_of(text, start, end_pattern=r"\n(?=The |There |PE File|Sections:)"):
    """The part of objdump's text from `start` to the next heading."""
    body = text.split(start, 1)[1]
    return re.split(end_pattern, body, maxsplit=1)[0].strip()


def directory_line(text, entry):
    return re.search(rf"^Entry {entry:x} .*$", text, re.M).group(0)


def windres_rc(exe):
    """windres's resource script of an executable or a .res file; a .res
    keeps memory flags (MOVEABLE, PURE, ...) that an image has no place
    for, so they are left out."""
    text = subprocess.run([WINDRES, "-i", str(exe), "-O", "rc"], capture_output=True, text=True, check=True).stdout
    return re.sub(r"(?m)^(.*?\S)((?: (?:MOVEABLE|FIXED|PURE|IMPURE|PRELOAD|LOADONCALL|DISCARDABLE))+)$", r"\1", text)


def app_folder(root, extra=None):
    root = Path(root)
    (root / "data").mkdir(parents=True)
    shutil.copy(harness.RECORDER, root / "corvanta.exe")
    (root / "data" / "settings.json").write_text('{"theme": "dark"}\n')
    (root / "data" / "big.bin").write_bytes(os.urandom(70_000))
    for rel, content in (extra or {}).items():
        (root / rel).parent.mkdir(parents=True, exist_ok=True)
        (root / rel).write_bytes(content)
    return root


class StubTest(unittest.TestCase):
    """A launcher made from one archive, and the resources windres compiles
    for it."""

    @classmethod
    def setUpClass(cls):
        cls.shared = Path(tempfile.mkdtemp(prefix="corvanta-stub-"))
        cls.addClassCleanup(shutil.rmtree, cls.shared, True)
        cls.app = app_folder(cls.shared / "app")
        cls.archive = harness.pack(cls.app, cls.shared / "app.bin")
        # The same file name: it is the version block's OriginalFilename.
        cls.made = made(cls.shared / "made" / "app.exe", archive=cls.archive)
        cls.res, cls.compiled = compiled_resources(cls.shared / "compiled", "app.exe")
        cls.data = cls.made.read_bytes()
        cls.image = pe.PeFile(cls.made)


class ReadByToolsTest(StubTest):
    def test_objdump_reads_the_stubs_imports_and_relocations_unchanged(self):
        text, stub_text = objdump("-p", self.made), objdump("-p", STUB)
        imports = part_of(text, "The Import Tables")
        self.assertIn("DLL Name: KERNEL32.dll", imports)  # the table was read at all
        self.assertEqual(imports, part_of(stub_text, "The Import Tables"))
        relocations = part_of(text, "PE File Base Relocations")
        self.assertIn("Virtual Address:", relocations)
        self.assertEqual(relocations, part_of(stub_text, "PE File Base Relocations"))
        for entry in (1, 3, 5, 9, 0xC):  # imports, exceptions, relocations, TLS, import address table
            self.assertEqual(directory_line(text, entry), directory_line(stub_text, entry))
        rva = self.image.sections[".rsrc"][0]
        self.assertRegex(directory_line(text, 2), rf"^Entry 2 0*{rva:x} 0*{self.image.sections['.rsrc'][1]:x} ")
        self.assertIn("Resource Directory [.rsrc]", directory_line(text, 2))
        # objdump walks the resource tree: every leaf of the launcher's resources.
        tree = part_of(text, "The .rsrc Resource Directory section:", r"\n\n")
        self.assertEqual(len(re.findall(r"Leaf: Addr:", tree)), len(self.image.resources()))

    def test_windres_reads_what_it_compiles_from_the_resource_script(self):
        # windres -i decompiles the resources: the same icon group, strings and
        # manifest as windres compiles from the resource script.
        rc = windres_rc(self.made)
        self.assertIn('VALUE "ProductName", "Corvanta"', rc)
        self.assertIn("RT_MANIFEST", rc)
        self.assertEqual(rc, windres_rc(self.res))
        self.assertEqual(self.image.resources(), self.compiled)

    def test_osslsigncode_parses_it_and_finds_no_signature(self):
        # Unsigned: osslsigncode reads the PE headers, checks the checksum (it
        # warns "invalid PE checksum" otherwise) and reports no signature.
        result = subprocess.run([OSSLSIGNCODE, "verify", str(self.made)], capture_output=True, text=True)
        said = result.stdout + result.stderr
        self.assertIn(f"PE checksum   : {headers(self.data)['checksum']:08X}", said)
        self.assertNotIn("invalid PE checksum", said)
        self.assertNotIn("unsupported input file type", said)
        self.assertIn("No signature found", said)
        self.assertNotEqual(result.returncode, 0)  # nothing to verify

    def test_list_and_verify_read_it(self):
        listed = subprocess.run([str(PACK), "list", str(self.made)], capture_output=True, text=True)
        self.assertEqual(listed.returncode, 0, listed.stderr)
        self.assertEqual(listed.stdout, subprocess.run([str(PACK), "list", str(self.archive)], capture_output=True,
                                                       text=True).stdout)
        verified = subprocess.run([str(PACK), "verify", str(self.made)], capture_output=True, text=True)
        self.assertEqual(verified.returncode, 0, verified.stderr)

    def test_the_stub_carries_its_mark_through_strip_and_other_programs_are_refused(self):
        # The mark is loaded data in a section of its own: strip, which
        # removes symbols and debugging sections, leaves it.
        stripped = self.shared / "stripped-stub.exe"
        subprocess.run([STRIP, "--strip-all", "-o", str(stripped), str(STUB)], check=True, capture_output=True)
        for program in (STUB, stripped, self.made):
            with self.subTest(program=program.name):
                self.assertEqual(pe.PeFile(program).section_bytes(".cvstub").rstrip(b"\0"), b"corvanta launcher stub")
        made(self.shared / "from-stripped" / "app.exe", archive=self.archive, stub=stripped)
        # The linker's own programs, without the mark.
        for program, why in ((harness.PROGRAMS / "planted_dll.dll", "it is a DLL (IMAGE_FILE_DLL), not a program"),
                             (harness.TRIVIAL, "it lacks the mark of corvanta-stub.exe")):
            with self.subTest(program=program.name):
                result = stub_launcher(self.shared / "refused.exe", archive=self.archive, stub=program)
                self.assertEqual(result.returncode, 1)
                self.assertTrue(result.stderr.startswith(f"corvanta-pack: {program}: not a launcher stub: {why}"),
                                result.stderr)
                self.assertFalse((self.shared / "refused.exe").exists())


class ImageTest(StubTest):
    def test_archive_section_is_page_aligned_and_holds_the_archive(self):
        rva, vsize, raw, raw_size = self.image.sections[".cvarch"]
        archive = self.archive.read_bytes()
        self.assertEqual((rva % PAGE, raw % PAGE), (0, 0))
        self.assertEqual(vsize, 8 + len(archive))
        self.assertEqual(self.image.section_bytes(".cvarch"), struct.pack("<Q", len(archive)) + archive)
        fields = headers(self.data)
        self.assertEqual(fields["section_alignment"], PAGE)
        # The stub's own sections keep its file alignment; the appended ones
        # start on a page of the file whatever it is, so the loader maps them.
        self.assertLess(fields["file_alignment"], PAGE)
        for name in (".rsrc", ".cvarch"):
            rva, _, raw, _ = self.image.sections[name]
            self.assertEqual((rva % PAGE, raw % PAGE), (0, 0), name)
        dump = objdump("-h", self.made)
        row = re.search(r"\.cvarch\s+([0-9a-f]+)\s+([0-9a-f]+)\s+[0-9a-f]+\s+([0-9a-f]+)", dump)
        self.assertEqual(int(row.group(3), 16) % PAGE, 0)
        self.assertIn("READONLY", dump.split(".cvarch", 1)[1].splitlines()[1])

    def test_checksum_and_image_size(self):
        # The reference is held against the linker's own checksum first: the stub's.
        stub_data = STUB.read_bytes()
        self.assertEqual(reference_checksum(stub_data), headers(stub_data)["checksum"])
        fields = headers(self.data)
        self.assertEqual(fields["checksum"], reference_checksum(self.data))
        end = max(rva + vsize for rva, vsize, _, _ in self.image.sections.values())
        self.assertEqual(fields["size_of_image"], round_up(end, PAGE))

    def test_the_stub_plus_two_sections_and_nothing_else(self):
        stub = STUB.read_bytes()
        stub_fields, fields = headers(stub), headers(self.data)
        self.assertEqual(fields["sections"], stub_fields["sections"] + 2)
        self.assertEqual(list(self.image.sections)[-2:], [".rsrc", ".cvarch"])
        size = stub_fields["size_of_headers"]
        self.assertEqual(self.data[size:len(stub)], stub[size:])
        # (rva, virtual size, file offset, size in the file): each appended
        # section starts on the next page of the file, the gaps are zeros.
        (_, _, rsrc_at, rsrc_size), (_, _, cvarch_at, cvarch_size) = (
            self.image.sections[".rsrc"], self.image.sections[".cvarch"])
        self.assertEqual(rsrc_at, round_up(len(stub), PAGE))
        self.assertEqual(cvarch_at, round_up(rsrc_at + rsrc_size, PAGE))
        self.assertEqual(len(self.data), cvarch_at + cvarch_size)
        for gap_start, gap_end in ((len(stub), rsrc_at), (rsrc_at + rsrc_size, cvarch_at)):
            self.assertEqual(self.data[gap_start:gap_end], bytes(gap_end - gap_start))
        # The launcher is the stub's size plus the archive, to the page.
        self.assertLessEqual(len(self.data) - len(stub) - len(self.archive.read_bytes()), 3 * PAGE)


class ReproducibleTest(unittest.TestCase):
    def setUp(self):
        self.work = Path(tempfile.mkdtemp(prefix="corvanta-repro-"))
        self.addCleanup(shutil.rmtree, self.work, True)
        self.app = app_folder(self.work / "tree" / "app")
        self.env = {k: v for k, v in os.environ.items() if k != "SOURCE_DATE_EPOCH"}

    def test_same_tree_twice_at_different_times_and_from_different_folders(self):
        first_cwd = self.work / "one"
        first_cwd.mkdir()
        first = stub_launcher("Launcher.exe", app="../tree/app", cwd=first_cwd, env=self.env, jobs=1)
        self.assertEqual(first.returncode, 0, first.stderr)
        time.sleep(1.1)
        # New modification times on every file, and another folder, depth and
        # spelling of the same paths.
        for path in self.app.rglob("*"):
            os.utime(path)
        second_cwd = self.work / "two" / "deeper"
        second_cwd.mkdir(parents=True)
        second = stub_launcher("two/deeper/./Launcher.exe", app=self.app, cwd=self.work, env=self.env)
        self.assertEqual(second.returncode, 0, second.stderr)
        data = (first_cwd / "Launcher.exe").read_bytes()
        self.assertEqual(data, (second_cwd / "Launcher.exe").read_bytes())

        # The stamp is derived from the content: the MD5 of the image with a
        # zero stamp and checksum, 31 bits of it.
        opt = optional_header(data)
        blank = bytearray(data)
        blank[opt - 16:opt - 12] = b"\0\0\0\0"
        blank[opt + 64:opt + 68] = b"\0\0\0\0"
        digest = hashlib.md5(blank).digest()
        self.assertEqual(headers(data)["time_stamp"], struct.unpack_from("<I", digest)[0] & 0x7FFFFFFF)

    def test_source_date_epoch_sets_the_stamp_and_nothing_else(self):
        plain = made(self.work / "plain" / "L.exe", app=self.app)
        dated_out = self.work / "dated" / "L.exe"
        dated_out.parent.mkdir()
        result = stub_launcher(dated_out, app=self.app, env=dict(self.env, SOURCE_DATE_EPOCH="1700000000"))
        self.assertEqual(result.returncode, 0, result.stderr)
        dated = dated_out.read_bytes()
        self.assertEqual(headers(dated)["time_stamp"], 1_700_000_000)
        self.assertEqual(headers(dated)["checksum"], reference_checksum(dated))
        self.assertIn("Time/Date\t\tTue Nov 14 22:13:20 2023", objdump("-p", dated_out))
        differing = [i for i, (a, b) in enumerate(zip(plain.read_bytes(), dated)) if a != b]
        opt = optional_header(dated)
        allowed = set(range(opt - 16, opt - 12)) | set(range(opt + 64, opt + 68))
        self.assertTrue(differing and set(differing) <= allowed, differing)


class ResourcesAsAskedTest(unittest.TestCase):
    def setUp(self):
        self.work = Path(tempfile.mkdtemp(prefix="corvanta-res-"))
        self.addCleanup(shutil.rmtree, self.work, True)
        self.app = app_folder(self.work / "app")
        self.archive = harness.pack(self.app, self.work / "app.bin")

    def test_icon_version_strings_and_manifest_as_windres_compiles_them(self):
        icon = tiny_icon(self.work / "red.ico", (255, 0, 0))
        options = {"version": "2.5.0007", "product_name": "It's \"quoted\" $HOME a\\b © 日本 😀",
                   "description": "Starts $(APP) & more", "company_name": "ACME, Inc.",
                   "copyright": "(c) 2024 'ACME'"}
        out = made(self.work / "made" / "Greeter.exe", archive=self.archive, icon=icon, **options)
        resources = pe.PeFile(out).resources()
        self.assertEqual(pe.carried_icon(resources), pe.icon_images(icon.read_bytes()))
        fixed, strings = pe.version_info(resources[(pe.RT_VERSION, 1)])
        self.assertEqual(fixed["file_version"], (2, 5, 7, 0))
        self.assertEqual(fixed["product_version"], (2, 5, 7, 0))
        self.assertEqual(strings, {"ProductName": options["product_name"], "FileDescription": options["description"],
                                   "CompanyName": "ACME, Inc.", "LegalCopyright": "(c) 2024 'ACME'",
                                   "FileVersion": "2.5.7.0", "ProductVersion": "2.5.7.0",
                                   "OriginalFilename": "Greeter.exe"})
        self.assertEqual(resources[(pe.RT_MANIFEST, 1)], MANIFEST.read_bytes())
        res, compiled = compiled_resources(self.work / "compiled", "Greeter.exe", icon=icon, **options)
        self.assertEqual(resources, compiled)
        self.assertEqual(windres_rc(out), windres_rc(res))

    def test_defaults(self):
        resources = pe.PeFile(made(self.work / "d.exe", archive=self.archive)).resources()
        _, strings = pe.version_info(resources[(pe.RT_VERSION, 1)])
        self.assertEqual((strings["ProductName"], strings["FileDescription"], strings["FileVersion"]),
                         ("Corvanta", "Corvanta launcher", "1.0.0.0"))
        self.assertEqual(pe.carried_icon(resources), pe.icon_images((ROOT / "resources" / "corvanta.ico").read_bytes()))

    def test_refused_options_leave_no_launcher(self):
        # A value refused as the command line is read is a usage error (2), a
        # file that cannot be read a failure (1).
        cases = [({"version": "1.2.3.4.5"}, 2, "one to four numbers"), ({"version": "1.70000"}, 2, "at most 65535"),
                 ({"icon": self.work / "missing.ico"}, 1, "no such file"),
                 ({"install_folder": "a/b"}, 2, "not a folder name Windows can hold")]
        for options, status, message in cases:
            with self.subTest(options=options):
                out = self.work / "refused.exe"
                result = stub_launcher(out, archive=self.archive, **options)
                self.assertEqual(result.returncode, status)
                self.assertIn(message, result.stderr)
                self.assertFalse(out.exists())
        self.assertEqual(sorted(p.name for p in self.work.iterdir()), ["app", "app.bin"])


def cmake_launcher(folder, name, **arguments):
    """A launcher from corvanta_add_launcher(<name> ...) in a project of its
    own (the function needs no compiler: a project without languages), with
    the packer and stub of this build. Arguments by name (app_dir= is
    APP_DIR); the launcher is <folder>/build/<name>.exe."""
    folder = Path(folder)
    source, build = folder / "source", folder / "build"
    source.mkdir(parents=True)
    quoted = lambda value: '"' + str(value).replace("\\", "/").replace('"', '\\"') + '"'
    call = " ".join(f"{key.upper()} {quoted(value)}" for key, value in arguments.items())
    (source / "CMakeLists.txt").write_text(
        "cmake_minimum_required(VERSION 3.25)\nproject(launcher_only LANGUAGES NONE)\n"
        f"include({quoted(ROOT / 'cmake' / 'CorvantaLauncher.cmake')})\n"
        f"corvanta_add_launcher({name} {call})\n")
    for step in (["-S", source, "-B", build, f"-DCORVANTA_PACK_EXECUTABLE={PACK}", f"-DCORVANTA_STUB={STUB}"],
                 ["--build", build]):
        result = subprocess.run(["cmake", *map(str, step)], capture_output=True, text=True)
        if result.returncode != 0:
            raise AssertionError(result.stdout + result.stderr)
    return build / f"{name}.exe"


class RunTest(WineTestCase):
    def app_launcher(self, name, extra=None, **options):
        app = app_folder(self.work / (name + "-app"), extra)
        return app, made(self.work / (name + ".exe"), app=app, **options)

    def test_installs_and_launches(self):
        app, launcher = self.app_launcher("tool")
        starts = self.work / "starts.jsonl"
        env = {"RECORDER_OUT": self.prefix.windows_path(starts)}
        first = self.prefix.run(launcher, "a b", "c", env=env, capture_output=True)
        self.assertEqual(first.returncode, 0, first.stderr)
        for path in app.rglob("*"):
            if path.is_file():
                self.assertEqual((self.prefix.install_dir / path.relative_to(app)).read_bytes(), path.read_bytes())
        record = json.loads(starts.read_text().splitlines()[0])
        self.assertEqual(record["crt_argv"][1:], ["a b", "c"])
        self.assertEqual(record["app_names"], ["tool.exe"])
        second = self.prefix.run(launcher, env=env, capture_output=True)
        self.assertEqual(second.returncode, 0, second.stderr)
        self.assertIn(b"skip .\\corvanta.exe\n", second.stdout)
        self.assertEqual(len(starts.read_text().splitlines()), 2)

    def test_two_install_folders_leave_each_other_alone(self):
        # One launcher from `make launcher INSTALL_FOLDER=`, one from
        # corvanta_add_launcher(... INSTALL_FOLDER), one with the default.
        local = self.prefix.local_app_data
        one_app = app_folder(self.work / "one-app", {"one.txt": b"first vendor\n"})
        one = harness.make_launcher(self.work / "one.exe", app=one_app, install_folder="Vendor One")
        two_app = app_folder(self.work / "two-app", {"two.txt": b"second vendor\n"})
        two = cmake_launcher(self.work / "two-project", "two", app_dir=two_app, install_folder="Vendor Two",
                             product_name="Two; Inc")
        _, strings = pe.version_info(pe.PeFile(two).resources()[(pe.RT_VERSION, 1)])
        self.assertEqual(strings["ProductName"], "Two; Inc")  # a semicolon is no list separator here
        _, plain = self.app_launcher("plain")
        self.assertIn(".cvname", pe.PeFile(one).sections)
        self.assertNotIn(".cvname", pe.PeFile(plain).sections)  # the default needs none
        env = {"RECORDER_OUT": self.prefix.windows_path(self.work / "starts.jsonl")}
        for launcher in (plain, one, two, one):
            result = self.prefix.run(launcher, "--silent-install", env=env, capture_output=True)
            self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual((local / "Vendor One" / "one.txt").read_bytes(), b"first vendor\n")
        self.assertEqual((local / "Vendor Two" / "two.txt").read_bytes(), b"second vendor\n")
        self.assertFalse((local / "Vendor One" / "two.txt").exists())
        self.assertFalse((local / "Vendor Two" / "one.txt").exists())
        self.assertTrue((local / "corvanta" / "corvanta.exe").exists())  # the default folder, left alone
        self.assertIn(rf"executing C:\users\{USER}\AppData\Local\Vendor One\.\corvanta.exe".encode(), result.stdout)

    def test_missing_short_or_damaged_sections_are_fatal_before_anything_is_touched(self):
        local = self.prefix.local_app_data
        local.mkdir(parents=True, exist_ok=True)
        (local / "keep.txt").write_text("kept\n")
        # A name as long as any written over it below: the launcher reads the
        # section's size in memory, which is the name's own, so a longer
        # name written over a shorter one would be refused for its missing
        # NUL alone.
        own_folder = "an install folder of its own"
        _, launcher = self.app_launcher("whole", install_folder=own_folder)
        data = launcher.read_bytes()
        image = pe.PeFile(launcher)

        # The archive length one byte more than the section holds.
        _, vsize, raw, _ = image.sections[".cvarch"]
        long_length = bytearray(data)
        struct.pack_into("<Q", long_length, raw, vsize - 7)
        # The folder name turned into "..": the wipe would take the parent.
        _, _, name_raw, _ = image.sections[".cvname"]
        def named(text):
            content = bytearray(data)
            units = (text + "\0").encode("utf-16-le")
            assert len(text) <= len(own_folder), text
            content[name_raw:name_raw + len(units)] = units
            return content
        # A folder Windows or other programs share: the wipe would take
        # their files with it. A device: the launcher would write to it.
        (local / "Temp").mkdir(exist_ok=True)
        (local / "Temp" / "other.txt").write_text("another program's\n")
        cases = {"stub": STUB.read_bytes(), "long-length": long_length, "climbing-name": named(".."),
                 "shared-folder": named("tEMP"), "device-name": named("CON")}
        # Shared folders in the packer's letter case, which holds U+017F
        # (long s) as S and U+0131 (dotless i) as I. Wine's own case mapping
        # keeps them apart from the ASCII names (Windows' may not), so under
        # Wine the launcher would make a folder of its own, and only the
        # refusal itself can be seen.
        folded = ["Micro\u017foft", "M\u0131crosoft", "Program\u017f", "V\u0131rtualStore", "H\u0131story"]
        cases.update({f"shared-folder {name}": named(name) for name in folded})
        for name, content in cases.items():
            with self.subTest(case=name):
                exe = self.work / f"{name}.exe"
                exe.write_bytes(bytes(content))
                result = self.prefix.run(exe, "--silent-install", capture_output=True)
                self.assertEqual(result.returncode, FAIL_FAST_STATUS & 0xFF)
                self.assertRegex(result.stderr.decode(), r"^bin file is not valid! at archive_bytes \(archive_bytes_win32\.cpp:\d+:\d+\)\n$")
                self.assertEqual(result.stdout, b"")
                self.assertEqual((local / "keep.txt").read_text(), "kept\n")
                self.assertEqual((local / "Temp" / "other.txt").read_text(), "another program's\n")
                self.assertFalse((local / own_folder).exists())
                self.assertEqual([n for n in folded if (local / n).exists()], [])
        # The undamaged launcher runs.
        result = self.prefix.run(launcher, "--silent-install", capture_output=True,
                                 env={"RECORDER_OUT": self.prefix.windows_path(self.work / "s.jsonl")})
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertTrue((local / own_folder / "corvanta.exe").exists())



class MovedArchiveTest(WineTestCase):
    """A launcher whose .cvarch PointerToRawData is moved on by 0x100 bytes,
    with a planted archive where the section began. Wine 8's loader rounds
    the pointer down to a multiple of 512 when it maps the section (Windows'
    loader does the same), so the launcher installs the planted archive; a
    tool taking the pointer as given would verify the shipped one."""

    def test_every_command_refuses_what_the_launcher_would_run_otherwise(self):
        launcher = made(self.work / "shipped.exe", app=app_folder(self.work / "app"), install_folder="Moved")
        data, image = launcher.read_bytes(), pe.PeFile(launcher)
        # One text file, its record taken from an archive that pack wrote.
        planted_app = harness.write_tree(self.work / "planted", {"planted.txt": b"planted\n",
                                                                 "corvanta.exe": harness.RECORDER})
        records, _ = harness.read_archive(harness.pack(planted_app, self.work / "planted.bin").read_bytes())
        planted = harness.write_archive([r for r in records if r[0] == b".\\planted.txt"], b".\\planted.txt")
        raw = image.sections[".cvarch"][2]
        lead = (struct.pack("<Q", len(planted)) + planted).ljust(0x100, b"\0")
        doctored = bytearray(data[:raw] + lead + data[raw:])
        struct.pack_into("<I", doctored, image.header_at[".cvarch"] + 20, raw + 0x100)
        moved = self.work / "moved.exe"
        moved.write_bytes(doctored)

        why = (f"not a launcher as corvanta-pack writes it: section .cvarch starts at file offset {raw + 0x100:#x}, "
               f"not a multiple of the file alignment 0x200 (the loader reads it from {raw:#x})")
        for args in (["verify", moved], ["list", moved], ["extract", moved, self.work / "out"],
                     ["diff", launcher, moved]):
            with self.subTest(command=args[0]):
                result = subprocess.run([str(PACK), *map(str, args)], capture_output=True, text=True)
                # diff's 1 says that the next start changes something; its errors are 2.
                self.assertEqual((result.returncode, result.stdout), (2 if args[0] == "diff" else 1, ""))
                self.assertEqual(result.stderr, f"corvanta-pack: {moved}: {why}\n")
        self.assertFalse((self.work / "out").exists())

        # What the loader maps: the planted archive is installed (its launch
        # path is no program, so the start that follows fails), the shipped one is not.
        result = self.prefix.run(moved, "--silent-install", capture_output=True, text=True)
        said = f"status {result.returncode}\n{result.stdout}{result.stderr}"
        folder = self.prefix.local_app_data / "Moved"
        self.assertEqual(result.stdout, f"executing C:\\users\\{USER}\\AppData\\Local\\Moved\\.\\planted.txt\n", said)
        self.assertEqual((folder / "planted.txt").read_bytes(), b"planted\n", said)
        self.assertFalse((folder / "corvanta.exe").exists(), said)


if __name__ == "__main__":
    unittest.main()
