"""Signing with a key on a token, `--sign-pkcs11-module`, and time stamps
from a time-stamp service, `--timestamp-url`, both real: a SoftHSM2 token
made here and an `openssl ts` service on 127.0.0.1 (tests/e2e/signers.py).
osslsigncode verifies what was signed; the token-signed launcher starts
under Wine (which checks no signature: the run shows signing keeps the
launcher working). The PIN never reaches an argument list, and every fault
of a key, a token, a PIN or a signer program is told in one line before
anything is packed."""
import datetime
import json
import os
import shutil
import socket
import subprocess
import tempfile
import unittest
from pathlib import Path
from unittest import mock

from tests.e2e import harness, signers
from tests.e2e.harness import ROOT, WineTestCase
from tests.e2e.signers import (TOKEN_PIN, TimeStampService, Token, app_the_scan_refuses, assert_installs_and_starts,
                                assert_refused)
from tests.e2e.test_signing import (CERTIFICATES_THAT_CANNOT_SIGN, OSSLSIGNCODE, digests, listing,
                                    osslsigncode_verify, tool)
from tests.e2e.test_stub_launcher import app_folder, cmake_launcher

EPOCH = "1700000000"


def osslsigncode_times(said):
    """The signer's signing time and the time stamp's time that `osslsigncode
    verify` printed ("Dec 26 03:02:43 2026 GMT"), as info writes them."""
    def first(label):
        line = next(line for line in said.splitlines() if line.strip().startswith(label))
        when = datetime.datetime.strptime(" ".join(line.split(":", 1)[1].split()), "%b %d %H:%M:%S %Y GMT")
        return when.strftime("%Y-%m-%dT%H:%M:%SZ")
    return first("Signing time:"), first("Timestamp time:")


