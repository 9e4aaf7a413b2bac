"""What a signer leaves is taken only when it is the launcher with a
signature of it appended: a PKCS#7 SignedData the tool's reader reads, with
a signer, whose SpcIndirectDataContent signs the launcher's Authenticode
digest as the tool computes it; and what it leaves is read only up to the
launcher plus the largest signature taken. `info` and `diff` read any
signature data in one line, never a crash, on both builds.

The signers here append certificate tables made by hand
(tests/e2e/authenticode.py), tables cut from launchers osslsigncode signed,
or run osslsigncode itself. The Windows build is shown the same files by the
stand-in signtool.exe (tests/programs/signtool.cpp), which copies a file over
the one it is given."""
import os
import resource
import shutil
import struct
import subprocess
import sys
import tempfile
from pathlib import Path

from tests.e2e import authenticode as der
from tests.e2e import harness
from tests.e2e.harness import PACK, WineTestCase
from tests.e2e.test_stub_launcher import app_folder

OSSLSIGNCODE = shutil.which("osslsigncode") or "/usr/bin/osslsigncode"
EPOCH = "1700000000"
TOOL_DIR = harness.ROOT / "build" / "windows-tool"
WINDOWS_PACK = TOOL_DIR / "corvanta-pack.exe"
MAX_SIGNATURE_BYTES = 1 << 20  # signer_process.hpp
SHA1 = "1.3.14.3.2.26"
MD5 = "1.2.840.113549.2.5"

# A signer that appends the certificate table in the file TABLE to FILE.
APPEND_TABLE = f"""#!/usr/bin/env python3
import sys
sys.path.insert(0, {str(harness.ROOT)!r})
from tests.e2e import authenticode
table, file = sys.argv[1:]
with open(file, "rb") as f:
    image = f.read()
with open(table, "rb") as f:
    signed = authenticode.with_table(image, f.read())
with open(file, "wb") as f:
    f.write(signed)
"""


# The crafted signatures both builds read, and show alike. Of the others,
# Wine 8's crypt32 refuses two signers ("no PKCS#7 signed data"), and takes
# a time stamp with no value or a TSTInfo with no time as no time stamp,
# where libcrypto refuses them; each build says so in one line.
WELL_FORMED = {"plain", "indefinite lengths", "signer of indefinite length", "signing time", "legacy countersignature",
               "time stamp", "nested signature"}


def table_of(signed):
    """The certificate table of a signed file."""
    offset, size = struct.unpack_from("<II", signed, der.optional_header(signed) + 112 + 8 * 4)
    return signed[offset:offset + size]


def max_rss_kib(command, env):
    """The exit status and the largest resident size (KiB) of `command` and
    what it waited for, run under a Python of its own."""
    probe = ("import resource, subprocess, sys; status = subprocess.run(sys.argv[1:], capture_output=True).returncode; "
             "print(status, resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss)")
    result = subprocess.run([sys.executable, "-c", probe, *map(str, command)], capture_output=True, text=True, env=env)
    status, rss = result.stdout.split()
    return int(status), int(rss)


