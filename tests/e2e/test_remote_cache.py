"""The packer's remote cache against real stores: nginx (WebDAV PUT) and
redis-server, started here on 127.0.0.1 on free ports (tests/e2e/stores.py),
and a fault-injecting proxy of the tests' own between packer and store.
Each packer has a local cache folder and a TMPDIR of its own."""
import json
import os
import pty
import re
import select
import shutil
import subprocess
import tempfile
import unittest
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

from tests.e2e import harness
from tests.e2e.stores import Certificates, FaultProxy, Nginx, Redis

KEY = b"team key of the release builds, 32+ bytes\n"
OTHER_KEY = b"another team's key, as long as the first\n"
SUMMARY = re.compile(rb"\((\d+) streams from the cache, (\d+) of them from the remote cache\)")
# Time limits short enough for the fault table, long enough under load.
LIMITS = ("--remote-cache-timeout", "3", "--remote-cache-connect-timeout", "2")


def app_files():
    """A launch program, files that compress well and badly, a file of
    several parts (--part-size 1M below, the smallest part), an empty file."""
    rng = __import__("random").Random(35)
    files = {"corvanta.exe": harness.TRIVIAL.read_bytes(), "empty.txt": b""}
    for i in range(12):
        files[f"data/text{i:02d}.txt"] = (b"line %d of a text file\n" % i) * (200 + 50 * i)
        files[f"data/noise{i:02d}.bin"] = bytes(rng.getrandbits(8) for _ in range(4000 + 100 * i))
    files["big/parts.bin"] = rng.randbytes(1_050_000) + b"tail" * 280_000  # three parts
    return files


class Machine:
    """A build machine: its own local cache, TMPDIR and environment."""

    def __init__(self, folder, name, **env):
        self.folder = folder / name
        (self.folder / "tmp").mkdir(parents=True)
        self.cache = self.folder / "cache"
        self.env = {k: v for k, v in os.environ.items() if not k.startswith("CORVANTA_REMOTE_CACHE")
                    and k.lower() not in ("http_proxy", "https_proxy", "all_proxy")}
        self.env.update(TMPDIR=str(self.folder / "tmp"), XDG_CACHE_HOME=str(self.folder / "xdg"), **env)
        self.outputs = 0

    def run(self, *words, terminal=False):
        """The packer's status and standard error; on a terminal when asked
        (the summary line is printed only there)."""
        command = [str(harness.PACK), *map(str, words)]
        if not terminal:
            done = subprocess.run(command, env=self.env, capture_output=True, stdin=subprocess.DEVNULL, timeout=300)
            return done.returncode, done.stderr
        leader, follower = pty.openpty()
        process = subprocess.Popen(command, env=self.env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                   stderr=follower)
        os.close(follower)
        err = b""
        while True:
            ready, _, _ = select.select([leader], [], [], 300)
            if not ready:
                process.kill()
                break
            try:
                chunk = os.read(leader, 1 << 16)
            except OSError:
                break
            if not chunk:
                break
            err += chunk
        os.close(leader)
        return process.wait(timeout=60), err

    def pack(self, app, store_url, *options, terminal=False, key=KEY):
        """Packs `app` with the store; the archive's bytes, the status and
        standard error."""
        self.outputs += 1
        out = self.folder / f"out{self.outputs}.cva"
        key_file = self.folder / "key"
        key_file.write_bytes(key)
        status, err = self.run("pack", app, "-o", out, "--cache", self.cache, "--remote-cache", store_url,
                               "--remote-cache-key-file", key_file, "--part-size", "1M", *LIMITS, *options,
                               terminal=terminal)
        return (out.read_bytes() if out.exists() else None), status, err

    def local_entries(self):
        return sorted(p.name for p in self.cache.glob("*.stream")) if self.cache.exists() else []


def summary_of(err):
    found = SUMMARY.search(err)
    assert found, err
    return int(found[1]), int(found[2])


def warnings_of(err):
    return [line for line in err.decode(errors="replace").replace("\r", "\n").splitlines()
            if "warning:" in line]


class RemoteCacheTestBase(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.shared = Path(tempfile.mkdtemp(prefix="corvanta-remote-"))
        cls.files = app_files()
        cls.app = cls.shared / "app"
        harness.write_tree(cls.app, cls.files)
        plain = Machine(cls.shared, "plain")
        status, err = plain.run("pack", cls.app, "-o", cls.shared / "plain.cva", "--no-cache", "--part-size", "1M")
        assert status == 0, err
        cls.plain = (cls.shared / "plain.cva").read_bytes()

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.shared, ignore_errors=True)

    def setUp(self):
        self.folder = Path(tempfile.mkdtemp(prefix="m-", dir=self.shared))
        self.machines = 0

    def tearDown(self):
        shutil.rmtree(self.folder, ignore_errors=True)

    def machine(self, **env):
        self.machines += 1
        return Machine(self.folder, f"machine{self.machines}", **env)

    def nginx(self, **options):
        server = Nginx(**options)
        self.addCleanup(server.stop)
        return server

    def redis(self, *options):
        server = Redis(*options)
        self.addCleanup(server.stop)
        return server

    def warm(self, url):
        """A store holding every file's entry, from a first machine."""
        archive, status, err = self.machine().pack(self.app, url)
        self.assertEqual((status, [w for w in warnings_of(err) if "without TLS" not in w]), (0, []))
        self.assertEqual(archive, self.plain)


