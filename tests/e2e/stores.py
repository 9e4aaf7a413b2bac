"""Real stores for the remote cache's tests: Debian's nginx (WebDAV PUT)
and redis-server, each started on 127.0.0.1 on a free port in a folder of
its own and stopped by the test, redis-server in plain text or over TLS
with certificates openssl makes (Certificates); and FaultProxy, a TCP proxy
of the tests' own that passes traffic to a store or misbehaves in one
chosen way."""
import os
import shutil
import socket
import ssl
import subprocess
import tempfile
import threading
import time
from pathlib import Path

NGINX = shutil.which("nginx") or "/usr/sbin/nginx"
REDIS = shutil.which("redis-server") or "/usr/bin/redis-server"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for_port(port, process, what):
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline:
        if process.poll() is not None:
            raise RuntimeError(f"{what} ended at its start: {process.stderr.read().decode(errors='replace')}")
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return
        except OSError:
            time.sleep(0.05)
    raise RuntimeError(f"{what} did not listen on port {port}")


class Server:
    """A server process with a folder of its own; a context manager."""

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.process.stderr.close()
        shutil.rmtree(self.folder, ignore_errors=True)


class Nginx(Server):
    """nginx serving DIR/root with PUT (the dav module). Its workers run as
    root, as the test does (as nobody they could not write the root)."""

    def __init__(self, extra_location="", tls=None):
        self.folder = Path(tempfile.mkdtemp(prefix="corvanta-nginx-"))
        self.tls = tls
        listen = f"listen 127.0.0.1:{{port}};"
        if tls:
            cert, key = tls.server()
            listen = f"listen 127.0.0.1:{{port}} ssl; ssl_certificate {cert}; ssl_certificate_key {key};"
        self.root = self.folder / "root"
        self.root.mkdir()
        self.port = free_port()
        user = "user root;" if os.geteuid() == 0 else ""
        temp = "".join(f"{kind}_temp_path {self.folder}/{kind}_temp;\n"
                       for kind in ("client_body", "proxy", "fastcgi", "uwsgi", "scgi"))
        (self.folder / "nginx.conf").write_text(f"""
{user}
daemon off;
worker_processes 2;
pid {self.folder}/nginx.pid;
error_log {self.folder}/error.log;
events {{ worker_connections 256; }}
http {{
  access_log {self.folder}/access.log;
  {temp}
  server {{
    {listen.format(port=self.port)}
    location / {{
      root {self.root};
      dav_methods PUT;
      create_full_put_path on;
      client_max_body_size 2g;
      dav_access user:rw group:r all:r;
      {extra_location}
    }}
  }}
}}
""")
        self.process = subprocess.Popen([NGINX, "-p", str(self.folder), "-c", str(self.folder / "nginx.conf")],
                                        stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                        stderr=subprocess.PIPE)
        wait_for_port(self.port, self.process, "nginx")

    def url(self, path="/cache"):
        return f"{'https' if self.tls else 'http'}://127.0.0.1:{self.port}{path}"

    def entries(self, path="cache"):
        folder = self.root / path
        return sorted(folder.iterdir()) if folder.is_dir() else []

    def requests(self):
        """The access log's request lines, e.g. 'PUT /cache/x.stream'."""
        log = self.folder / "access.log"
        lines = log.read_text().splitlines() if log.exists() else []
        return [line.split('"')[1].rsplit(" ", 1)[0] for line in lines if '"' in line]


