"""The end-to-end test context: real launchers, built the way users build
them, run under Wine 8 in prefixes of the tests' own.

A base prefix is made once per build tree (wineboot takes seconds); each test
gets a copy that hard-links the large, never-written system files and copies
the registry, so every scenario starts from a fresh prefix cheaply."""
import atexit
import json
import os
import shutil
import struct
import subprocess
import tempfile
import unittest
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
BUILD_NATIVE = ROOT / "build" / "native"
BUILD_WINDOWS = ROOT / "build" / "windows"
PACK = BUILD_NATIVE / "corvanta-pack"
STUB = BUILD_WINDOWS / "corvanta-stub.exe"
PROGRAMS = BUILD_WINDOWS / "tests" / "programs"
SPAWN = PROGRAMS / "spawn.exe"
RECORDER = PROGRAMS / "recorder.exe"
TRIVIAL = PROGRAMS / "trivial.exe"
WINE = "/usr/lib/wine/wine64"
WINESERVER = "/usr/lib/wine/wineserver"
BASE_PREFIX = ROOT / "build" / "e2e" / "base-prefix"
FAIL_FAST_STATUS = 0xC0000409
# Only a guard against a hung run, never a measure of success: far above
# what the slowest run takes on a machine that other builds and test runs
# keep busy (a first run unpacking 24 MB takes seconds alone, minutes there).
GUARD_SECONDS = 900
USER = os.environ.get("USER") or subprocess.run(["whoami"], capture_output=True, text=True).stdout.strip()

# Every packer the tests run keeps its stream cache in a folder of this run,
# never in the user's own: no test may depend on what is there.
TEST_CACHE = tempfile.mkdtemp(prefix="corvanta-e2e-cache.")
atexit.register(shutil.rmtree, TEST_CACHE, True)
os.environ["XDG_CACHE_HOME"] = TEST_CACHE


def base_prefix():
    """The shared, never-run-in prefix that every test copies."""
    if not (BASE_PREFIX / "system.reg").exists():
        shutil.rmtree(BASE_PREFIX, ignore_errors=True)
        BASE_PREFIX.parent.mkdir(parents=True, exist_ok=True)
        env = dict(os.environ, WINEPREFIX=str(BASE_PREFIX), WINEDEBUG="-all")
        subprocess.run([WINE, "wineboot", "-i"], env=env, capture_output=True)
        subprocess.run([WINESERVER, "-w"], env=env)
    return BASE_PREFIX