class TwoMachinesTest(RemoteCacheTestBase):
    def test_a_second_machine_compresses_nothing_and_writes_the_same_bytes(self):
        files = len(self.files)
        for kind in ("nginx", "redis"):
            with self.subTest(kind):
                server = self.nginx() if kind == "nginx" else self.redis()
                first, second = self.machine(), self.machine()
                archive, status, err = first.pack(self.app, server.url(), terminal=True)
                self.assertEqual((status, warnings_of(err)), (0, []))
                self.assertEqual(archive, self.plain)
                self.assertEqual(summary_of(err), (0, 0))
                stored = server.entries() if kind == "nginx" else server.keys()
                self.assertEqual(len(stored), files)
                if kind == "nginx":
                    requests_before = len(server.requests())

                archive, status, err = second.pack(self.app, server.url(), terminal=True)
                self.assertEqual((status, warnings_of(err)), (0, []))
                self.assertEqual(archive, self.plain)
                # Every stream from the store: not one file compressed ...
                self.assertEqual(summary_of(err), (files, files))
                # ... and the local cache now holds them all.
                self.assertEqual(second.local_entries(), first.local_entries())
                if kind == "nginx":
                    # A miss would have been followed by HEAD and PUT.
                    asked = server.requests()[requests_before:]
                    self.assertEqual(len(asked), files)
                    self.assertTrue(all(r.startswith("GET /cache/") for r in asked), asked)

                # A third pack on the second machine needs the store no more.
                archive, status, err = second.pack(self.app, server.url(), terminal=True)
                self.assertEqual(summary_of(err), (files, 0))
                self.assertEqual(archive, self.plain)

    def test_the_build_record_counts_the_stores_hits(self):
        server = self.nginx()
        self.warm(server.url())
        machine = self.machine()
        (machine.folder / "key").write_bytes(KEY)
        out = machine.folder / "out.cva"
        done = subprocess.run([str(harness.PACK), "pack", str(self.app), "-o", str(out), "--cache", str(machine.cache),
                               "--remote-cache", server.url(), "--remote-cache-key-file", str(machine.folder / "key"),
                               "--part-size", "1M", *LIMITS, "--json"],
                              env=machine.env, capture_output=True, stdin=subprocess.DEVNULL, timeout=300)
        self.assertEqual(done.returncode, 0, done.stderr)
        record = json.loads(done.stdout)
        files = len(self.files)
        self.assertEqual((record["cache_hits"], record["cache_misses"], record["remote_cache_hits"]), (files, 0, files))
        self.assertEqual(summary_of(done.stderr), (files, files))
        self.assertEqual(out.read_bytes(), self.plain)

    def test_launchers_of_two_machines_are_the_same_bytes(self):
        server = self.nginx()
        outputs = []
        for name in ("first", "second"):
            machine = self.machine()
            key_file = machine.folder / "key"
            key_file.write_bytes(KEY)
            out = machine.folder / "App.exe"
            status, err = machine.run("launcher", self.app, "-o", out, "--stub", harness.STUB, "--cache",
                                      machine.cache, "--part-size", "1M", "--remote-cache", server.url(),
                                      "--remote-cache-key-file", key_file, *LIMITS)
            self.assertEqual((status, warnings_of(err)), (0, []), err)
            outputs.append(out.read_bytes())
            if name == "first":
                log_length = len(server.requests())
        self.assertEqual(outputs[0], outputs[1])
        asked = server.requests()[log_length:]
        self.assertEqual(len(asked), len(self.files))
        self.assertTrue(all(r.startswith("GET ") for r in asked), asked)

    def test_the_environment_names_the_store_and_the_key(self):
        server = self.redis()
        self.warm(server.url())
        machine = self.machine(CORVANTA_REMOTE_CACHE=server.url(), CORVANTA_REMOTE_CACHE_KEY=KEY.decode().strip())
        status, err = machine.run("pack", self.app, "-o", machine.folder / "a.cva", "--cache", machine.cache,
                                  "--part-size", "1M", terminal=True)
        self.assertEqual(status, 0, err)
        self.assertEqual(summary_of(err), (len(self.files), len(self.files)))
        self.assertEqual((machine.folder / "a.cva").read_bytes(), self.plain)
        # --no-remote-cache wins over the environment.
        status, err = machine.run("pack", self.app, "-o", machine.folder / "b.cva", "--no-cache",
                                  "--no-remote-cache", "--part-size", "1M", terminal=True)
        self.assertEqual(status, 0, err)
        # With neither tier, the summary line names no cache at all.
        self.assertIn(b" bytes packed into ", err)
        self.assertNotIn(b"from the cache", err)
        self.assertEqual((machine.folder / "b.cva").read_bytes(), self.plain)

    def test_concurrent_packs_against_one_store(self):
        for kind in ("nginx", "redis"):
            with self.subTest(kind):
                server = self.nginx() if kind == "nginx" else self.redis()
                machines = [self.machine() for _ in range(4)]
                with ThreadPoolExecutor(len(machines)) as pool:
                    results = list(pool.map(lambda m: m.pack(self.app, server.url()), machines))
                for archive, status, err in results:
                    self.assertEqual((status, warnings_of(err)), (0, []))
                    self.assertEqual(archive, self.plain)
                # What they stored together is whole: a fresh machine takes all of it.
                archive, status, err = self.machine().pack(self.app, server.url(), terminal=True)
                self.assertEqual(summary_of(err), (len(self.files), len(self.files)))
                self.assertEqual(archive, self.plain)

    def test_the_read_only_mode_reads_and_never_writes(self):
        for how in ("option", "environment"):
            with self.subTest(how):
                server = self.nginx()
                env = {"CORVANTA_REMOTE_CACHE_READ_ONLY": "1"} if how == "environment" else {}
                options = ("--remote-cache-read-only",) if how == "option" else ()
                archive, status, err = self.machine(**env).pack(self.app, server.url(), *options)
                self.assertEqual((status, warnings_of(err), archive), (0, [], self.plain))
                self.assertEqual(server.entries(), [])
                self.assertFalse([r for r in server.requests() if not r.startswith("GET ")])
                self.warm(server.url())
                archive, status, err = self.machine(**env).pack(self.app, server.url(), *options, terminal=True)
                self.assertEqual(summary_of(err), (len(self.files), len(self.files)))
                self.assertEqual(archive, self.plain)