class Certificates:
    """In `folder`, made by openssl: a CA (ca.crt), a server certificate it
    issued for localhost and 127.0.0.1 (server.crt, server.key), one it
    issued for another host only (elsewhere.crt, elsewhere.key), and a
    second CA that issued neither (other-ca.crt)."""

    def __init__(self, folder):
        self.folder = Path(folder)
        self.folder.mkdir(parents=True, exist_ok=True)
        for ca in ("ca", "other-ca"):
            self._openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", f"/CN=test {ca}",
                          "-keyout", f"{ca}.key", "-out", f"{ca}.crt")
        for name, names in (("server", "DNS:localhost,IP:127.0.0.1"), ("elsewhere", "DNS:elsewhere.example")):
            self._openssl("req", "-newkey", "rsa:2048", "-nodes", "-subj", f"/CN={name}",
                          "-keyout", f"{name}.key", "-out", f"{name}.csr")
            (self.folder / f"{name}.ext").write_text(f"subjectAltName={names}\n")
            self._openssl("x509", "-req", "-in", f"{name}.csr", "-CA", "ca.crt", "-CAkey", "ca.key",
                          "-CAcreateserial", "-days", "2", "-extfile", f"{name}.ext", "-out", f"{name}.crt")
        self.ca = self.folder / "ca.crt"
        self.other_ca = self.folder / "other-ca.crt"

    def server(self, name="server"):
        """The (certificate, key) files of a server certificate."""
        return self.folder / f"{name}.crt", self.folder / f"{name}.key"

    def _openssl(self, *words):
        subprocess.run(["openssl", *words], cwd=self.folder, check=True, capture_output=True, timeout=120)