class TokenSigningTest(WineTestCase):
    """One token, one application; the launcher signed with the key on the
    token and its certificate named on the token."""

    @classmethod
    def setUpClass(cls):
        reason = signers.token_missing()
        if reason:
            print(f"\n{cls.__name__} skipped: {reason}")
            raise unittest.SkipTest(reason)
        cls.shared = Path(tempfile.mkdtemp(prefix="corvanta-token-"))
        cls.addClassCleanup(shutil.rmtree, cls.shared, True)
        cls.token = Token(cls.shared / "token")
        cls.app = app_folder(cls.shared / "app")
        cls.env = dict(cls.token.env, SOURCE_DATE_EPOCH=EPOCH, CORVANTA_TEST_PIN=TOKEN_PIN)
        cls.signed = cls.shared / "signed" / "Tool.exe"
        cls.signed.parent.mkdir()
        result = tool("launcher", cls.app, "-o", cls.signed, *cls.token.options(), "--password-file",
                      cls.token.pin_file, env=cls.env)
        if result.returncode != 0:
            raise AssertionError(result.stderr)

    def setUp(self):
        super().setUp()
        self.tmp = self.work / "tmp"
        self.tmp.mkdir()
        self.env = dict(self.env, TMPDIR=str(self.tmp))

    def verified(self, exe):
        status, said = osslsigncode_verify(exe, "-CAfile", self.token.certificate)
        self.assertEqual(status, 0, said)
        self.assertIn("Signature verification: ok", said)
        self.assertIn("Subject: /CN=Corvanta Test Signer", said)
        current, calculated = digests(said)
        self.assertEqual(current, calculated)
        return said

    def test_osslsigncode_verifies_what_the_token_signed(self):
        self.verified(self.signed)

    def test_the_certificate_may_be_on_the_token_or_in_a_file(self):
        # The same key and certificate either way, and RSA signatures are
        # deterministic: the same bytes.
        out = self.work / "file" / "Tool.exe"
        out.parent.mkdir()
        result = tool("launcher", self.app, "-o", out, *self.token.options(certificate=self.token.certificate),
                      "--password-env", "CORVANTA_TEST_PIN", env=self.env)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.verified(out)
        self.assertEqual(out.read_bytes(), self.signed.read_bytes())

    def test_installs_and_starts_the_application_under_wine(self):
        assert_installs_and_starts(self, self.signed, "token")

    def test_the_pin_never_reaches_an_argument_list(self):
        folder = self.work / "bin"
        folder.mkdir()
        record = self.work / "arguments"
        script = folder / "osslsigncode"
        script.write_text(f'#!/bin/sh\nprintf "%s\\n" "$@" >> "{record}"\nexec {OSSLSIGNCODE} "$@"\n')
        script.chmod(0o755)
        env = dict(self.env, PATH=f"{folder}:{os.environ['PATH']}")
        # The first line alone is the PIN, whatever follows it.
        noted = self.work / "pin-with-a-note"
        noted.write_bytes(f"{TOKEN_PIN}\r\n# rotated\r\n".encode())
        env["CORVANTA_TEST_PIN_NOTE"] = TOKEN_PIN + "\n# rotated"
        ways = {"a PIN file": ["--password-file", self.token.pin_file],
                "a variable": ["--password-env", "CORVANTA_TEST_PIN"],
                "a PIN file with a second line": ["--password-file", noted],
                "a variable with a second line": ["--password-env", "CORVANTA_TEST_PIN_NOTE"]}
        for way, options in ways.items():
            with self.subTest(way):
                record.unlink(missing_ok=True)
                out = self.work / way.replace(" ", "-") / "Tool.exe"
                out.parent.mkdir()
                result = tool("launcher", self.app, "-o", out, *self.token.options(), *options, env=env)
                self.assertEqual(result.returncode, 0, result.stderr)
                arguments = record.read_text()
                self.assertIn("-pkcs11module\n", arguments)  # the script did run, for the token
                self.assertIn("-readpass\n", arguments)
                self.assertNotIn("4711", arguments)
                self.assertEqual(out.read_bytes(), self.signed.read_bytes())
        self.assertEqual(listing(self.tmp), set())

    def test_make_launcher_and_cmake_sign_with_the_token(self):
        made = self.work / "made" / "Tool.exe"
        made.parent.mkdir()
        result = subprocess.run(
            ["make", "-s", "-C", str(ROOT), "launcher", f"APP={self.app}", f"OUT={made}",
             f"SIGN_PKCS11_MODULE={self.token.module}", f"SIGN_KEY={self.token.key_uri}",
             f"SIGN_CERT={self.token.certificate_uri}", "SIGN_PASSWORD_ENV=CORVANTA_TEST_PIN"],
            capture_output=True, text=True, env=self.env, timeout=600)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(made.read_bytes(), self.signed.read_bytes())
        # The packer under CMake's build sees this process's environment.
        with mock.patch.dict(os.environ, {"SOFTHSM2_CONF": str(self.token.config), "SOURCE_DATE_EPOCH": EPOCH}):
            built = cmake_launcher(self.work / "project", "Tool", app_dir=self.app,
                                   sign_pkcs11_module=self.token.module, sign_key=self.token.key_uri,
                                   sign_cert=self.token.certificate_uri, sign_password_file=self.token.pin_file)
        self.verified(built)

    def test_a_fault_of_token_key_or_signer_is_one_line_before_the_folder_is_packed(self):
        # The folder holds a name the packer refuses as it scans it: each
        # fault must be told first, not after the application is packed.
        app = app_the_scan_refuses(self.app, self.work)
        wrong_pin = self.work / "wrong-pin"
        wrong_pin.write_text("1234\n")
        empty = self.work / "empty"
        empty.mkdir()
        no_signer = self.work / "no-signer"
        no_signer.mkdir()
        token = self.token
        pin = ["--password-file", token.pin_file]
        missing_module = self.work / "libmissing.so"
        not_a_module = Path(shutil.which("softhsm2-util"))
        # (case, options, extra environment, exit status, the line's start)
        cases = [
            ("a wrong PIN", token.options() + ["--password-file", wrong_pin], {}, 1,
             f"--password-file {wrong_pin}: the token refused the PIN"),
            ("no such token", token.options(key=Token.uri("signer", "private", token="elsewhere")) + pin, {}, 1,
             "--sign-key pkcs11:token=elsewhere;object=signer;type=private: no token of --sign-pkcs11-module"),
            ("no such key", token.options(key=Token.uri("other", "private")) + pin, {}, 1,
             f"--sign-key {Token.uri('other', 'private')}: the token holds no such private key"),
            ("no such certificate", token.options(certificate=Token.uri("other", "cert")) + pin, {}, 1,
             f"--sign-cert {Token.uri('other', 'cert')}: the token holds no such certificate"),
            ("no such certificate file", token.options(certificate=self.work / "missing.pem") + pin, {}, 1,
             f"--sign-cert {self.work / 'missing.pem'}: no such file"),
            ("a certificate file that holds none", token.options(certificate=token.pin_file) + pin, {}, 1,
             f"--sign-cert {token.pin_file}: is no certificate"),
            ("no such module", ["--sign-pkcs11-module", missing_module, "--sign-key", token.key_uri,
                                "--sign-cert", token.certificate_uri] + pin, {}, 1,
             f"--sign-pkcs11-module {missing_module}: no such file"),
            ("a module that is no PKCS#11 library", ["--sign-pkcs11-module", not_a_module, "--sign-key",
                                                     token.key_uri, "--sign-cert", token.certificate_uri] + pin,
             {}, 1, f"--sign-pkcs11-module {not_a_module}: is no PKCS#11 module"),
            ("no PKCS#11 engine", token.options() + pin, {"OPENSSL_ENGINES": str(empty)}, 1,
             f"signing with a token needs OpenSSL's PKCS#11 engine {empty}/pkcs11.so, which is not installed"),
            ("no osslsigncode", token.options() + pin, {"PATH": str(no_signer)}, 1,
             "signing needs osslsigncode, which is not installed"),
            ("the PIN in the URI", token.options(key=token.key_uri + ";pin-value=" + TOKEN_PIN) + pin, {}, 1,
             "--sign-key: the URI holds the PIN (pin-value)"),
            ("a key that is no URI", token.options(key="signer") + pin, {}, 1,
             "--sign-key signer: give the pkcs11: URI"),
            ("no PIN", token.options(), {}, 1,
             f"--sign-pkcs11-module {token.module}: give the token's PIN with --password-file"),
            ("no key", ["--sign-pkcs11-module", token.module, "--sign-cert", token.certificate] + pin, {}, 2,
             "--sign-pkcs11-module: give the key on the token with --sign-key"),
            ("no certificate", ["--sign-pkcs11-module", token.module, "--sign-key", token.key_uri] + pin, {}, 2,
             "--sign-pkcs11-module: give the key's certificate with --sign-cert"),
            ("a key without a module", ["--sign-key", token.key_uri] + pin, {}, 2,
             "--sign-key and --sign-cert are for --sign-pkcs11-module LIB.so"),
            ("a PKCS#12 file and a token", token.options() + pin + ["--sign-pkcs12", token.certificate], {}, 2,
             "--sign-pkcs12 and --sign-pkcs11-module: give one signing key"),
        ]
        out = self.work / "Tool.exe"
        for name, options, extra, status, why in cases:
            with self.subTest(name):
                env = dict(self.env, **extra)
                assert_refused(self, lambda: tool("launcher", app, "-o", out, *options, env=env), out, status,
                               starts=why, never=("CON", "4711"), tmp=self.tmp)

    def test_a_certificate_that_cannot_sign_code_is_refused_before_the_folder_is_packed(self):
        # As with a PKCS#12 file: osslsigncode signs with each of these, on
        # the token or in a file, and the signature then fails to verify.
        # The scan would refuse CON: each is told before it.
        app = app_the_scan_refuses(self.app, self.work)
        out = self.work / "Tool.exe"
        for name, settings, why in CERTIFICATES_THAT_CANNOT_SIGN:
            token = Token(self.work / name.replace(" ", "-"), **settings)
            env = dict(self.env, SOFTHSM2_CONF=str(token.config))
            for where, certificate in (("on the token", token.certificate_uri), ("in a file", token.certificate)):
                with self.subTest(name, where=where):
                    options = token.options(certificate=certificate) + ["--password-file", token.pin_file]
                    assert_refused(self, lambda: tool("launcher", app, "-o", out, *options, env=env), out, 1,
                                   starts=f"--sign-cert {certificate}: {why}", never=("CON", "4711"), kept=False,
                                   tmp=self.tmp)