class TamperedEntriesTest(RemoteCacheTestBase):
    """Entries someone else put in the store: each is a miss, the archive is
    the one packed without any cache, and the entry is then replaced by a
    good one."""

    def test_planted_and_damaged_entries_are_misses(self):
        def truncate(path, _):
            path.write_bytes(path.read_bytes()[:-7])

        def strip_to_header(path, _):
            path.write_bytes(path.read_bytes()[:20])

        def flip_stream_byte(path, _):
            data = bytearray(path.read_bytes())
            data[-1] ^= 1
            path.write_bytes(bytes(data))

        def other_files_entry(path, originals):
            others = [data for p, data in originals.items() if p != path]
            path.write_bytes(others[0])

        def garbage(path, _):
            path.write_bytes(b"<html>not an entry</html>")

        cases = [("truncated", truncate), ("only a header", strip_to_header),
                 ("a stream byte changed", flip_stream_byte), ("another file's entry", other_files_entry),
                 ("garbage", garbage)]
        files = len(self.files)
        for name, damage in cases:
            with self.subTest(name):
                server = self.nginx()
                self.warm(server.url())
                originals = {path: path.read_bytes() for path in server.entries()}
                for path in originals:
                    damage(path, originals)
                archive, status, err = self.machine().pack(self.app, server.url(), terminal=True)
                self.assertEqual((status, warnings_of(err)), (0, []))
                self.assertEqual(archive, self.plain)
                self.assertEqual(summary_of(err), (0, 0))
                # Replaced by good entries: the next machine takes them.
                archive, status, err = self.machine().pack(self.app, server.url(), terminal=True)
                self.assertEqual(summary_of(err), (files, files))
                self.assertEqual(archive, self.plain)

    def test_entries_tagged_under_another_key_are_misses(self):
        for kind in ("nginx", "redis"):
            with self.subTest(kind):
                server = self.nginx() if kind == "nginx" else self.redis()
                archive, status, _ = self.machine().pack(self.app, server.url(), key=OTHER_KEY)
                self.assertEqual((status, archive), (0, self.plain))
                archive, status, err = self.machine().pack(self.app, server.url(), terminal=True)
                self.assertEqual((status, warnings_of(err)), (0, []))
                self.assertEqual(summary_of(err), (0, 0))
                self.assertEqual(archive, self.plain)

    def test_a_planted_stream_that_decodes_to_the_file_but_differs_is_not_taken(self):
        # A stream of another quality decodes to the same content: only the
        # tag keeps it out, so the archive stays the same bytes.
        server = self.redis()
        machine = self.machine()
        key_file = machine.folder / "key"
        key_file.write_bytes(KEY)
        self.warm(server.url())
        keys = server.keys()
        for key in keys:
            entry = server.get(key)
            server.set(key, entry[:-3] + bytes(b ^ 0x55 for b in entry[-3:]))
        archive, status, err = machine.pack(self.app, server.url(), terminal=True)
        self.assertEqual((status, archive, summary_of(err)), (0, self.plain, (0, 0)))

    def test_neither_key_nor_credentials_reach_the_local_cache_or_a_message(self):
        server = self.nginx()
        url = server.url().replace("http://", "http://builder:s3cr3t-pass@")
        machine = self.machine()
        archive, status, err = machine.pack(self.app, url, terminal=True)
        self.assertEqual((status, archive), (0, self.plain))
        self.assertEqual(len(warnings_of(err)), 1)  # credentials without TLS
        self.assertIn(b"without TLS", err)
        self.assertNotIn(b"s3cr3t", err)
        secret_bytes = [KEY.strip(), b"s3cr3t-pass"]
        for path in machine.cache.rglob("*"):
            if path.is_file():
                data = path.read_bytes()
                for secret in secret_bytes:
                    self.assertNotIn(secret, data, path)
        for path in server.entries():
            self.assertNotIn(KEY.strip(), path.read_bytes())


