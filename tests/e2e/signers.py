"""Signing services of the tests' own, real ones: a SoftHSM2 token holding a
code-signing key and its certificate, and an RFC 3161 time-stamp service
on 127.0.0.1 that answers with `openssl ts -reply`."""
import http.server
import os
import shutil
import subprocess
import tempfile
import threading
from pathlib import Path

from tests.e2e import harness

SOFTHSM_MODULE = Path("/usr/lib/softhsm/libsofthsm2.so")
TOKEN_LABEL = "corvanta release"  # a space: the URI writes it %20
TOKEN_PIN = "pin 4711 $HOME"
TOKEN_SO_PIN = "so-pin-0815"


def token_missing():
    """Why no token can be made here, or None."""
    needs = {"softhsm2-util": "softhsm2", "pkcs11-tool": "opensc"}
    missing = [package for program, package in needs.items() if not shutil.which(program)]
    if not SOFTHSM_MODULE.exists():
        missing.append("softhsm2")
    return f"no SoftHSM2 token: install {', '.join(sorted(set(missing)))} (scripts/setup does)" if missing else None


LAUNCHER_BEFORE = b"the launcher before"


def app_the_scan_refuses(app, work):
    """A copy of `app` in `work` that also holds a file named CON, which the
    packer's scan refuses: a refusal that does not name CON came before the
    folder was read, let alone compressed."""
    copy = Path(work) / "refused-app"
    shutil.copytree(app, copy)
    (copy / "CON").write_bytes(b"no name for Windows")
    return copy


def assert_installs_and_starts(test, launcher, argument):
    """Runs `launcher` under the test's Wine prefix with one `argument`:
    every file of `test.app` installed byte for byte, the application
    started once with that argument. Returns what the application recorded."""
    starts = test.work / "starts.jsonl"
    result = test.prefix.run(launcher, argument, env={"RECORDER_OUT": test.prefix.windows_path(starts)},
                             capture_output=True)
    test.assertEqual(result.returncode, 0, result.stderr)
    for path in test.app.rglob("*"):
        if path.is_file():
            test.assertEqual((test.prefix.install_dir / path.relative_to(test.app)).read_bytes(), path.read_bytes())
    (record,) = test.recorded_starts(starts)
    test.assertEqual(record["crt_argv"][1:], [argument])
    return record


def assert_refused(test, run, out, status, starts="", holds=(), never=(), kept=True, tmp=None):
    """Runs `run` (the packer, writing `out`) and checks what every refused
    or failed signing shows: exit `status`; one line on standard error that
    starts with "corvanta-pack: " + `starts` and holds each of `holds`, none
    of `never` (a password, the name the scan would refuse: it was told
    before the folder was packed); OUT as it was (with `kept`, the same file
    with the same bytes, else none at all), nothing new beside it, and
    nothing left in `tmp`."""
    out = Path(out)
    if kept:
        out.write_bytes(LAUNCHER_BEFORE)
    else:
        out.unlink(missing_ok=True)
    before = out.stat().st_ino if kept else None
    beside = sorted(os.listdir(out.parent))
    result = run()
    test.assertEqual(result.returncode, status, result.stderr)
    test.assertEqual(len(result.stderr.splitlines()), 1, result.stderr)
    test.assertTrue(result.stderr.startswith("corvanta-pack: " + starts), result.stderr)
    for words in holds:
        test.assertIn(words, result.stderr)
    for words in never:
        test.assertNotIn(words, result.stderr)
    if kept:
        test.assertEqual(out.read_bytes(), LAUNCHER_BEFORE)
        test.assertEqual(out.stat().st_ino, before)
    else:
        test.assertFalse(out.exists())
    test.assertEqual(sorted(os.listdir(out.parent)), beside)
    if tmp is not None:
        test.assertEqual({str(p.relative_to(tmp)) for p in Path(tmp).rglob("*")}, set())
    return result


class Token:
    """A SoftHSM2 token in `folder` (its own configuration and token folder)
    holding the key of a new self-signed code-signing certificate under the
    label "signer", and the certificate beside it. `env` points SoftHSM2 at
    it; `pin_file` holds the PIN. `certificate_settings` go to
    harness.make_certificate (other dates, another usage)."""

    def __init__(self, folder, **certificate_settings):
        folder = Path(folder)
        (folder / "tokens").mkdir(parents=True)
        self.config = folder / "softhsm2.conf"
        self.config.write_text(f"directories.tokendir = {folder / 'tokens'}\nobjectstore.backend = file\n"
                               "log.level = ERROR\n")
        self.env = dict(os.environ, SOFTHSM2_CONF=str(self.config))
        _, _, self.certificate = harness.make_certificate(folder / "signer", **certificate_settings)
        self.pin_file = folder / "pin"
        self.pin_file.write_text(TOKEN_PIN + "\n")
        key8, der = folder / "key.pk8", folder / "cert.der"
        self.run("openssl", "pkcs8", "-topk8", "-nocrypt", "-in", folder / "signer" / "key.pem", "-out", key8)
        self.run("openssl", "x509", "-in", self.certificate, "-outform", "DER", "-out", der)
        self.run("softhsm2-util", "--init-token", "--free", "--label", TOKEN_LABEL, "--pin", TOKEN_PIN,
                 "--so-pin", TOKEN_SO_PIN)
        self.run("softhsm2-util", "--import", key8, "--token", TOKEN_LABEL, "--label", "signer", "--id", "01",
                 "--pin", TOKEN_PIN)
        self.run("pkcs11-tool", "--module", SOFTHSM_MODULE, "--token-label", TOKEN_LABEL, "--login", "--pin",
                 TOKEN_PIN, "--write-object", der, "--type", "cert", "--id", "01", "--label", "signer")
        key8.unlink()
        self.module = SOFTHSM_MODULE
        self.key_uri = self.uri("signer", "private")
        self.certificate_uri = self.uri("signer", "cert")

    @staticmethod
    def uri(label, kind, token=TOKEN_LABEL):
        return f"pkcs11:token={token.replace(' ', '%20')};object={label};type={kind}"

    def run(self, *args):
        result = subprocess.run([str(a) for a in args], env=self.env, capture_output=True, text=True)
        if result.returncode != 0:
            raise AssertionError(f"{args[0]}: {result.stdout}{result.stderr}")

    def options(self, certificate=None, key=None):
        """The packer's options that sign with the token's key."""
        return ["--sign-pkcs11-module", self.module, "--sign-key", key or self.key_uri,
                "--sign-cert", certificate or self.certificate_uri]


class TimeStampService:
    """An RFC 3161 time-stamp authority of its own (a new key and a
    certificate for time stamping only) behind an HTTP server on
    127.0.0.1: each POSTed query goes to `openssl ts -reply`. `answer`
    makes it fail instead: "error" answers HTTP 500, "garbage" bytes that
    are no reply, "rejection" a reply of status rejection, "other digest"
    and "other nonce" a granted reply to the query with that field changed,
    "huge" 2 MiB that are no reply, "hang" nothing until the service
    stops. `answer` may be a list, one
    answer for each query in turn, its last for the rest. `url` while it
    runs; `queries` counts what it was asked."""

    def __init__(self, folder, answer="reply"):
        self.folder = Path(folder)
        self.folder.mkdir(parents=True)
        self.answers = [answer] if isinstance(answer, str) else list(answer)
        self.queries = 0
        self.stopping = threading.Event()
        self.held = threading.Event()  # set once a query is held by "hang"
        self.certificate, key = self.folder / "tsa.pem", self.folder / "tsa.key"
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", str(key), "-out",
                        str(self.certificate), "-days", "30", "-subj", "/CN=Corvanta Test Time Stamps",
                        "-addext", "extendedKeyUsage=critical,timeStamping", "-addext", "keyUsage=digitalSignature"],
                       check=True, capture_output=True)
        (self.folder / "serial").write_text("01\n")
        self.config = self.folder / "tsa.cnf"
        self.config.write_text(
            "[tsa]\ndefault_tsa = local\n[local]\n"
            f"serial = {self.folder / 'serial'}\nsigner_cert = {self.certificate}\nsigner_key = {key}\n"
            "signer_digest = sha256\ndefault_policy = 1.3.6.1.4.1.99999.1\ndigests = sha256, sha384, sha512\n"
            "accuracy = secs:1\ness_cert_id_alg = sha256\n")

    def reply(self, query):
        with tempfile.TemporaryDirectory(dir=self.folder) as scratch:
            (Path(scratch) / "query").write_bytes(query)
            subprocess.run(["openssl", "ts", "-reply", "-config", str(self.config), "-queryfile",
                            str(Path(scratch) / "query"), "-out", str(Path(scratch) / "reply")],
                           check=True, capture_output=True)
            return (Path(scratch) / "reply").read_bytes()

    REJECTION = bytes.fromhex("3005300302 0102".replace(" ", ""))  # TimeStampResp { status { rejection } }

    @staticmethod
    def changed(query, field):
        """`query` with the last byte of its message imprint's digest, or of
        its nonce (the INTEGER after it), changed."""
        digest = query.index(b"\x04\x20") + 2  # the imprint's OCTET STRING of 32 bytes
        if field == "digest":
            at = digest + 31
        else:
            nonce = digest + 32
            assert query[nonce] == 0x02, "a query with no nonce"
            at = nonce + 1 + query[nonce + 1]
        return query[:at] + bytes([query[at] ^ 1]) + query[at + 1:]

    def answer_to(self, query):
        """The HTTP status and body for the `queries`-th query."""
        answer = self.answers[min(self.queries, len(self.answers)) - 1]
        if answer == "hang":
            stopping = self.stopping
            self.held.set()
            stopping.wait()
            return 503, b""
        if answer == "reply":
            return 200, self.reply(query)
        if answer in ("other digest", "other nonce"):
            return 200, self.reply(self.changed(query, answer.split()[1]))
        if answer == "rejection":
            return 200, self.REJECTION
        if answer == "error":
            return 500, b"this is no time-stamp reply"
        if answer == "huge":
            return 200, self.REJECTION * ((2 << 20) // len(self.REJECTION))
        assert answer == "garbage", answer
        return 200, b"this is no time-stamp reply"

    def let_go(self):
        """Answers the held queries, and starts the answers afresh."""
        stopping, self.stopping = self.stopping, threading.Event()
        self.held.clear()
        self.queries = 0
        stopping.set()

    def __enter__(self):
        service = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_POST(self):
                query = self.rfile.read(int(self.headers.get("Content-Length", 0)))
                service.queries += 1
                status, body = service.answer_to(query)
                self.send_response(status)
                self.send_header("Content-Type", "application/timestamp-reply")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                try:
                    self.wfile.write(body)
                except OSError:  # the packer gave up waiting
                    pass

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.url = f"http://127.0.0.1:{self.server.server_address[1]}/"
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.stopping.set()
        self.server.shutdown()
        self.server.server_close()
        self.thread.join()