class Prefix:
    """A Wine prefix of one test, removed with its wineserver at the end."""

    def __init__(self, root):
        self.root = Path(root)
        self.path = self.root / "prefix"
        base = base_prefix()
        subprocess.run(["cp", "-al", str(base), str(self.path)], check=True)
        for reg in base.glob("*.reg"):  # written by wineserver: real copies
            target = self.path / reg.name
            target.unlink()
            shutil.copy2(reg, target)
        self.env = dict(os.environ, WINEPREFIX=str(self.path), WINEDEBUG="-all")
        for key in [k for k in self.env if k.upper() == "CORVANTA_APPNAME"]:
            del self.env[key]
        self.booted = False

    def boot(self):
        """A persistent wineserver, and Wine's services booted once with no
        descriptors of ours: otherwise Wine ends and reboots them around every
        run (seconds each), and services booted by a run whose output a test
        reads would hold that pipe open. Done at the first run, so a test may
        edit the registry files before Wine reads them."""
        if self.booted:
            return
        self.booted = True
        # Exits 2 when a server already runs for this prefix: that one serves.
        subprocess.run([WINESERVER, "-p"], env=self.env)
        subprocess.run([WINE, "cmd", "/c", "exit"], env=self.env, stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=GUARD_SECONDS)

    @property
    def local_app_data(self):
        return self.path / "drive_c" / "users" / USER / "AppData" / "Local"

    @property
    def install_dir(self):
        return self.local_app_data / "corvanta"

    @staticmethod
    def windows_path(unix_path):
        """Wine's Z: drive maps the Unix root."""
        return "Z:" + str(Path(unix_path).resolve()).replace("/", "\\")

    def run(self, exe, *args, env=None, timeout=GUARD_SECONDS, **kwargs):
        """Runs a Windows program with Wine as its Linux parent; the exit
        status is the low byte of the Windows exit code."""
        self.boot()
        full_env = dict(self.env, **(env or {}))
        return subprocess.run([WINE, str(exe), *args], env=full_env, timeout=timeout, **kwargs)

    def spawn(self, exe, cmdline=None, stdin="inherit", stdout="capture", stderr="capture",
              env=None, cwd=None, timeout=GUARD_SECONDS, inherit_file=None):
        """Starts `exe` from a Windows parent with exactly these standard
        handles and command line; returns (full exit code, stdout, stderr).
        "capture" is a file of the test's own; "none", "nul", "broken-pipe"
        and "file:PATH" go to spawn.exe as they are. `inherit_file`, (Windows
        path, variable), hands `exe` one more inheritable handle, open on
        that file, its value in that variable."""
        self.boot()
        out_dir = Path(tempfile.mkdtemp(dir=self.root))
        specs = {}
        for name, spec in (("stdin", stdin), ("stdout", stdout), ("stderr", stderr)):
            if spec == "capture":
                spec = "file:" + self.windows_path(out_dir / name)
            specs[name] = spec
        args = [str(SPAWN), "--stdin", specs["stdin"], "--stdout", specs["stdout"],
                "--stderr", specs["stderr"]]
        if cmdline is not None:
            args += ["--cmdline", cmdline]
        if cwd is not None:
            args += ["--cwd", cwd]
        if inherit_file is not None:
            args += ["--inherit-file", *inherit_file]
        args.append(self.windows_path(exe))
        # spawn.exe's own output goes to files, not pipes: a Wine helper that
        # a run starts (and that inherits them) cannot keep this call waiting.
        with open(out_dir / "spawn.out", "wb") as spawn_out, open(out_dir / "spawn.err", "wb") as spawn_err:
            subprocess.run([WINE, *args], env=dict(self.env, **(env or {})), stdout=spawn_out, stderr=spawn_err,
                           timeout=timeout)
        report = (out_dir / "spawn.out").read_text("utf-8", "replace")
        if "exit-code: " not in report:
            raise AssertionError("spawn.exe failed: " + report + (out_dir / "spawn.err").read_text("utf-8", "replace"))
        code = int(report.split("exit-code: ")[1].split()[0], 16)
        read = lambda name: (out_dir / name).read_bytes().decode("utf-8", "replace") if (out_dir / name).exists() else ""
        return code, read("stdout"), read("stderr")

    def close(self):
        subprocess.run([WINESERVER, "-k"], env=self.env, capture_output=True)


def write_tree(root, files):
    """A folder from {relative path: bytes, or a file to copy}; returns it."""
    root = Path(root)
    root.mkdir(parents=True, exist_ok=True)
    for rel, content in files.items():
        target = root / rel
        target.parent.mkdir(parents=True, exist_ok=True)
        if isinstance(content, Path):
            shutil.copy(content, target)
        else:
            target.write_bytes(content)
    return root


def pack(app_dir, archive, *options):
    subprocess.run([str(PACK), "pack", str(app_dir), "-o", str(archive), *options], check=True,
                   capture_output=True)
    return Path(archive)


def embed_archive(archive, out):
    """One launcher from an archive embedded as it is, unchecked, as `make
    launcher ARCHIVE=` makes it: `corvanta-pack launcher --archive`."""
    subprocess.run([str(PACK), "launcher", "--archive", str(archive), "-o", str(out), "--stub", str(STUB)],
                   check=True, capture_output=True)
    return Path(out)


# A password with a space and shell characters: it must pass through as it is.
SIGNING_PASSWORD = "correct horse $HOME 'battery'"


def make_certificate(folder, password=SIGNING_PASSWORD, valid=None, usage="codeSigning",
                     subject="/CN=Corvanta Test Signer"):
    """A new self-signed certificate and its key in a PKCS#12 file under
    `password`: (pkcs12, password file, certificate PEM). By default valid
    for 30 days from now and for code signing; `valid` gives other dates,
    (notBefore, notAfter) as "YYYYMMDDHHMMSSZ", and `usage` another extended
    key usage, None for none at all; `subject` another subject, as
    `openssl req -subj` takes it (UTF-8)."""
    folder = Path(folder)
    folder.mkdir(parents=True, exist_ok=True)
    key, cert, pkcs12, password_file = (folder / name for name in ("key.pem", "cert.pem", "signer.p12", "password"))
    password_file.write_text(password + "\n")
    os.chmod(password_file, 0o600)
    extensions = [f"extendedKeyUsage={usage}"] if usage else []
    extensions.append("keyUsage=digitalSignature")
    if valid is None:
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", str(key), "-out",
                        str(cert), "-days", "30", "-utf8", "-subj", subject,
                        *(word for extension in extensions for word in ("-addext", extension))],
                       check=True, capture_output=True)
    else:
        # `openssl req` of OpenSSL 3.0 sets no start date: `openssl ca`
        # signs the request with its own key, between the dates given.
        (folder / "index").write_text("")
        (folder / "serial").write_text("01\n")
        (folder / "ca.cnf").write_text(
            "[ca]\ndefault_ca = self\n[self]\n"
            f"database = {folder / 'index'}\nnew_certs_dir = {folder}\nserial = {folder / 'serial'}\n"
            "default_md = sha256\npolicy = any\nunique_subject = no\n[any]\ncommonName = supplied\n"
            "[usage]\n" + "".join(extension.replace("=", " = ", 1) + "\n" for extension in extensions))
        request = folder / "request.csr"
        subprocess.run(["openssl", "req", "-new", "-newkey", "rsa:2048", "-nodes", "-keyout", str(key), "-out",
                        str(request), "-utf8", "-subj", subject], check=True, capture_output=True)
        subprocess.run(["openssl", "ca", "-batch", "-notext", "-selfsign", "-config", str(folder / "ca.cnf"),
                        "-keyfile", str(key), "-in", str(request), "-out", str(cert), "-startdate", valid[0],
                        "-enddate", valid[1], "-extensions", "usage"], check=True, capture_output=True)
    subprocess.run(["openssl", "pkcs12", "-export", "-inkey", str(key), "-in", str(cert), "-out", str(pkcs12),
                    "-passout", f"file:{password_file}"], check=True, capture_output=True)
    return pkcs12, password_file, cert


def make_launcher(out, app=None, archive=None, launch=None, **options):
    """A launcher through the README's interface, `make launcher`; more of
    its settings by name (install_folder= is INSTALL_FOLDER=)."""
    args = ["make", "-s", "-C", str(ROOT), "launcher", f"OUT={out}"]
    args.append(f"APP={app}" if app is not None else f"ARCHIVE={archive}")
    if launch:
        args.append(f"LAUNCH={launch}")
    args += [f"{name.upper()}={value}" for name, value in options.items()]
    subprocess.run(args, check=True, capture_output=True)
    return Path(out)


# The archive layout, for tests that make archives by hand.
TAG = b"corvanta"


def read_archive(data):
    """[(path bytes, stream bytes, md5 bytes)], launch path bytes."""
    assert data[:8] == TAG
    pos, records = 8, []
    while data[pos:pos + 8] != TAG:
        (path_len,) = struct.unpack_from(">I", data, pos)
        path = data[pos + 4:pos + 4 + path_len]
        pos += 4 + path_len
        (data_len,) = struct.unpack_from(">I", data, pos)
        stream = data[pos + 4:pos + 4 + data_len]
        pos += 4 + data_len
        records.append((path, stream, data[pos:pos + 32]))
        pos += 32
    return records, data[pos + 8:]


def write_archive(records, launch):
    out = bytearray(TAG)
    for path, stream, md5 in records:
        out += struct.pack(">I", len(path)) + path + struct.pack(">I", len(stream)) + stream + md5
    return bytes(out + TAG + launch)


class WineTestCase(unittest.TestCase):
    """Each test gets its own folder and its own prefix."""

    def setUp(self):
        self.work = Path(tempfile.mkdtemp(prefix="corvanta-e2e-"))
        self.prefix = Prefix(self.work)
        self.addCleanup(shutil.rmtree, self.work, True)
        self.addCleanup(self.prefix.close)

    def app_tree(self, files, name="app"):
        """An application folder from {relative path: bytes}; the recorder
        is its corvanta.exe unless the files say otherwise."""
        return write_tree(self.work / name, files)

    def recorded_starts(self, out_file):
        if not Path(out_file).exists():
            return []
        return [json.loads(line) for line in Path(out_file).read_text().splitlines() if line.strip()]