class StoreFaultTest(RemoteCacheTestBase):
    """Each fault of a store: one warning naming the store (without its
    credentials) and the fault; the archive is the same bytes; after a time
    limit the store is not asked again."""

    def test_each_fault_is_one_warning_and_the_same_archive(self):
        # (fault, store warmed first, what the warning says)
        cases = [
            ("down", True, "connect"),
            ("slow", True, "time limit"),
            ("garbage", True, "reading"),
            ("close", True, "reading"),
            ("http 500", True, "answered 500"),
            ("http 500", False, "answered 500"),
            ("slow", False, "time limit"),
        ]
        for fault, warm, says in cases:
            with self.subTest(fault=fault, warm=warm):
                server = self.nginx()
                if warm:
                    self.warm(server.url())
                with FaultProxy(server.port, fault) as proxy:
                    url = f"http://builder:pw-never-shown@127.0.0.1:{proxy.port}/cache"
                    archive, status, err = self.machine().pack(self.app, url, "--jobs", "2")
                self.assertEqual(status, 0, err)
                self.assertEqual(archive, self.plain)
                warnings = warnings_of(err)
                self.assertEqual(len(warnings), 2, warnings)  # credentials without TLS, then the fault
                self.assertIn(f"remote cache http://127.0.0.1:{proxy.port}/cache: ", warnings[1])
                self.assertIn(says, warnings[1])
                self.assertIn("packing goes on without it", warnings[1])
                self.assertNotIn(b"pw-never-shown", err)
                self.assertNotIn(b"builder", err)
                if fault == "slow":
                    # One round of time limits (one request per thread), then no more.
                    self.assertLessEqual(proxy.connections, 2)

    def test_each_fault_of_a_redis_is_one_warning(self):
        # The proxy's faults that need no HTTP: no answer, an answer cut
        # short, and garbage (read as no answer: it waits for an HTTP head).
        for fault, says in [("slow", "time limit"), ("close", "GET"), ("garbage", "time limit")]:
            with self.subTest(fault):
                server = self.redis("--requirepass", "pw-never-shown")
                self.warm(server.url(":pw-never-shown@"))
                with FaultProxy(server.port, fault) as proxy:
                    archive, status, err = self.machine().pack(
                        self.app, f"redis://:pw-never-shown@127.0.0.1:{proxy.port}/0", "--jobs", "2")
                self.assertEqual((status, archive), (0, self.plain))
                warnings = warnings_of(err)
                self.assertEqual(len(warnings), 2, warnings)
                self.assertIn(f"remote cache redis://127.0.0.1:{proxy.port}/0: ", warnings[1])
                self.assertIn(says, warnings[1])
                self.assertNotIn(b"pw-never-shown", err)
                if fault == "slow":
                    self.assertLessEqual(proxy.connections, 2)

    def test_a_full_store_is_one_warning(self):
        # nginx standing in for a full disk: 507 to every PUT.
        server = self.nginx(extra_location="if ($request_method = PUT) { return 507; }")
        archive, status, err = self.machine().pack(self.app, server.url())
        self.assertEqual((status, archive), (0, self.plain))
        warnings = warnings_of(err)
        self.assertEqual(len(warnings), 1, warnings)
        self.assertIn("writing", warnings[0])
        self.assertIn("answered 507", warnings[0])

    def test_a_redis_that_refuses_writes_is_one_warning(self):
        server = self.redis("--maxmemory", "1mb", "--maxmemory-policy", "noeviction")
        server.set("corvanta:filler", b"x" * 2_000_000)
        archive, status, err = self.machine().pack(self.app, server.url())
        self.assertEqual((status, archive), (0, self.plain))
        warnings = warnings_of(err)
        self.assertEqual(len(warnings), 1, warnings)
        self.assertIn("OOM", warnings[0])

    def test_a_redis_that_evicts_is_no_fault(self):
        # The documented bound: allkeys-lru drops old entries to make room,
        # and a dropped entry is a miss, not a fault.
        server = self.redis("--maxmemory", "4mb", "--maxmemory-policy", "allkeys-lru")
        for i in range(8):
            server.set(f"corvanta:filler{i}", b"x" * 400_000)
        for _ in range(2):
            archive, status, err = self.machine().pack(self.app, server.url())
            self.assertEqual((status, warnings_of(err), archive), (0, [], self.plain))
        self.assertLess(len([k for k in server.keys() if "filler" in k]), 8)

    def test_a_redis_that_is_down_or_asks_for_a_password(self):
        server = self.redis("--requirepass", "right-password")
        for url, says in [(f"redis://127.0.0.1:{FaultProxy(0, 'down').port}/0", "connecting"),
                          (server.url(), "NOAUTH"),
                          (server.url(":wrong-password@"), "AUTH")]:
            with self.subTest(says):
                archive, status, err = self.machine().pack(self.app, url)
                self.assertEqual((status, archive), (0, self.plain))
                warnings = [w for w in warnings_of(err) if "without TLS" not in w]
                self.assertEqual(len(warnings), 1, warnings)
                self.assertIn(says, warnings[0])
                self.assertNotIn(b"wrong-password", err)
        archive, status, err = self.machine().pack(self.app, server.url(":right-password@"))
        self.assertEqual((status, archive), (0, self.plain))
        self.assertEqual(len(server.keys()), 0)  # KEYS without AUTH answers an error, not keys