def refusals(unsigned, other_signed):
    """(case, certificate table, what the one line says) for what a signer
    may append that is no signature of `unsigned`."""
    digest = der.authenticode_digest(unsigned)
    sha1_digest = der.authenticode_digest(unsigned, "sha1")
    crafted = der.crafted_signatures(digest)
    return [
        ("garbage", der.certificate_table(crafted["garbage"]), "the signature cannot be read: no PKCS#7 signed data"),
        ("the 11 bytes that were looked at", der.certificate_table(crafted["the ContentInfo's first 11 bytes"]),
         "the signature cannot be read: the PKCS#7 has no signer"),
        ("a PKCS#7 without signer", der.certificate_table(crafted["no signer"]),
         "the signature cannot be read: the PKCS#7 has no signer"),
        ("a SignedData of no SpcIndirectDataContent", der.certificate_table(crafted["content of another type"]),
         "the signature cannot be read: a SignedData whose content is no SpcIndirectDataContent"),
        ("a time stamp without its SignedData",
         der.certificate_table(crafted["time stamp without its SignedData"]),
         "the signature cannot be read: an RFC 3161 time stamp that is no signed TSTInfo"),
        ("a real signature of another file", table_of(other_signed), "its signature is not of this launcher: it signs "
         "the digest " + der.authenticode_digest(other_signed[:struct.unpack_from(
             "<I", other_signed, der.optional_header(other_signed) + 112 + 32)[0]]).hex() +
         ", the launcher's Authenticode digest is " + digest.hex()),
        ("the SHA-256 digest as a SHA-1 one", der.certificate_table(der.signed_data(
            der.SPC_INDIRECT_DATA, der.indirect_data(digest, algorithm=SHA1), [der.signer_info()])),
         "its signature is not of this launcher: it signs the digest " + digest.hex() +
         ", the launcher's Authenticode digest is " + sha1_digest.hex()),
        ("a digest by MD5", der.certificate_table(der.signed_data(
            der.SPC_INDIRECT_DATA, der.indirect_data(digest[:16], algorithm=MD5), [der.signer_info()])),
         f"its signature's digest algorithm {MD5} is none the packer computes"),
        ("a table of the largest size taken", bytes(MAX_SIGNATURE_BYTES),
         "its certificate table holds no Authenticode signature"),
        ("a table 8 bytes larger", bytes(MAX_SIGNATURE_BYTES + 8),
         f"left a file of {len(unsigned) + MAX_SIGNATURE_BYTES + 8} bytes, more than the {len(unsigned)}-byte "
         f"launcher with a signature of at most {MAX_SIGNATURE_BYTES} bytes; it was not read"),
    ]


class SignatureCheckTest(WineTestCase):
    @classmethod
    def setUpClass(cls):
        cls.shared = Path(tempfile.mkdtemp(prefix="corvanta-signature-check-"))
        cls.addClassCleanup(shutil.rmtree, cls.shared, True)
        cls.pkcs12, cls.password_file, cls.certificate = harness.make_certificate(cls.shared / "signer")
        cls.app = app_folder(cls.shared / "app")
        cls.env = dict(os.environ, SOURCE_DATE_EPOCH=EPOCH)
        # The stub of the Windows build's folder: both builds write the same launcher from it.
        stub = ["--stub", TOOL_DIR / "corvanta-stub.exe", "--no-cache"]
        cls.unsigned = cls.shared / "unsigned" / "Tool.exe"
        cls.signed = cls.shared / "signed" / "Tool.exe"
        cls.other = cls.shared / "other" / "Other.exe"
        signing = ["--sign-pkcs12", cls.pkcs12, "--password-file", cls.password_file]
        for out, options in ((cls.unsigned, []), (cls.signed, signing), (cls.other, signing)):
            out.parent.mkdir()
            result = subprocess.run([str(PACK), "launcher", cls.app, "-o", out, *stub, *options],
                                    capture_output=True, text=True, env=cls.env)
            if result.returncode != 0:
                raise AssertionError(result.stderr)

    def setUp(self):
        super().setUp()
        self.tmp = self.work / "tmp"
        self.tmp.mkdir()
        self.env = dict(self.env, TMPDIR=str(self.tmp))
        self.out = self.work / "out" / "Tool.exe"
        self.out.parent.mkdir()
        self.append = self.work / "append-table"
        self.append.write_text(APPEND_TABLE)
        self.append.chmod(0o755)

    def sign(self, template, env=None):
        return subprocess.run([str(PACK), "launcher", self.app, "-o", self.out, "--stub",
                               TOOL_DIR / "corvanta-stub.exe", "--no-cache", "--sign-command", template],
                              capture_output=True, text=True, env=env or self.env)

    def assert_refused(self, result, why):
        self.assertEqual(result.returncode, 1, result.stderr)
        self.assertEqual(len(result.stderr.splitlines()), 1, result.stderr)
        self.assertTrue(result.stderr.startswith("corvanta-pack: signing with --sign-command failed: "),
                        result.stderr)
        self.assertIn(why, result.stderr)
        self.assertEqual(self.out.read_bytes(), b"the launcher before")
        self.assertEqual(list(self.tmp.iterdir()), [])

    def test_a_command_must_append_a_signature_of_this_launcher(self):
        unsigned = self.unsigned.read_bytes()
        for name, table, why in refusals(unsigned, self.other.read_bytes()):
            with self.subTest(name):
                (self.work / "table").write_bytes(table)
                self.out.write_bytes(b"the launcher before")
                self.assert_refused(self.sign(f"{self.append} {self.work / 'table'} {{file}}"), why)

    def test_a_signature_of_this_launcher_is_taken(self):
        # osslsigncode itself, as the command runs it; and the table it
        # appended, appended by another program.
        script = self.work / "osslsigncode-signs"
        script.write_text(f'#!/bin/sh\n{OSSLSIGNCODE} sign -pkcs12 "$1" -readpass "$2" -h sha256 -n Corvanta '
                          f'-time {EPOCH} -in "$3" -out "$3.signed" || exit 1\nmv "$3.signed" "$3"\n')
        script.chmod(0o755)
        (self.work / "table").write_bytes(table_of(self.signed.read_bytes()))
        for name, template in (("osslsigncode", f"{script} {self.pkcs12} {self.password_file} {{file}}"),
                               ("its table appended", f"{self.append} {self.work / 'table'} {{file}}")):
            with self.subTest(name):
                self.out.unlink(missing_ok=True)
                result = self.sign(template)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertEqual(self.out.read_bytes(), self.signed.read_bytes())
                self.assertEqual(list(self.tmp.iterdir()), [])

    def test_a_signer_that_appends_3_gib_is_refused_before_its_file_is_read(self):
        # truncate makes the file 3 GiB longer without writing a byte; the
        # packer's memory is held against a refusal of a few bytes.
        small = self.work / "small"
        small.write_bytes(der.certificate_table(b"\x30\x00"))
        command = [PACK, "launcher", self.app, "-o", self.out, "--stub", TOOL_DIR / "corvanta-stub.exe", "--no-cache",
                   "--sign-command"]
        status, reference = max_rss_kib(command + [f"{self.append} {small} {{file}}"], self.env)
        self.assertEqual(status, 1)
        status, rss = max_rss_kib(command + ["truncate -s +3G {file}"], self.env)
        self.assertEqual(status, 1)
        self.assertLess(rss, 2 * reference, (rss, reference))
        self.out.write_bytes(b"the launcher before")
        self.assert_refused(self.sign("truncate -s +3G {file}"),
                            f"truncate left a file of {len(self.unsigned.read_bytes()) + (3 << 30)} bytes")

    def test_info_and_diff_read_any_signature_in_one_line(self):
        """Each crafted signature: `info` and `diff` print it or refuse the
        file in one line, on the Linux build and, under Wine, on the Windows
        build (crypt32); none ends by a signal or an exception. The
        well-formed ones both builds show alike."""
        unsigned = self.unsigned.read_bytes()
        folder = self.work / "crafted"
        folder.mkdir()
        cases = der.crafted_signatures(der.authenticode_digest(unsigned))
        for number, (name, pkcs7) in enumerate(cases.items()):
            file = folder / f"{number}.exe"
            file.write_bytes(der.with_table(unsigned, der.certificate_table(pkcs7)))
            with self.subTest(name):
                # (command, exit status when it reads the signature, when it refuses the file)
                for command, read, refused in ((["info", file], 0, 1), (["info", file, "--json"], 0, 1),
                                               (["diff", self.unsigned, file], 0, 2)):
                    result = subprocess.run([str(PACK), *map(str, command)], capture_output=True, text=True)
                    self.assertIn(result.returncode, (read, refused), result.stderr)
                    self.assertEqual(len(result.stderr.splitlines()), int(result.returncode == refused),
                                     result.stderr)
                    if command[0] == "info" and len(command) == 2:
                        linux = result
                result = self.prefix.run(WINDOWS_PACK, "info", self.prefix.windows_path(file), capture_output=True,
                                         timeout=120)
                self.assertIn(result.returncode, (0, 1), result.stderr)
                self.assertEqual(len(result.stderr.splitlines()), result.returncode, result.stderr)
                if name in WELL_FORMED:
                    self.assertEqual((linux.returncode, result.returncode), (0, 0), linux.stderr + str(result.stderr))
                    signature = [line for line in linux.stdout.splitlines() if line.startswith("signature: ")]
                    self.assertEqual(signature, [line for line in result.stdout.decode().splitlines()
                                                 if line.startswith("signature: ")])