class Redis(Server):
    """redis-server; over TLS when given `tls` (Certificates) and the
    server certificate's name; asking for `password` when given one (which
    command() then gives)."""

    def __init__(self, *options, tls=None, certificate="server", password=None):
        self.folder = Path(tempfile.mkdtemp(prefix="corvanta-redis-"))
        self.port = free_port()
        self.tls, self.password = tls, password
        if password:
            options = ("--requirepass", password, *options)
        listen = ["--port", str(self.port)]
        if tls:
            cert, key = tls.server(certificate)
            listen = ["--port", "0", "--tls-port", str(self.port), "--tls-cert-file", str(cert),
                      "--tls-key-file", str(key), "--tls-ca-cert-file", str(tls.ca), "--tls-auth-clients", "no"]
        self.process = subprocess.Popen(
            [REDIS, *listen, "--bind", "127.0.0.1", "--save", "", "--appendonly", "no",
             "--dir", str(self.folder), *options],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        wait_for_port(self.port, self.process, "redis-server")

    def url(self, credentials="", host="127.0.0.1"):
        return f"{'rediss' if self.tls else 'redis'}://{credentials}{host}:{self.port}/0"

    def _connect(self):
        plain = socket.create_connection(("127.0.0.1", self.port), timeout=10)
        s = ssl.create_default_context(cafile=str(self.tls.ca)).wrap_socket(plain, server_hostname="localhost") \
            if self.tls else plain
        if self.password:
            s.sendall(b"AUTH %s\r\n" % self.password.encode())
            assert s.recv(5) == b"+OK\r\n"
        return s

    def command(self, *words):
        """One command through the protocol; the reply's bytes as they come."""
        with self._connect() as s:
            request = b"*%d\r\n" % len(words)
            for word in words:
                word = word if isinstance(word, bytes) else word.encode()
                request += b"$%d\r\n%s\r\n" % (len(word), word)
            s.sendall(request)
            reply = b""
            while not reply.endswith(b"\r\n") or (reply.startswith(b"$") and not self._bulk_done(reply)) \
                    or (reply.startswith(b"*") and not self._array_done(reply)):
                chunk = s.recv(1 << 20)
                if not chunk:
                    break
                reply += chunk
            return reply

    @staticmethod
    def _bulk_done(reply):
        head, _, rest = reply.partition(b"\r\n")
        length = int(head[1:])
        return length < 0 or len(rest) >= length + 2

    @staticmethod
    def _array_done(reply):
        head, _, rest = reply.partition(b"\r\n")
        count = int(head[1:])
        items = 0
        while rest and items < count:
            line, _, rest = rest.partition(b"\r\n")
            if line.startswith(b"$"):
                rest = rest[int(line[1:]) + 2:]
            items += 1
        return items >= count

    def keys(self):
        reply = self.command("KEYS", "corvanta:*")
        lines = reply.split(b"\r\n")
        return sorted(line.decode() for line in lines[2::2] if line)

    def get(self, key):
        reply = self.command("GET", key)
        head, _, rest = reply.partition(b"\r\n")
        return None if head == b"$-1" else rest[:int(head[1:])]

    def set(self, key, value):
        return self.command("SET", key, value)


class FaultProxy:
    """Listens on a free port of 127.0.0.1 and forwards each connection to
    `target` (a port), or misbehaves as `fault` says:
      None        forwards faithfully
      "down"      nothing listens (the port is closed again at once)
      "slow"      accepts and reads, never answers
      "garbage"   answers each request with bytes that are no answer
      "close"     forwards the request, passes the first part of the
                  answer and closes mid-transfer
      "http 500" / "http 507"  answers every HTTP request with that status
    Counts the connections it accepted."""

    def __init__(self, target, fault=None):
        self.target, self.fault = target, fault
        self.connections = 0
        self.listener = socket.socket()
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        self.stopped = threading.Event()
        self.sockets = []
        if fault == "down":
            self.listener.close()
            return
        self.listener.listen(64)
        self.thread = threading.Thread(target=self._accept, daemon=True)
        self.thread.start()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()

    def stop(self):
        self.stopped.set()
        if self.fault != "down":
            self.listener.close()
            self.thread.join(timeout=10)
        for s in self.sockets:
            try:
                s.close()
            except OSError:
                pass

    def _accept(self):
        self.listener.settimeout(0.2)
        while not self.stopped.is_set():
            try:
                client, _ = self.listener.accept()
            except (socket.timeout, OSError):
                continue
            self.connections += 1
            self.sockets.append(client)
            threading.Thread(target=self._serve, args=(client,), daemon=True).start()

    def _serve(self, client):
        try:
            if self.fault == "slow":
                client.settimeout(0.5)
                while not self.stopped.is_set():
                    try:
                        if not client.recv(1 << 16):
                            return
                    except socket.timeout:
                        continue
                return
            if self.fault == "garbage" or (self.fault or "").startswith("http "):
                client.settimeout(5)
                while not self.stopped.is_set():
                    request = self._read_request(client)
                    if request is None:
                        return
                    if self.fault == "garbage":
                        client.sendall(b"\x00\xffNOT AN ANSWER\x17\x01" * 64)
                        client.close()
                        return
                    status = self.fault.split()[1]
                    client.sendall(f"HTTP/1.1 {status} Fault\r\nContent-Length: 0\r\n\r\n".encode())
            server = socket.create_connection(("127.0.0.1", self.target))
            self.sockets.append(server)
            if self.fault == "close":
                threading.Thread(target=self._pipe, args=(client, server, None), daemon=True).start()
                self._pipe(server, client, 300)
                client.close()
                server.close()
                return
            threading.Thread(target=self._pipe, args=(client, server, None), daemon=True).start()
            self._pipe(server, client, None)
        except OSError:
            pass

    @staticmethod
    def _read_request(client):
        """Reads one HTTP request (head and body); None at the end."""
        data = b""
        while b"\r\n\r\n" not in data:
            chunk = client.recv(1 << 16)
            if not chunk:
                return None
            data += chunk
        head, _, body = data.partition(b"\r\n\r\n")
        length = 0
        for line in head.split(b"\r\n")[1:]:
            name, _, value = line.partition(b":")
            if name.strip().lower() == b"content-length":
                length = int(value)
            if name.strip().lower() == b"expect":
                client.sendall(b"HTTP/1.1 100 Continue\r\n\r\n")
        while len(body) < length:
            chunk = client.recv(1 << 16)
            if not chunk:
                return None
            body += chunk
        return head

    @staticmethod
    def _pipe(source, sink, limit):
        """Copies source to sink; with a limit, closes both after that many bytes."""
        passed = 0
        try:
            while True:
                chunk = source.recv(1 << 16)
                if not chunk:
                    break
                if limit is not None and passed + len(chunk) >= limit:
                    sink.sendall(chunk[:limit - passed])
                    break
                sink.sendall(chunk)
                passed += len(chunk)
        except OSError:
            pass
        finally:
            for s in (source, sink):
                try:
                    s.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass
