"""Signed launchers: `corvanta-pack launcher --sign-pkcs12` and `make launcher
SIGN_PKCS12=` with a self-signed code-signing certificate made here by
openssl. osslsigncode verifies the signature (trusted once the certificate
itself is given as the root; untrusted otherwise, with the digest still
matching), the signed file is the unsigned one plus its signature, list,
verify, extract and diff read it, it installs and starts its application
under Wine, the password never reaches a command line, and every refusal or
failure leaves OUT as it was and no temporary anywhere.

Wine 8 does not check Authenticode signatures when it loads a program, so
the run shows that signing keeps the launcher working, not that Windows
would trust it; that is what osslsigncode's verification is for."""
import os
import shutil
import struct
import subprocess
import tempfile
import unittest
from datetime import datetime, timezone
from pathlib import Path

from tests.e2e import harness, pe
from tests.e2e.harness import PACK, ROOT, SIGNING_PASSWORD, WineTestCase
from tests.e2e.signers import app_the_scan_refuses, assert_installs_and_starts, assert_refused
from tests.e2e.test_stub_launcher import app_folder, cmake_launcher, headers, optional_header, reference_checksum

OSSLSIGNCODE = shutil.which("osslsigncode") or "/usr/bin/osslsigncode"
EPOCH = "1700000000"
CERTIFICATE_DIRECTORY = 4


# A certificate's start ten years on from this run's own clock: never reached
# while the suite is in use, whatever year it runs in.
NOT_YET = datetime.now(timezone.utc).year + 10

# Certificates osslsigncode signs with, whose signature then fails to
# verify: (case, harness.make_certificate settings, what the packer says of it).
CERTIFICATES_THAT_CANNOT_SIGN = [
    ("expired", dict(valid=("20200101000000Z", "20250101000000Z")),
     'the certificate "CN=Corvanta Test Signer" expired on 2025-01-01 00:00:00 UTC'),
    ("not yet valid", dict(valid=(f"{NOT_YET}0101000000Z", f"{NOT_YET + 1}0101000000Z")),
     f'the certificate "CN=Corvanta Test Signer" is not valid before {NOT_YET}-01-01 00:00:00 UTC'),
    ("for servers only", dict(usage="serverAuth"),
     'the certificate "CN=Corvanta Test Signer" is not for code signing (its extended key usage lacks '
     'codeSigning; it lists serverAuth)'),
]


def tool(*args, env=None, **kwargs):
    return subprocess.run([str(PACK), *map(str, args)], capture_output=True, text=True, env=env, **kwargs)


def osslsigncode_verify(exe, *options):
    result = subprocess.run([OSSLSIGNCODE, "verify", *options, str(exe)], capture_output=True, text=True)
    return result.returncode, result.stdout + result.stderr


def digests(said):
    """The digest osslsigncode finds in the signature and the one it computes."""
    found = dict(line.split(":", 1) for line in said.splitlines()
                 if line.startswith(("Current message digest", "Calculated message digest")))
    return [value.strip() for value in found.values()]


def tool_output(*command):
    result = subprocess.run([str(word) for word in command], capture_output=True, text=True)
    return result.returncode, result.stdout + result.stderr


def pesign_hash(exe):
    """The Authenticode digest pesign computes, section by section."""
    status, said = tool_output("pesign", "--hash", "-i", exe)
    assert status == 0 and said.startswith("hash: "), said
    return said.split()[1].upper()


def osslsigncode_hash(exe, scratch):
    """The digest osslsigncode puts into a signature of `exe` (it hashes the
    file as it lies): the one OCTET STRING of 32 bytes in what extract-data
    writes for it."""
    data = Path(tempfile.mkdtemp(dir=scratch)) / "data.der"
    status, said = tool_output(OSSLSIGNCODE, "extract-data", "-in", exe, "-out", data)
    assert status == 0, said
    status, said = tool_output("openssl", "asn1parse", "-inform", "DER", "-in", data)
    found = [line.rsplit(":", 1)[1] for line in said.splitlines() if "l=  32 prim: OCTET STRING" in line]
    assert status == 0 and len(found) == 1, said
    return found[0]


def listing(folder):
    return {str(p.relative_to(folder)) for p in Path(folder).rglob("*")}


class SignedLauncherTest(WineTestCase):
    """One application, one certificate; unsigned and signed launchers of the
    same name (the name is in the version block) in two folders."""

    @classmethod
    def setUpClass(cls):
        cls.shared = Path(tempfile.mkdtemp(prefix="corvanta-signing-"))
        cls.addClassCleanup(shutil.rmtree, cls.shared, True)
        cls.pkcs12, cls.password_file, cls.certificate = harness.make_certificate(cls.shared / "signer")
        cls.app = app_folder(cls.shared / "app")
        cls.env = dict(os.environ, SOURCE_DATE_EPOCH=EPOCH)
        cls.unsigned = cls.shared / "unsigned" / "Tool.exe"
        cls.signed = cls.shared / "signed" / "Tool.exe"
        for out, signing in ((cls.unsigned, []),
                             (cls.signed, ["--sign-pkcs12", cls.pkcs12, "--password-file", cls.password_file])):
            out.parent.mkdir()
            result = tool("launcher", cls.app, "-o", out, *signing, env=cls.env)
            if result.returncode != 0:
                raise AssertionError(result.stderr)

    def setUp(self):
        super().setUp()
        # Where signing keeps its private folder: checked empty after each case.
        self.tmp = self.work / "tmp"
        self.tmp.mkdir()
        self.env = dict(self.env, TMPDIR=str(self.tmp))

    def test_osslsigncode_verifies_the_signature(self):
        # With the certificate as its own root, the chain and the signature verify.
        status, said = osslsigncode_verify(self.signed, "-CAfile", self.certificate)
        self.assertEqual(status, 0, said)
        self.assertIn("Signature verification: ok", said)
        self.assertIn("Subject: /CN=Corvanta Test Signer", said)
        self.assertIn("Text description: Corvanta", said)  # the product name, which Windows shows
        current, calculated = digests(said)
        self.assertEqual(current, calculated)
        # Against the system's roots only, a self-signed certificate is
        # untrusted: the outcome expected here. The digest still matches.
        status, said = osslsigncode_verify(self.signed)
        self.assertNotEqual(status, 0)
        self.assertIn("self-signed certificate", said)
        current, calculated = digests(said)
        self.assertEqual(current, calculated)

    def test_every_verifier_hashes_the_same_image(self):
        # osslsigncode hashes the file as it lies; sbsign, sbverify and pesign
        # hash it section by section as the Authenticode method says and skip
        # bytes no section owns, so they agree only when none are left over
        # (the padding before .rsrc and after .cvname, before this was so).
        key = self.shared / "signer" / "key.pem"
        named = self.work / "named" / "Tool.exe"
        named.parent.mkdir()
        result = tool("launcher", self.app, "-o", named, "--install-folder", "Tool", env=self.env)
        self.assertEqual(result.returncode, 0, result.stderr)
        for unsigned in (self.unsigned, named):
            with self.subTest(unsigned.parent.name):
                digest = osslsigncode_hash(unsigned, self.work)
                self.assertEqual(pesign_hash(unsigned), digest)
                # sbsign's signature of the unsigned file carries its own digest.
                by_sbsign = self.work / (unsigned.parent.name + "-sbsign.exe")
                status, said = tool_output("sbsign", "--key", key, "--cert", self.certificate, "--output",
                                           by_sbsign, unsigned)
                self.assertEqual(status, 0, said)
                self.assertNotIn("gaps", said)
                status, said = osslsigncode_verify(by_sbsign, "-CAfile", self.certificate)
                self.assertEqual(status, 0, said)
                self.assertEqual(digests(said), [digest, digest])
                # osslsigncode's signature: sbverify and pesign find its digest.
                signed = self.work / (unsigned.parent.name + "-signed.exe")
                status, said = tool_output(OSSLSIGNCODE, "sign", "-certs", self.certificate, "-key", key,
                                           "-in", unsigned, "-out", signed)
                self.assertEqual(status, 0, said)
                status, said = osslsigncode_verify(signed, "-CAfile", self.certificate)
                self.assertEqual(digests(said), [digest, digest], said)
                self.assertEqual(pesign_hash(signed), digest)
                status, said = tool_output("sbverify", "--cert", self.certificate, signed)
                self.assertEqual((status, said.strip().splitlines()[-1]), (0, "Signature verification OK"), said)
        # The launcher signed by the packer itself.
        status, said = osslsigncode_verify(self.signed, "-CAfile", self.certificate)
        current, calculated = digests(said)
        self.assertEqual(pesign_hash(self.signed), current)
        status, said = tool_output("sbverify", "--cert", self.certificate, self.signed)
        self.assertEqual(status, 0, said)
        self.assertNotIn("gap", said)

    def test_info_reads_the_signature(self):
        import json
        for exe, expected in ((self.signed, {"present": True, "details_read": True,
                                             "subject": "CN=Corvanta Test Signer", "digest_algorithm": "sha256",
                                             "signing_time": "2023-11-14T22:13:20Z", "time_stamp": None}),
                              (self.unsigned, {"present": False, "details_read": False, "subject": None,
                                               "digest_algorithm": None, "signing_time": None, "time_stamp": None})):
            with self.subTest(exe.parent.name):
                result = tool("info", exe, "--json")
                self.assertEqual(result.returncode, 0, result.stderr)
                info = json.loads(result.stdout)
                self.assertEqual(info["signature"], expected)
                self.assertEqual(info["version"]["strings"]["OriginalFilename"], "Tool.exe")
                self.assertEqual((info["install_folder"], info["execution_level"]), ("corvanta", "asInvoker"))
        plain = tool("info", self.signed)
        self.assertIn("\nsignature: signed by CN=Corvanta Test Signer, sha256, signing time 2023-11-14T22:13:20Z, "
                      "no time stamp\n", plain.stdout)
        # Signing changes nothing a start does: diff says so, and exits 0.
        diff = tool("diff", self.unsigned, self.signed)
        self.assertEqual(diff.returncode, 0, diff.stderr)
        self.assertIn("signature: unsigned -> signed by CN=Corvanta Test Signer\n", diff.stdout)

    def test_the_signed_file_is_the_unsigned_one_plus_its_signature(self):
        unsigned, signed = self.unsigned.read_bytes(), self.signed.read_bytes()
        opt = optional_header(signed)
        directory = opt + 112 + 8 * CERTIFICATE_DIRECTORY  # PE32+ data directories
        offset, size = struct.unpack_from("<II", signed, directory)
        self.assertEqual((offset, offset + size), (len(unsigned), len(signed)))
        differing = {i for i, (a, b) in enumerate(zip(unsigned, signed)) if a != b}
        allowed = set(range(opt + 64, opt + 68)) | set(range(directory, directory + 8))
        self.assertTrue(differing and differing <= allowed, sorted(differing))
        self.assertEqual(headers(signed)["checksum"], reference_checksum(signed))
        self.assertEqual(pe.PeFile(self.signed).section_bytes(".cvarch"),
                         pe.PeFile(self.unsigned).section_bytes(".cvarch"))

    def test_the_same_inputs_sign_to_the_same_bytes(self):
        # SOURCE_DATE_EPOCH is the signing time too; the signature itself
        # (RSA PKCS #1 v1.5) is deterministic.
        again = self.work / "again" / "Tool.exe"
        again.parent.mkdir()
        result = tool("launcher", self.app, "-o", again, "--sign-pkcs12", self.pkcs12, "--password-file",
                      self.password_file, env=self.env)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(again.read_bytes(), self.signed.read_bytes())

    def test_list_verify_extract_and_diff_read_it(self):
        listed = tool("list", self.signed)
        self.assertEqual(listed.returncode, 0, listed.stderr)
        self.assertEqual(listed.stdout, tool("list", self.unsigned).stdout)
        verified = tool("verify", self.signed)
        self.assertEqual(verified.returncode, 0, verified.stderr)
        extracted = self.work / "extracted"
        result = tool("extract", self.signed, extracted)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(listing(extracted), listing(self.app))
        for path in self.app.rglob("*"):
            if path.is_file():
                self.assertEqual((extracted / path.relative_to(self.app)).read_bytes(), path.read_bytes())
        diff = tool("diff", self.unsigned, self.signed)
        self.assertEqual(diff.returncode, 0, diff.stderr)
        self.assertIn(" unchanged, 0 rewritten, 0 added, 0 left on disk", diff.stdout)

    def test_installs_and_starts_the_application_under_wine(self):
        record = assert_installs_and_starts(self, self.signed, "signed")
        self.assertEqual(record["app_names"], ["Tool.exe"])

    def recording_osslsigncode(self):
        """osslsigncode behind a script that records its arguments first."""
        folder = self.work / "bin"
        folder.mkdir()
        record = self.work / "arguments"
        script = folder / "osslsigncode"
        script.write_text(f'#!/bin/sh\nprintf "%s\\n" "$@" >> "{record}"\nexec {OSSLSIGNCODE} "$@"\n')
        script.chmod(0o755)
        return dict(self.env, PATH=f"{folder}:{os.environ['PATH']}"), record

    def test_the_password_never_reaches_a_command_line(self):
        env, record = self.recording_osslsigncode()
        env["CORVANTA_TEST_PASSWORD"] = SIGNING_PASSWORD
        # The first line alone is the password, whatever follows it.
        for name, content in (("second-line", f"{SIGNING_PASSWORD}\n# rotated\n"),
                              ("crlf", f"{SIGNING_PASSWORD}\r\n# rotated\r\n"),
                              ("cr", f"{SIGNING_PASSWORD}\r# rotated\r"), ("no-line-end", SIGNING_PASSWORD)):
            (self.work / name).write_bytes(content.encode())
        env["CORVANTA_TEST_PASSWORD_NOTE"] = SIGNING_PASSWORD + "\n# rotated"
        ways = {"a password file": ["--password-file", self.password_file],
                "a variable": ["--password-env", "CORVANTA_TEST_PASSWORD"],
                "a file with a second line": ["--password-file", self.work / "second-line"],
                "a file of CR LF lines": ["--password-file", self.work / "crlf"],
                "a file of CR lines": ["--password-file", self.work / "cr"],
                "a file with no line end": ["--password-file", self.work / "no-line-end"],
                "a variable with a second line": ["--password-env", "CORVANTA_TEST_PASSWORD_NOTE"]}
        for way, options in ways.items():
            with self.subTest(way):
                record.unlink(missing_ok=True)
                out = self.work / way.replace(" ", "-") / "Tool.exe"
                out.parent.mkdir()
                result = tool("launcher", self.app, "-o", out, "--sign-pkcs12", self.pkcs12, *options, env=env)
                self.assertEqual(result.returncode, 0, result.stderr)
                arguments = record.read_text()
                self.assertIn("-readpass\n", arguments)  # the script did run
                self.assertNotIn("horse", arguments)
                self.assertEqual(out.read_bytes(), self.signed.read_bytes())
        self.assertEqual(listing(self.tmp), set())

    def test_make_launcher_signs(self):
        out = self.work / "made" / "Tool.exe"
        out.parent.mkdir()
        env = dict(self.env, CORVANTA_TEST_PASSWORD=SIGNING_PASSWORD)
        result = subprocess.run(["make", "-s", "-C", str(ROOT), "launcher", f"APP={self.app}", f"OUT={out}",
                                 f"SIGN_PKCS12={self.pkcs12}", "SIGN_PASSWORD_ENV=CORVANTA_TEST_PASSWORD"],
                                capture_output=True, text=True, env=env, timeout=600)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(out.read_bytes(), self.signed.read_bytes())
        status, said = osslsigncode_verify(out, "-CAfile", self.certificate)
        self.assertEqual(status, 0, said)

    def test_refusals_and_failures_leave_out_as_it_was(self):
        wrong = self.work / "wrong-password"
        wrong.write_text("not the password\n")
        env = dict(self.env, WRONG_PASSWORD="nope")
        sign = ["--sign-pkcs12", self.pkcs12]
        # (case, options, exit status, what the one line says)
        cases = [
            ("the password as a value", sign + ["--password", SIGNING_PASSWORD], 2,
             "a password is never taken on the command line"),
            ("no password", sign, 1, "give its password with --password-file FILE or --password-env NAME"),
            ("two passwords", sign + ["--password-file", self.password_file, "--password-env", "WRONG_PASSWORD"],
             1, "give the password one way only"),
            ("a password without a certificate", ["--password-file", self.password_file], 2,
             "are for --sign-pkcs12 FILE"),
            ("no such certificate", ["--sign-pkcs12", self.work / "missing.p12", "--password-file",
                                     self.password_file], 1, "missing.p12: no such file"),
            ("no such password file", sign + ["--password-file", self.work / "missing"], 1,
             "--password-file " + str(self.work / "missing") + ": no such file"),
            ("an unset variable", sign + ["--password-env", "CORVANTA_NO_SUCH_VARIABLE"], 1,
             "CORVANTA_NO_SUCH_VARIABLE: no such variable"),
            ("a wrong password in a file", sign + ["--password-file", wrong], 1, "Wrong password?"),
            ("a wrong password in a variable", sign + ["--password-env", "WRONG_PASSWORD"], 1, "Wrong password?"),
            ("a time-stamp server that is no URL", sign + ["--password-file", self.password_file,
                                                           "--timestamp-url", "timestamp.example"], 1,
             "give the http:// or https:// address"),
            # Nothing listens on the discard port of this machine: the
            # time stamp, and so the signing, fails.
            ("an unreachable time-stamp server", sign + ["--password-file", self.password_file,
                                                         "--timestamp-url", "http://127.0.0.1:9/"], 1,
             "--timestamp-url http://127.0.0.1:9/: the time-stamp server gave no time stamp (Connection refused"),
        ]
        outputs = self.work / "out"
        outputs.mkdir()
        out = outputs / "Tool.exe"
        for name, options, status, why in cases:
            with self.subTest(name):
                assert_refused(self, lambda: tool("launcher", self.app, "-o", out, *options, env=env), out, status,
                               holds=(why,), never=("horse",), tmp=self.tmp)

    def test_a_key_that_cannot_sign_is_reported_before_the_folder_is_packed(self):
        # The folder holds a name the packer refuses as it scans it: each of
        # these must be reported first, not after the application is packed.
        app = app_the_scan_refuses(self.app, self.work)
        wrong, empty, empty_line = self.work / "wrong", self.work / "empty", self.work / "empty-line"
        wrong.write_text("not the password\n")
        empty.write_bytes(b"")
        empty_line.write_text("\n")
        cases = [("a wrong password", wrong, "Wrong password?"),
                 ("an empty password file", empty, "is empty; put the password on its first line"),
                 ("an empty password (the wrong one)", empty_line, "Wrong password?")]
        out = self.work / "Tool.exe"
        for name, password, why in cases:
            with self.subTest(name):
                options = ["--sign-pkcs12", self.pkcs12, "--password-file", password]
                assert_refused(self, lambda: tool("launcher", app, "-o", out, *options, env=self.env), out, 1,
                               holds=(why,), never=("CON",), kept=False, tmp=self.tmp)


    def test_a_certificate_that_cannot_sign_code_is_refused_before_the_folder_is_packed(self):
        # osslsigncode signs with each of these, and `osslsigncode verify`
        # then fails; the packer refuses them in one line, before the scan
        # (which would refuse CON).
        app = app_the_scan_refuses(self.app, self.work)
        out = self.work / "Tool.exe"
        for name, settings, why in CERTIFICATES_THAT_CANNOT_SIGN:
            with self.subTest(name):
                pkcs12, password_file, _ = harness.make_certificate(self.work / name.replace(" ", "-"), **settings)
                options = ["--sign-pkcs12", pkcs12, "--password-file", password_file]
                assert_refused(self, lambda: tool("launcher", app, "-o", out, *options, env=self.env), out, 1,
                               starts=f"--sign-pkcs12 {pkcs12}: {why}", never=("CON", "horse"), kept=False,
                               tmp=self.tmp)

    def test_a_certificate_without_extended_key_usage_signs(self):
        # No extended key usage at all allows every use: osslsigncode's
        # verification accepts it, and so does the packer.
        pkcs12, password_file, certificate = harness.make_certificate(self.work / "any-use", usage=None)
        out = self.work / "Tool.exe"
        result = tool("launcher", self.app, "-o", out, "--sign-pkcs12", pkcs12, "--password-file", password_file,
                      env=self.env)
        self.assertEqual(result.returncode, 0, result.stderr)
        status, said = osslsigncode_verify(out, "-CAfile", certificate)
        self.assertEqual(status, 0, said)
        self.assertIn("Signature verification: ok", said)

    # --sign-command: a signer of the user's own, run with no shell on a copy
    # of the unsigned launcher in a private folder under TMPDIR.

    def signer_script(self, body):
        """A script the template runs: `script P12 FILE`, which also records
        its arguments; `body` does the rest."""
        script = self.work / "signer" / "sign it.sh"
        script.parent.mkdir(exist_ok=True)
        record = self.work / "signer" / "arguments"
        script.write_text(f'#!/bin/sh\nprintf "%s\\n" "$@" > "{record}"\nP12="$1" FILE="$2"\n{body}\n')
        script.chmod(0o755)
        return script, record

    OSSLSIGNCODE_SIGNS = (f'{OSSLSIGNCODE} sign -pkcs12 "$P12" -readpass - -h sha256 -n Corvanta -time {EPOCH} '
                          '-in "$FILE" -out "$FILE.signed" || exit 1\nmv "$FILE.signed" "$FILE"')

    def test_a_sign_command_signs_as_sign_pkcs12_does(self):
        # The template quotes the script's and the certificate's paths (both
        # hold a space); the password reaches the script's standard input,
        # where osslsigncode reads it, and no argument.
        script, record = self.signer_script(self.OSSLSIGNCODE_SIGNS)
        certificate = self.work / "a key" / "signer.p12"
        certificate.parent.mkdir()
        shutil.copyfile(self.pkcs12, certificate)
        out = self.work / "out" / "Tool.exe"
        out.parent.mkdir()
        env = dict(self.env, CORVANTA_TEST_PASSWORD=SIGNING_PASSWORD)
        result = tool("launcher", self.app, "-o", out, "--sign-command", f"'{script}' \"{certificate}\" {{file}}",
                      "--password-env", "CORVANTA_TEST_PASSWORD", env=env)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(out.read_bytes(), self.signed.read_bytes())
        status, said = osslsigncode_verify(out, "-CAfile", self.certificate)
        self.assertEqual(status, 0, said)
        given_p12, given_file = record.read_text().splitlines()
        self.assertEqual(given_p12, str(certificate))
        self.assertEqual(Path(given_file).name, "Tool.exe")
        self.assertEqual(Path(given_file).parent.parent, self.tmp)
        self.assertNotIn("horse", record.read_text())
        self.assertEqual(listing(self.tmp), set())

    def test_a_sign_command_that_fails_leaves_out_as_it_was(self):
        """Each command ends, or is ended, without a launcher that passes:
        the one line says why and what it printed, never the password."""
        damage = ("python3 -c 'import sys; p = sys.argv[1]; d = bytearray(open(p, \"rb\").read()); "
                  "d[{at}] ^= 1; open(p, \"wb\").write(d)' \"$FILE\"")
        archive_at = pe.PeFile(self.unsigned).sections[".cvarch"][2] + 100
        time_stamp_at = struct.unpack_from("<I", self.unsigned.read_bytes(), 0x3C)[0] + 8  # the COFF TimeDateStamp
        pid_file = self.work / "left.pid"
        # (case, script body, what the one line says)
        cases = [
            ("it fails", 'read p; echo "password was $p"; echo "quota exceeded" >&2; exit 3',
             "sign it.sh exited with status 3; it printed: quota exceeded"),
            ("it hangs", f'sleep 600 & echo $! > "{pid_file}"; wait',
             "sign it.sh had not finished after 2 seconds and was ended, with all it started"),
            ("it writes nothing", "echo signed",
             "left a launcher that fails the packer's check: it carries no signature"),
            ("it removes the launcher", 'rm "$FILE"', "sign it.sh removed the launcher it was to sign"),
            ("it damages the archive", self.OSSLSIGNCODE_SIGNS + "\n" + damage.format(at=archive_at),
             f"its byte at offset {archive_at} (in section .cvarch) differs from the launcher given to the signer"),
            ("it changes the headers", self.OSSLSIGNCODE_SIGNS + "\n" + damage.format(at=time_stamp_at),
             f"its byte at offset {time_stamp_at} (in the headers) differs from the launcher given to the signer"),
            ("it leaves no PE image", 'echo garbage > "$FILE"', "not a valid PE image"),
            ("it appends no signature", 'printf "%0100d" 0 >> "$FILE"', "it carries no signature"),
        ]
        env = dict(self.env, CORVANTA_SIGN_TIMEOUT_SECONDS="2", CORVANTA_TEST_PASSWORD=SIGNING_PASSWORD)
        outputs = self.work / "out"
        outputs.mkdir()
        out = outputs / "Other.exe"
        for name, body, why in cases:
            with self.subTest(name):
                script, _ = self.signer_script(body)
                options = ["--sign-command", f"'{script}' {self.pkcs12} {{file}}", "--password-env",
                           "CORVANTA_TEST_PASSWORD"]
                assert_refused(self, lambda: tool("launcher", self.app, "-o", out, *options, env=env), out, 1,
                               starts="signing with --sign-command failed: ", holds=(why,), never=("horse",),
                               tmp=self.tmp)
        # What the hanging script started was ended with it.
        left = Path(f"/proc/{pid_file.read_text().strip()}/stat")
        self.assertTrue(not left.exists() or left.read_text().split(") ")[1].startswith("Z"))

    def test_a_sign_command_reads_the_first_line_of_the_password_and_never_shows_it(self):
        """The signer records the bytes on its standard input, then echoes
        them whole, in two lines, with a CR between their halves, and fails:
        the first line alone reached it, and no piece of it is printed."""
        record = self.work / "stdin"
        script, _ = self.signer_script(
            f'cat > "{record}"\n'
            "python3 - \"$(head -n 1 '" + str(record) + "')\" <<'PY'\n"
            "import sys\np = sys.argv[1]; h = len(p) // 2\n"
            "print('got password line:', p); print('half:', p[:h]); print(p[h:], 'was the rest')\n"
            "print('with a CR:', p[:h] + '\\r' + p[h:]); print('quota exceeded')\nPY\nexit 3")
        longest = "p" * 4095
        # (case, password file bytes or a variable's value, what reaches the signer)
        cases = [
            ("a second line", b"s3cr3t\n# rotated\n", b"s3cr3t\n"),
            ("CR LF", b"s3cr3t\r\n# rotated\r\n", b"s3cr3t\n"),
            ("CR alone", b"s3cr3t\r# rotated\r", b"s3cr3t\n"),
            ("no line end", b"s3cr3t", b"s3cr3t\n"),
            ("an empty first line", b"\n# rotated\n", b"\n"),
            ("spaces and shell characters", b" $HOME 'x' & y \n# rotated\n", b" $HOME 'x' & y \n"),
            ("the longest line", longest.encode() + b"\n" + b"x" * 9000, longest.encode() + b"\n"),
        ]
        env = dict(self.env)
        out = self.work / "out" / "Tool.exe"
        out.parent.mkdir()
        for name, content, given in cases:
            for way in ("--password-file", "--password-env"):
                with self.subTest(name, way=way):
                    record.unlink(missing_ok=True)
                    (self.work / "password").write_bytes(content)
                    env["CORVANTA_TEST_NOTE"] = content.decode()
                    source = self.work / "password" if way == "--password-file" else "CORVANTA_TEST_NOTE"
                    options = ["--sign-command", f"'{script}' x {{file}}", way, source]
                    password = given[:-1].decode()
                    pieces = (password, password[:len(password) // 2], password[len(password) // 2:])
                    assert_refused(self, lambda: tool("launcher", self.app, "-o", out, *options, env=env), out, 1,
                                   starts="signing with --sign-command failed: sign it.sh exited with status 3; "
                                          "it printed: ",
                                   holds=("quota exceeded",), never=[p for p in pieces if p.strip()] + ["rotated"],
                                   tmp=self.tmp)
                    self.assertEqual(record.read_bytes(), given)

    def test_a_password_no_signer_can_take_is_refused_before_the_folder_is_packed(self):
        app = app_the_scan_refuses(self.app, self.work)
        # (case, password file bytes, what the one line says after the option)
        cases = [
            ("a line past the longest", b"p" * 4096 + b"\n", "its first line, the password, is longer than the "
                                                              "4095 bytes a signer takes"),
            ("a long file of one line", b"p" * (1 << 20), "its first line, the password, is longer than the "
                                                           "4095 bytes a signer takes"),
            ("a NUL byte", b"s3c\0r3t\n", "its first line, the password, holds a NUL byte"),
        ]
        password = self.work / "password"
        out = self.work / "Tool.exe"
        for name, content, why in cases:
            password.write_bytes(content)
            for signing in (["--sign-command", "true {file}"], ["--sign-pkcs12", self.pkcs12]):
                with self.subTest(name, signing=signing[0]):
                    options = [*signing, "--password-file", password]
                    assert_refused(self, lambda: tool("launcher", app, "-o", out, *options, env=self.env), out, 1,
                                   starts=f"--password-file {password}: {why}", never=("CON", "ppp", "r3t"),
                                   kept=False, tmp=self.tmp)
        env = dict(self.env, CORVANTA_TEST_LONG="p" * 4096 + "\nshort")
        options = ["--sign-command", "true {file}", "--password-env", "CORVANTA_TEST_LONG"]
        assert_refused(self, lambda: tool("launcher", app, "-o", out, *options, env=env), out, 1,
                       starts="--password-env CORVANTA_TEST_LONG: its first line, the password, is longer than",
                       never=("CON", "ppp"), kept=False, tmp=self.tmp)

    def test_a_sign_command_is_judged_when_it_exits_whatever_it_leaves_running(self):
        """What the signer starts and leaves behind may hold its output open
        for ever: the packer stops waiting when the signer itself ends,
        drains its output a moment, ends what is left in its group and
        judges the file. Each case runs under a time limit it must not reach
        (it would fail with "had not finished"), but for those that hang."""
        pids = self.work / "left.pids"
        leave = 'sleep 600 {redirect} & echo $! >> "' + str(pids) + '"'
        signs = self.OSSLSIGNCODE_SIGNS
        # (case, script body, time limit, what the one line says; None: it signs)
        cases = [
            ("it signs and leaves a child holding its output", f"{signs}\n{leave.format(redirect='')}\necho done",
             60, None),
            ("it signs and leaves a child holding its standard error",
             f"{signs}\n{leave.format(redirect='>/dev/null')}", 60, None),
            ("it signs and leaves a child writing without end",
             f'{signs}\n(while :; do echo "more from the child"; done) & echo $! >> "{pids}"', 60, None),
            ("it signs and leaves a child in a session of its own",
             f'{signs}\nsetsid -f sh -c \'echo $$ > "{pids}.session"; exec sleep 600\'\n'
             f'until [ -s "{pids}.session" ]; do sleep 0.05; done', 60, None),
            ("it closes its output early, then signs", f"exec >/dev/null 2>&1\nsleep 1\n{signs}", 60, None),
            ("it signs nothing and leaves a child holding its output",
             f"{leave.format(redirect='')}\necho signed", 60, "it carries no signature"),
            ("it dies by a signal and leaves a child holding its output",
             f"{leave.format(redirect='')}\necho dying\nkill -KILL $$", 60,
             "sign it.sh was ended by signal 9; it printed: dying"),
            ("it writes without end", 'while :; do echo "line after line"; done', 3,
             "sign it.sh had not finished after 3 seconds and was ended, with all it started; it printed: ..."),
            ("it closes its output early and hangs", f"exec >/dev/null 2>&1\n{leave.format(redirect='')}\nwait", 3,
             "sign it.sh had not finished after 3 seconds and was ended, with all it started; it printed nothing"),
        ]
        out = self.work / "out" / "Tool.exe"
        out.parent.mkdir()
        for name, body, seconds, why in cases:
            with self.subTest(name):
                script, _ = self.signer_script(body)
                env = dict(self.env, CORVANTA_SIGN_TIMEOUT_SECONDS=str(seconds),
                           CORVANTA_TEST_PASSWORD=SIGNING_PASSWORD)
                options = ["--sign-command", f"'{script}' {self.pkcs12} {{file}}", "--password-env",
                           "CORVANTA_TEST_PASSWORD"]
                run = lambda: tool("launcher", self.app, "-o", out, *options, env=env, timeout=300)
                if why is None:
                    out.unlink(missing_ok=True)
                    result = run()
                    self.assertEqual(result.returncode, 0, result.stderr)
                    self.assertEqual(out.read_bytes(), self.signed.read_bytes())
                    self.assertEqual(listing(self.tmp), set())
                else:
                    result = assert_refused(self, run, out, 1, starts="signing with --sign-command failed: ",
                                            holds=(why,), tmp=self.tmp)
                    self.assertLess(len(result.stderr), 2200)
        # What each left in the signer's group was ended with it; the one in
        # a session of its own is out of reach, and ended here.
        for pid in pids.read_text().split():
            left = Path(f"/proc/{pid}/stat")
            self.assertTrue(not left.exists() or left.read_text().split(") ")[1].startswith("Z"), pid)
        for pid in Path(f"{pids}.session").read_text().split():
            subprocess.run(["kill", pid], capture_output=True)

    def test_file_is_a_full_path_whatever_tmpdir_holds(self):
        """{file} is the full path of the copy in a private folder of
        TMPDIR: relative, with spaces, through a link. A TMPDIR that is no
        folder fails the signing in one line, OUT as it was."""
        script, record = self.signer_script(self.OSSLSIGNCODE_SIGNS)
        (self.work / "a folder").mkdir()
        (self.work / "link").symlink_to(self.work / "a folder")
        (self.work / "a file").write_text("no folder\n")
        # (case, TMPDIR, the folder it names, seen from self.work; what the one line says when it fails)
        cases = [
            ("relative", "rel tmp", self.work / "rel tmp", None),
            ("relative with dots", "./rel tmp/../rel tmp", self.work / "rel tmp", None),
            ("with spaces", str(self.work / "with  spaces "), self.work / "with  spaces ", None),
            ("a link to a folder", str(self.work / "link"), self.work / "link", None),
            ("a relative link", "link", self.work / "link", None),
            ("no such folder", "missing", self.work / "missing",
             f"signing: cannot make a private folder in {self.work}/missing: No such file or directory"),
            ("a file", "a file", self.work / "a file",
             f"signing: cannot make a private folder in {self.work}/a file: Not a directory"),
        ]
        out = self.work / "out" / "Tool.exe"
        out.parent.mkdir()
        env = dict(self.env, CORVANTA_TEST_PASSWORD=SIGNING_PASSWORD)
        for name, tmpdir, folder, why in cases:
            with self.subTest(name):
                if why is None:
                    folder.mkdir(exist_ok=True)
                options = ["--sign-command", f"'{script}' {self.pkcs12} {{file}}", "--password-env",
                           "CORVANTA_TEST_PASSWORD"]
                run = lambda: tool("launcher", self.app, "-o", out, *options, env=dict(env, TMPDIR=tmpdir),
                                   cwd=self.work)
                if why is not None:
                    assert_refused(self, run, out, 1, starts=why)
                    continue
                out.unlink(missing_ok=True)
                result = run()
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertEqual(out.read_bytes(), self.signed.read_bytes())
                given = Path(record.read_text().splitlines()[1])
                self.assertTrue(given.is_absolute(), given)
                self.assertEqual(given.name, "Tool.exe")
                self.assertEqual(Path(os.path.normpath(given.parent.parent)), Path(os.path.normpath(folder)))
                self.assertEqual(listing(folder), set())

    def test_a_sign_command_that_cannot_run_is_refused_before_the_folder_is_packed(self):
        app = app_the_scan_refuses(self.app, self.work)
        cases = [
            ("no {file}", ["--sign-command", "true launcher.exe"],
             '--sign-command "true launcher.exe": names no {file}; put {file} where the command takes'),
            ("an unclosed quote", ["--sign-command", "sign '{file}"],
             "--sign-command \"sign '{file}\": the quote ' at character 6 is not closed"),
            ("an empty template", ["--sign-command", "  "], "--sign-command: is empty"),
            ("no such program", ["--sign-command", "corvanta-no-such-signer {file}"],
             "--sign-command: corvanta-no-such-signer: no such program in PATH"),
            ("no such program file", ["--sign-command", f"{self.work}/missing.sh {{file}}"],
             f"--sign-command: {self.work}/missing.sh: no such program"),
            ("a key as well", ["--sign-command", "true {file}", "--sign-pkcs12", self.pkcs12],
             "--sign-pkcs12 and --sign-command: give one way of signing"),
            ("a time-stamp server", ["--sign-command", "true {file}", "--timestamp-url", "http://127.0.0.1:9/"],
             "--timestamp-url: not for --sign-command"),
            ("an unset password variable", ["--sign-command", "true {file}", "--password-env", "CORVANTA_NO_SUCH"],
             "--password-env CORVANTA_NO_SUCH: no such variable"),
            ("a certificate of a Windows store", ["--sign-cert-sha1", "a" * 40],
             "--sign-cert-sha1: for the Windows build of corvanta-pack"),
            ("signtool", ["--signtool", "/usr/bin/true", "--sign-command", "true {file}"],
             "--sign-command and --sign-cert-sha1: give one way of signing"),
            ("signtool alone", ["--signtool", "/usr/bin/true"], "--signtool: for the Windows build of corvanta-pack"),
        ]
        out = self.work / "Tool.exe"
        for name, options, why in cases:
            with self.subTest(name):
                assert_refused(self, lambda: tool("launcher", app, "-o", out, *options, env=self.env), out, 1,
                               starts=why, never=("CON",), kept=False, tmp=self.tmp)

    def test_make_launcher_and_cmake_sign_with_a_command(self):
        script, _ = self.signer_script(self.OSSLSIGNCODE_SIGNS)
        template = f"'{script}' {self.pkcs12} {{file}}"
        env = dict(self.env, CORVANTA_TEST_PASSWORD=SIGNING_PASSWORD)
        out = self.work / "made" / "Tool.exe"
        out.parent.mkdir()
        result = subprocess.run(["make", "-s", "-C", str(ROOT), "launcher", f"APP={self.app}", f"OUT={out}",
                                 f"SIGN_COMMAND={template}", "SIGN_PASSWORD_ENV=CORVANTA_TEST_PASSWORD"],
                                capture_output=True, text=True, env=env, timeout=600)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(out.read_bytes(), self.signed.read_bytes())
        old = dict(os.environ)
        os.environ.update(env)
        self.addCleanup(lambda: (os.environ.clear(), os.environ.update(old)))
        made = cmake_launcher(self.work / "cmake", "Tool", app_dir=self.app, sign_command=template,
                              sign_password_env="CORVANTA_TEST_PASSWORD")
        self.assertEqual(made.read_bytes(), self.signed.read_bytes())


if __name__ == "__main__":
    unittest.main()