class WindowsSignatureCheckTest(WineTestCase):
    """The Windows build's check of what signtool (the stand-in, which
    copies a file made here over the launcher) leaves: the same refusals,
    its PKCS#7 read by crypt32 and its digest computed by CNG. The Linux
    build makes the unsigned launcher from the Windows build's stub and the
    same inputs: the two builds write it byte for byte alike."""

    THUMBPRINT = "0123456789abcdef0123456789ABCDEF01234567"
    # Where crypt32 under Wine 8 words a refusal otherwise than libcrypto.
    CRYPT32_SAYS = {"the 11 bytes that were looked at": "the signature cannot be read: no PKCS#7 signed data",
                    "a PKCS#7 without signer": "the signature cannot be read: no signer",
                    "a time stamp without its SignedData":
                        "the signature cannot be read: an RFC 3161 time stamp that is no PKCS#7 message"}

    def test_signtool_must_leave_a_signature_of_this_launcher(self):
        self.app_tree({"corvanta.exe": harness.TRIVIAL})
        bin_folder = self.work / "bin"
        bin_folder.mkdir()
        shutil.copyfile(harness.PROGRAMS / "signtool.exe", bin_folder / "signtool.exe")
        pkcs12, password_file, _ = harness.make_certificate(self.work / "signer")
        (self.work / "linux").mkdir()
        made = {}
        for name, options in (("Tool.exe", []),
                              ("Other.exe", ["--sign-pkcs12", pkcs12, "--password-file", password_file])):
            out = self.work / "linux" / name
            result = subprocess.run([str(PACK), "launcher", self.work / "app", "-o", out, "--no-cache", "--stub",
                                     TOOL_DIR / "corvanta-stub.exe", *options], capture_output=True, text=True,
                                    env=dict(os.environ, SOURCE_DATE_EPOCH=EPOCH))
            self.assertEqual(result.returncode, 0, result.stderr)
            made[name] = out.read_bytes()
        for name, table, why in refusals(made["Tool.exe"], made["Other.exe"]):
            with self.subTest(name):
                signed = self.work / "signed.exe"
                signed.write_bytes(der.with_table(made["Tool.exe"], table))
                (self.work / "Tool.exe").write_bytes(b"the launcher before")
                result = self.prefix.run(WINDOWS_PACK, "launcher", "app", "-o", "Tool.exe", "--no-cache",
                                         "--sign-cert-sha1", self.THUMBPRINT, "--signtool", "bin\\signtool.exe",
                                         cwd=self.work, capture_output=True, timeout=300,
                                         env={"SOURCE_DATE_EPOCH": EPOCH,
                                              "SIGNTOOL_DO": "copy:" + self.prefix.windows_path(signed)})
                err = result.stderr.decode()
                self.assertEqual(result.returncode, 1, err)
                self.assertEqual(len(err.splitlines()), 1, err)
                self.assertIn(self.CRYPT32_SAYS.get(name, why), err)
                self.assertEqual((self.work / "Tool.exe").read_bytes(), b"the launcher before")