class TlsStoreTest(RemoteCacheTestBase):
    """rediss:// (and https://) against servers over TLS with certificates
    made here: the server's certificate must come from a trusted CA and name
    the host; any fault of TLS is one warning and the same archive."""

    PASSWORD = "pw-never-shown"

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.certificates = Certificates(cls.shared / "certificates")
        cls.no_certificates = cls.shared / "certificates" / "none.pem"
        cls.no_certificates.write_text("no certificate here\n")

    def tls_redis(self, **options):
        server = Redis(tls=self.certificates, password=self.PASSWORD, **options)
        self.addCleanup(server.stop)
        return server

    def test_a_miss_then_a_hit_over_tls(self):
        ca = ("--remote-cache-ca-file", self.certificates.ca)
        for host in ("127.0.0.1", "localhost"):  # an IP address, then a DNS name, in the certificate
            with self.subTest(host):
                server = self.tls_redis()
                url = server.url(f":{self.PASSWORD}@", host)
                archive, status, err = self.machine().pack(self.app, url, *ca, terminal=True)
                self.assertEqual((status, warnings_of(err), archive), (0, [], self.plain))
                self.assertEqual(summary_of(err), (0, 0))
                self.assertEqual(len(server.keys()), len(self.files))
                archive, status, err = self.machine().pack(self.app, url, *ca, terminal=True)
                self.assertEqual((status, warnings_of(err), archive), (0, [], self.plain))
                self.assertEqual(summary_of(err), (len(self.files), len(self.files)))
                self.assertNotIn(self.PASSWORD.encode(), err)

    def test_the_ca_file_from_the_environment_and_for_https(self):
        redis = self.tls_redis()
        nginx = self.nginx(tls=self.certificates)
        for url in (redis.url(f":{self.PASSWORD}@"), nginx.url()):
            with self.subTest(url):
                for _ in range(2):
                    machine = self.machine(CORVANTA_REMOTE_CACHE_CA_FILE=str(self.certificates.ca))
                    archive, status, err = machine.pack(self.app, url)
                    self.assertEqual((status, warnings_of(err), archive), (0, [], self.plain))
        self.assertEqual(len(nginx.entries()), len(self.files))

    def test_each_fault_of_tls_is_one_warning_and_the_same_archive(self):
        good = self.tls_redis()
        good_url = good.url(f":{self.PASSWORD}@")
        self.warm_tls(good_url)
        elsewhere = self.tls_redis(certificate="elsewhere")
        plain = self.redis("--requirepass", self.PASSWORD)
        nginx = self.nginx(tls=self.certificates)
        ca, other_ca = self.certificates.ca, self.certificates.other_ca
        # (what, URL or a fault of the proxy before the good server, CA file, what the warning says)
        cases = [
            ("another CA", good_url, other_ca, "certificate is refused"),
            ("the system's CAs", good_url, None, "certificate is refused"),
            ("another host's certificate", elsewhere.url(f":{self.PASSWORD}@"), ca, "mismatch"),
            # redis-server waits for the end of what it takes for a command.
            ("a plain-text server behind rediss", f"rediss://:{self.PASSWORD}@127.0.0.1:{plain.port}/0", ca,
             "TLS handshake: no answer within the time limit"),
            ("a TLS server behind redis", f"redis://:{self.PASSWORD}@127.0.0.1:{good.port}/0", ca, "AUTH"),
            ("closed mid-handshake", "close", ca, "TLS handshake"),
            ("no answer to the handshake", "slow", ca, "TLS handshake: no answer within the time limit"),
            ("a wrong password", f"rediss://:wrong-{self.PASSWORD}@127.0.0.1:{good.port}/0", ca, "WRONGPASS"),
            ("a CA file without certificates", good_url, self.no_certificates, "no certificates"),
            ("https with another CA", nginx.url(), other_ca, "certificate"),
        ]
        for what, target, ca_file, says in cases:
            with self.subTest(what):
                proxy = FaultProxy(good.port, target) if "://" not in target else None
                url = f"rediss://:{self.PASSWORD}@127.0.0.1:{proxy.port}/0" if proxy else target
                options = ("--remote-cache-ca-file", ca_file) if ca_file else ()
                try:
                    archive, status, err = self.machine().pack(self.app, url, "--jobs", "2", *options)
                finally:
                    if proxy:
                        proxy.stop()
                self.assertEqual((status, archive), (0, self.plain), err)
                warnings = [w for w in warnings_of(err) if "without TLS" not in w]
                self.assertEqual(len(warnings), 1, warnings)
                shown = url.replace(f":{self.PASSWORD}@", "").replace(f":wrong-{self.PASSWORD}@", "")
                self.assertIn(f"remote cache {shown}: ", warnings[0])
                self.assertIn(says, warnings[0])
                self.assertIn("packing goes on without it", warnings[0])
                self.assertNotIn(self.PASSWORD.encode(), err)
                if proxy and target == "slow":
                    self.assertLessEqual(proxy.connections, 2)

    def warm_tls(self, url):
        archive, status, err = self.machine().pack(self.app, url, "--remote-cache-ca-file", self.certificates.ca)
        self.assertEqual((status, warnings_of(err), archive), (0, [], self.plain))


class RemoteCacheOptionsTest(RemoteCacheTestBase):
    def test_an_archive_embedded_as_it_is_needs_no_store(self):
        # The environment of a CI job names a store; embedding packs nothing.
        machine = self.machine(CORVANTA_REMOTE_CACHE="http://127.0.0.1:9/")
        out = machine.folder / "App.exe"
        status, err = machine.run("launcher", "--archive", self.shared / "plain.cva", "-o", out,
                                  "--stub", harness.STUB, "--install-folder", "remote-test")
        # Only the summary line: no warning of a store that was never asked.
        self.assertEqual((status, err), (0, f"corvanta-pack: {out}: launcher of {out.stat().st_size} bytes\n".encode()))

    def test_refusals(self):
        machine = self.machine()
        key_file = machine.folder / "key"
        key_file.write_bytes(KEY)
        short_key = machine.folder / "short"
        short_key.write_bytes(b"fifteen bytes..\n")
        cases = [
            # (options, environment, what the message says)
            (["--remote-cache", "ftp://host/x"], {}, 'scheme "ftp"'),
            (["--remote-cache", "http://"], {}, "names no host"),
            (["--remote-cache", "http://:80/x"], {}, "names no host"),
            (["--remote-cache", "http://host:65536/x"], {}, 'port "65536"'),
            (["--remote-cache", "http://host:0/x"], {}, 'port "0"'),
            (["--remote-cache", "http://host:/x"], {}, "empty port"),
            (["--remote-cache", "http://ho st/x"], {}, "space"),
            (["--remote-cache", "http://host/a\x01b"], {}, "control"),
            (["--remote-cache", "http://[::1/x"], {}, "IPv6"),
            (["--remote-cache", "http://user:hunter2@host:99999/"], {}, 'port "99999"'),
            (["--remote-cache", "http://user:hunter2@ho st/"], {}, "space"),
            (["--remote-cache", "redis://host/db"], {}, "database number"),
            (["--remote-cache", "rediss://127.0.0.1:9/0", "--remote-cache-key-file", key_file,
              "--remote-cache-ca-file", machine.folder / "missing.pem"], {}, "--remote-cache-ca-file"),
            (["--remote-cache", "rediss://127.0.0.1:9/0", "--remote-cache-key-file", key_file,
              "--remote-cache-ca-file", machine.folder], {}, "folder"),
            (["--remote-cache", "rediss://127.0.0.1:9/0", "--remote-cache-key-file", key_file,
              "--remote-cache-ca-file", ""], {}, "--remote-cache-ca-file: needs a file"),
            (["--remote-cache", "rediss://127.0.0.1:9/0", "--remote-cache-key-file", key_file],
             {"CORVANTA_REMOTE_CACHE_CA_FILE": str(machine.folder / "missing.pem")}, "CORVANTA_REMOTE_CACHE_CA_FILE"),
            (["--remote-cache", "nonsense"], {}, "is no URL"),
            ([], {"CORVANTA_REMOTE_CACHE": "http://user:hunter2@"}, "CORVANTA_REMOTE_CACHE: the URL names no host"),
            (["--remote-cache", "http://127.0.0.1:9/"], {}, "needs the team's key"),
            (["--remote-cache", "http://127.0.0.1:9/", "--remote-cache-key-file", short_key], {}, "at least 16"),
            (["--remote-cache", "http://127.0.0.1:9/", "--remote-cache-key-file", machine.folder], {}, "folder"),
            (["--remote-cache", "http://127.0.0.1:9/"], {"CORVANTA_REMOTE_CACHE_KEY": "short"}, "at least 16"),
            (["--remote-cache", "http://127.0.0.1:9/", "--remote-cache-key-file", key_file,
              "--remote-cache-timeout", "0"], {}, "between 1 and 3600"),
            (["--remote-cache", "http://127.0.0.1:9/", "--remote-cache-key-file", key_file,
              "--remote-cache-connect-timeout", "3601"], {}, "between 1 and 3600"),
        ]
        for options, env, says in cases:
            with self.subTest(options=options, env=env):
                machine.env.update(env)
                out = machine.folder / "out.cva"
                status, err = machine.run("pack", self.app, "-o", out, "--no-cache", *options)
                for name in env:
                    del machine.env[name]
                self.assertNotEqual(status, 0)
                self.assertIn(says, err.decode(errors="replace"))
                self.assertNotIn(b"hunter2", err)
                self.assertFalse(out.exists())
                self.assertEqual(list((machine.folder / "tmp").iterdir()), [])


if __name__ == "__main__":
    unittest.main()