class TimeStampTest(WineTestCase):
    """A launcher time-stamped by a service of the test's own, and services
    that fail."""

    @classmethod
    def setUpClass(cls):
        cls.shared = Path(tempfile.mkdtemp(prefix="corvanta-tsa-"))
        cls.addClassCleanup(shutil.rmtree, cls.shared, True)
        cls.pkcs12, cls.password_file, cls.certificate = harness.make_certificate(cls.shared / "signer")
        cls.app = app_folder(cls.shared / "app")
        cls.reason = signers.token_missing()
        cls.token = None if cls.reason else Token(cls.shared / "token")

    def setUp(self):
        super().setUp()
        self.tmp = self.work / "tmp"
        self.tmp.mkdir()
        self.env = dict(os.environ, TMPDIR=str(self.tmp))

    def signing_ways(self):
        ways = {"a PKCS12 file": (["--sign-pkcs12", self.pkcs12, "--password-file", self.password_file],
                                   self.certificate, self.env)}
        if self.token:
            ways["a token"] = (self.token.options() + ["--password-file", self.token.pin_file],
                               self.token.certificate, dict(self.env, **self.token.env, TMPDIR=str(self.tmp)))
        else:
            print(f"\n{self.id()}: the token case skipped: {self.reason}")
        return ways

    def test_the_signature_carries_the_services_time_stamp(self):
        for way, (options, certificate, env) in self.signing_ways().items():
            with self.subTest(way), TimeStampService(self.work / way.replace(" ", "-")) as service:
                out = self.work / way.replace(" ", "-") / "Tool.exe"
                # The signer's own time from SOURCE_DATE_EPOCH, the time stamp's now.
                result = tool("launcher", self.app, "-o", out, *options, "--timestamp-url", service.url,
                              env=dict(env, SOURCE_DATE_EPOCH=EPOCH))
                self.assertEqual(result.returncode, 0, result.stderr)
                # The check before packing, then osslsigncode; the trial signature asks no server.
                self.assertEqual(service.queries, 2)
                status, said = osslsigncode_verify(out, "-CAfile", certificate, "-TSA-CAfile", service.certificate)
                self.assertEqual(status, 0, said)
                self.assertIn("Timestamp time:", said)
                self.assertIn("Issuer: /CN=Corvanta Test Time Stamps", said)
                self.assertIn("Timestamp Server Signature verification: ok", said)
                self.assertIn("Signature verification: ok", said)
                # info reads the signer, its digest and both times as osslsigncode does.
                signing_time, time_stamp = osslsigncode_times(said)
                self.assertEqual(signing_time, "2023-11-14T22:13:20Z")
                self.assertGreater(time_stamp, "2024")
                info = tool("info", out, "--json")
                self.assertEqual(info.returncode, 0, info.stderr)
                self.assertEqual(json.loads(info.stdout)["signature"],
                                 {"present": True, "details_read": True, "subject": "CN=Corvanta Test Signer",
                                  "digest_algorithm": "sha256", "signing_time": signing_time,
                                  "time_stamp": time_stamp})
                self.assertIn(f"\nsignature: signed by CN=Corvanta Test Signer, sha256, signing time {signing_time}, "
                              f"time stamp {time_stamp}\n", tool("info", out).stdout)

    def closed_url(self):
        """A port bound here and never listened on: connections are refused."""
        closed = socket.socket()
        closed.bind(("127.0.0.1", 0))
        self.addCleanup(closed.close)
        return f"http://127.0.0.1:{closed.getsockname()[1]}/"

    def test_a_service_that_gives_no_time_stamp_is_refused_before_packing(self):
        # The folder holds CON, which the scan refuses: a line that does not
        # name it came before the folder was read.
        app = app_the_scan_refuses(self.app, self.work)
        # (case, the service's answer or None for none, what the line says after the URL)
        cases = [("unreachable", None, "(Connection refused)"),
                 ("an HTTP error", "error", "(it answered HTTP 500)"),
                 ("no reply", "garbage", "(its answer is no RFC 3161 reply)"),
                 ("a rejection", "rejection", "(it refused the time stamp (status 2, rejection))"),
                 ("an answer of 2 MiB", "huge", "(its answer is larger than any RFC 3161 reply)"),
                 ("a reply for another digest", "other digest",
                  "(its time stamp is of another digest than the one asked)"),
                 ("a reply with another nonce", "other nonce", "(its time stamp does not carry the nonce asked)")]
        ways = self.signing_ways()
        for name, answer, detail in cases:
            for way, (options, _, env) in ways.items():
                with self.subTest(name, way=way):
                    folder = self.work / f"{name}-{way}".replace(" ", "-")
                    folder.mkdir()
                    service = TimeStampService(folder / "service", answer) if answer else None
                    with service or open(os.devnull):
                        url = service.url if service else self.closed_url()
                        out = folder / "Tool.exe"
                        stamped = options + ["--timestamp-url", url]
                        assert_refused(self, lambda: tool("launcher", app, "-o", out, *stamped, env=env), out,
                                       1, starts=f"--timestamp-url {url}: the time-stamp server gave no time stamp",
                                       holds=(detail, "; try again later, or give another server"),
                                       never=("CON",), tmp=self.tmp)
                        if service:
                            self.assertEqual(service.queries, 2)  # asked twice, and never by osslsigncode

    def test_a_service_that_never_answers_is_given_up_in_seconds(self):
        options, _, env = self.signing_ways()["a PKCS12 file"]
        app = app_the_scan_refuses(self.app, self.work)
        with TimeStampService(self.work / "service", "hang") as service:
            out = self.work / "Tool.exe"
            assert_refused(self, lambda: tool("launcher", app, "-o", out, *options, "--timestamp-url", service.url,
                                              env=env), out, 1,
                           starts=f"--timestamp-url {service.url}: the time-stamp server gave no time stamp "
                                  "(no answer within 10 seconds)", never=("CON",), kept=False, tmp=self.tmp)
            self.assertEqual(service.queries, 2)

    def test_the_servers_are_tried_in_order_until_one_stamps(self):
        options, _, env = self.signing_ways()["a PKCS12 file"]
        # (case, the first service's answers or None for one that is down, how
        # often each service is asked: the check, then osslsigncode)
        cases = [("the first is down", None, (None, 2)),
                 ("the first never answers", "hang", (2, 2)),
                 ("the first fails the check", "other nonce", (2, 2)),
                 ("the first passes the check, then fails", ["reply", "error"], (3, 1))]
        for name, answer, (first_asked, second_asked) in cases:
            with self.subTest(name):
                folder = self.work / name.replace(" ", "-")
                folder.mkdir()
                first = TimeStampService(folder / "first", answer) if answer else None
                with first or open(os.devnull), TimeStampService(folder / "second") as second:
                    out = folder / "Tool.exe"
                    urls = [first.url if first else self.closed_url(), second.url]
                    result = tool("launcher", self.app, "-o", out, *options, "--timestamp-url", urls[0],
                                  "--timestamp-url", urls[1], env=env)
                    self.assertEqual(result.returncode, 0, result.stderr)
                    self.assertEqual((first.queries if first else None, second.queries), (first_asked, second_asked))
                    # The time stamp is the second service's.
                    status, said = osslsigncode_verify(out, "-CAfile", self.certificate, "-TSA-CAfile",
                                                       second.certificate)
                    self.assertEqual(status, 0, said)
                    self.assertIn("Timestamp Server Signature verification: ok", said)

    def test_make_launcher_and_cmake_take_several_servers(self):
        # make's TIMESTAMP_URL separates them by spaces, CMake's is a list.
        down = self.closed_url()
        ways = [("make launcher", lambda out, second: harness.make_launcher(
                     out, app=self.app, sign_pkcs12=self.pkcs12, sign_password_file=self.password_file,
                     timestamp_url=f"{down} {second.url}")),
                ("CMake", lambda out, second: cmake_launcher(
                     out.parent / "cmake", "Tool", app_dir=self.app, sign_pkcs12=self.pkcs12,
                     sign_password_file=self.password_file, timestamp_url=[down, second.url]))]
        for way, build in ways:
            with self.subTest(way), TimeStampService(self.work / way.replace(" ", "-") / "service") as second:
                out = build(self.work / way.replace(" ", "-") / "Tool.exe", second)
                self.assertEqual(second.queries, 2)  # the check, then osslsigncode
                status, said = osslsigncode_verify(out, "-CAfile", self.certificate, "-TSA-CAfile",
                                                   second.certificate)
                self.assertEqual(status, 0, said)
                self.assertIn("Timestamp Server Signature verification: ok", said)

    def test_when_every_server_fails_one_line_names_each(self):
        options, _, env = self.signing_ways()["a PKCS12 file"]
        down = self.closed_url()
        # A service that passes the check and then fails, alone: found only
        # once the launcher is packed, and still nothing is written.
        with TimeStampService(self.work / "later", ["reply", "error"]) as later:
            out = self.work / "later" / "Tool.exe"
            assert_refused(self, lambda: tool("launcher", self.app, "-o", out, *options, "--timestamp-url", later.url,
                                              env=env), out, 1,
                           starts=f"--timestamp-url {later.url}: the time-stamp server gave no time stamp (",
                           holds=("500",), tmp=self.tmp)
            self.assertEqual(later.queries, 3)
        with TimeStampService(self.work / "error", "error") as error:
            out = self.work / "error" / "Tool.exe"
            app = app_the_scan_refuses(self.app, self.work)
            assert_refused(self, lambda: tool("launcher", app, "-o", out, *options, "--timestamp-url", down,
                                              "--timestamp-url", error.url, env=env), out, 1,
                           starts=f"--timestamp-url {down}, {error.url}: none of the time-stamp servers gave a time "
                                  f"stamp ({down}: Connection refused; {error.url}: it answered HTTP 500); try again "
                                  "later, or give another server", never=("CON",), kept=False, tmp=self.tmp)


if __name__ == "__main__":
    unittest.main()