class BuildSystemsTest(RemoteCacheTestBase):
    """make launcher and corvanta_add_launcher hand the store on; the URL
    reaches the packer through its environment."""

    def launcher_without_cache(self, machine, name):
        """The launcher NAME.exe packed without any cache (its name is in it)."""
        (machine.folder / "plain").mkdir(exist_ok=True)
        out = machine.folder / "plain" / f"{name}.exe"
        status, err = machine.run("launcher", self.app, "-o", out, "--stub", harness.STUB, "--no-cache",
                                  "--part-size", "1M")
        self.assertEqual(status, 0, err)
        return out.read_bytes()

    def test_make_launcher(self):
        server = self.nginx()
        machine = self.machine()
        (machine.folder / "key").write_bytes(KEY)
        expected = self.launcher_without_cache(machine, "Made")
        for read_only in (False, True):
            with self.subTest(read_only=read_only):
                before = len(server.requests())
                (machine.folder / f"out-{read_only}").mkdir()
                out = machine.folder / f"out-{read_only}" / "Made.exe"
                env = dict(machine.env, XDG_CACHE_HOME=str(machine.folder / f"xdg-{read_only}"))
                url = server.url().replace("http://", "http://ci:make-secret@")
                words = ["make", "-s", "-C", str(harness.ROOT), "launcher", f"APP={self.app}", f"OUT={out}",
                         "PART_SIZE=1M", f"REMOTE_CACHE={url}", f"REMOTE_CACHE_KEY_FILE={machine.folder / 'key'}",
                         "REMOTE_CACHE_TIMEOUT=5"] + (["REMOTE_CACHE_READ_ONLY=1"] if read_only else [])
                done = subprocess.run(words, env=env, capture_output=True, timeout=600)
                self.assertEqual(done.returncode, 0, done.stderr)
                self.assertEqual(out.read_bytes(), expected)
                self.assertNotIn(b"make-secret", done.stdout + done.stderr)
                asked = server.requests()[before:]
                if read_only:
                    # The store is warm by now and only read.
                    self.assertTrue(asked and all(r.startswith("GET ") for r in asked), asked)
                else:
                    self.assertEqual(len(server.entries()), len(self.files))

    def test_a_ca_file_through_make_and_cmake(self):
        certificates = Certificates(self.folder / "certificates")
        server = self.nginx(tls=certificates)
        machine = self.machine()
        (machine.folder / "key").write_bytes(KEY)
        expected = self.launcher_without_cache(machine, "Trusting")
        out = machine.folder / "Trusting.exe"
        done = subprocess.run(["make", "-s", "-C", str(harness.ROOT), "launcher", f"APP={self.app}", f"OUT={out}",
                               "PART_SIZE=1M", f"REMOTE_CACHE={server.url()}",
                               f"REMOTE_CACHE_KEY_FILE={machine.folder / 'key'}",
                               f"REMOTE_CACHE_CA_FILE={certificates.ca}"],
                              env=machine.env, capture_output=True, timeout=600)
        self.assertEqual((done.returncode, warnings_of(done.stderr)), (0, []), done.stderr)
        self.assertEqual(out.read_bytes(), expected)
        self.assertEqual(len(server.entries()), len(self.files))
        # CMake, from a fresh local cache: every stream from the store.
        machine.env["XDG_CACHE_HOME"] = str(machine.folder / "xdg-cmake")
        before = len(server.requests())
        made, output = self.cmake_build(machine, "Trusting", f"REMOTE_CACHE {server.url()} REMOTE_CACHE_KEY_FILE "
                                        f"{machine.folder / 'key'} REMOTE_CACHE_CA_FILE {certificates.ca}")
        self.assertEqual(made, expected, output)
        asked = server.requests()[before:]
        self.assertEqual(len(asked), len(self.files))
        self.assertTrue(all(r.startswith("GET ") for r in asked), asked)

    def cmake_build(self, machine, name, arguments):
        source, build = machine.folder / f"{name}-source", machine.folder / f"{name}-build"
        source.mkdir()
        (source / "CMakeLists.txt").write_text(
            "cmake_minimum_required(VERSION 3.25)\nproject(launcher_only LANGUAGES NONE)\n"
            f"include({harness.ROOT / 'cmake' / 'CorvantaLauncher.cmake'})\n"
            f"corvanta_add_launcher({name} APP_DIR {self.app} PART_SIZE 1M {arguments})\n")
        for step in (["-S", source, "-B", build, f"-DCORVANTA_PACK_EXECUTABLE={harness.PACK}",
                      f"-DCORVANTA_STUB={harness.STUB}"], ["--build", build]):
            done = subprocess.run(["cmake", *map(str, step)], env=machine.env, capture_output=True, text=True,
                                  timeout=600)
            if done.returncode != 0:
                return None, done.stdout + done.stderr
        return (build / f"{name}.exe").read_bytes(), ""

    def test_corvanta_add_launcher(self):
        server = self.nginx()
        machine = self.machine()
        (machine.folder / "key").write_bytes(KEY)
        expected = {name: self.launcher_without_cache(machine, name) for name in ("Writer", "Reader", "FromEnv")}
        key = f"REMOTE_CACHE_KEY_FILE {machine.folder / 'key'}"
        made, output = self.cmake_build(machine, "Writer", f"REMOTE_CACHE {server.url()} {key}")
        self.assertEqual(made, expected["Writer"], output)
        self.assertEqual(len(server.entries()), len(self.files))

        before = len(server.requests())
        machine.env["XDG_CACHE_HOME"] = str(machine.folder / "xdg-reader")
        made, output = self.cmake_build(machine, "Reader", f"REMOTE_CACHE {server.url()} {key} REMOTE_CACHE_READ_ONLY")
        self.assertEqual(made, expected["Reader"], output)
        asked = server.requests()[before:]
        self.assertEqual(len(asked), len(self.files))
        self.assertTrue(all(r.startswith("GET ") for r in asked), asked)

        made, output = self.cmake_build(machine, "Leaky", f"REMOTE_CACHE http://u:leak@127.0.0.1:1/ {key}")
        self.assertIsNone(made)
        self.assertIn("REMOTE_CACHE holds credentials", output)
        # Through the build's environment instead, credentials and all.
        machine.env.update(CORVANTA_REMOTE_CACHE=server.url().replace("http://", "http://u:env-secret@"),
                           XDG_CACHE_HOME=str(machine.folder / "xdg-env"))
        before = len(server.requests())
        made, output = self.cmake_build(machine, "FromEnv", key)
        self.assertEqual(made, expected["FromEnv"], output)
        self.assertEqual(len(server.requests()) - before, len(self.files))


class WindowsToolRemoteCacheTest(harness.WineTestCase):
    """corvanta-pack.exe under Wine 8 (WinHTTP, which Wine implements)
    against the same nginx: entries either build writes, the other takes."""

    WINDOWS_PACK = harness.ROOT / "build" / "windows-tool" / "corvanta-pack.exe"

    def setUp(self):
        super().setUp()
        if not self.WINDOWS_PACK.exists():
            self.fail(f"{self.WINDOWS_PACK} is missing: run scripts/build (or make windows-tool)")
        self.files = app_files()
        harness.write_tree(self.work / "app", self.files)
        (self.work / "key").write_bytes(KEY)
        self.server = Nginx()
        self.addCleanup(self.server.stop)
        plain = Machine(self.work, "plain")
        status, err = plain.run("pack", self.work / "app", "-o", self.work / "plain.cva", "--no-cache",
                                "--part-size", "1M")
        self.assertEqual(status, 0, err)
        self.plain = (self.work / "plain.cva").read_bytes()

    def windows(self, url, out, cache="wcache", *options):
        """The Windows build packs app into `out` with its own cache folder."""
        done = self.prefix.run(self.WINDOWS_PACK, "pack", "app", "-o", out, "--cache", cache, "--part-size", "1M",
                               "--remote-cache", url, "--remote-cache-key-file", "key", *LIMITS, *options,
                               cwd=self.work, capture_output=True, timeout=300,
                               env={"http_proxy": "", "https_proxy": "", "HTTP_PROXY": ""})
        return done.returncode, done.stderr

    def test_entries_pass_between_the_linux_and_the_windows_build(self):
        files = len(self.files)
        # Windows writes into an empty store ...
        status, err = self.windows(self.server.url(), "w1.cva")
        self.assertEqual((status, warnings_of(err)), (0, []), err)
        self.assertEqual((self.work / "w1.cva").read_bytes(), self.plain)
        self.assertEqual(len(self.server.entries()), files)
        # ... which a Linux machine with an empty local cache takes whole.
        linux = Machine(self.work, "linux")
        archive, status, err = linux.pack(self.work / "app", self.server.url(), terminal=True)
        self.assertEqual((status, archive, summary_of(err)), (0, self.plain, (files, files)))
        # The Windows build with a fresh cache of its own reads them back:
        # only GETs, one per file (a miss would be followed by HEAD and PUT).
        before = len(self.server.requests())
        status, err = self.windows(self.server.url(), "w2.cva", "wcache2")
        self.assertEqual((status, warnings_of(err)), (0, []), err)
        self.assertEqual((self.work / "w2.cva").read_bytes(), self.plain)
        asked = self.server.requests()[before:]
        self.assertEqual(len(asked), files)
        self.assertTrue(all(r.startswith("GET /cache/") for r in asked), asked)

    def test_faults_and_credentials_on_the_windows_build(self):
        Machine(self.work, "warm").pack(self.work / "app", self.server.url())
        for fault, says in [("down", "cannot connect"), ("http 500", "answered 500"), ("slow", "time limit")]:
            with self.subTest(fault):
                with FaultProxy(self.server.port, fault) as proxy:
                    url = f"http://builder:pw-never-shown@127.0.0.1:{proxy.port}/cache"
                    out = f"fault-{fault.replace(' ', '-')}.cva"
                    status, err = self.windows(url, out, f"cache-{proxy.port}", "--jobs", "2")
                self.assertEqual(status, 0, err)
                self.assertEqual((self.work / out).read_bytes(), self.plain)
                warnings = warnings_of(err)
                self.assertEqual(len(warnings), 2, warnings)
                self.assertIn("without TLS", warnings[0])
                self.assertIn(f"remote cache http://127.0.0.1:{proxy.port}/cache: ", warnings[1])
                self.assertIn(says, warnings[1])
                self.assertNotIn(b"pw-never-shown", err)

    def test_redis_and_a_ca_file_are_refused_by_the_windows_build(self):
        # WinHTTP checks certificates against the Windows store only.
        (self.work / "ca.pem").write_text("a CA file\n")
        for url, options, says in [("redis://127.0.0.1:6379/0", (), b"Redis stores are left out of the Windows build"),
                                   ("rediss://127.0.0.1:6379/0", (), b"Redis stores are left out of the Windows build"),
                                   ("https://127.0.0.1:9/cache", ("--remote-cache-ca-file", "ca.pem"),
                                    b"takes no CA file")]:
            with self.subTest(url):
                status, err = self.windows(url, "r.cva", "wcache", *options)
                self.assertNotEqual(status, 0)
                self.assertIn(says, err)
                self.assertFalse((self.work / "r.cva").exists())
