"""A hostile or awkward console, on real launchers under Wine 8: how lines
reach a console opened for writing only, a message-mode pipe and character
devices."""
import hashlib
import os
import shutil
import subprocess
import tempfile
import threading
import unittest
from pathlib import Path

from tests.e2e import harness
from tests.e2e.harness import SPAWN, USER, WINE, WineTestCase

EXECUTING = rf"executing C:\users\{USER}\AppData\Local\corvanta\.\corvanta.exe"
# Deep enough that a progress line naming it is well over 512 bytes.
LONG = "/".join("component-%02d-of-a-rather-long-path" % i for i in range(15)) + "/far.txt"
NON_ASCII = "é日本/Ωж.txt"
APP = {
    "corvanta.exe": harness.TRIVIAL,
    "readme.txt": b"Read me.\n",
    NON_ASCII: b"accents and ideographs\n",
    LONG: b"far away\n",
}

shared = None
fixture = {}


def setUpModule():
    global shared
    shared = Path(tempfile.mkdtemp(prefix="corvanta-hostile-"))
    unittest.addModuleCleanup(shutil.rmtree, shared, True)
    app = shared / "app"
    for rel, content in APP.items():
        (app / rel).parent.mkdir(parents=True, exist_ok=True)
        if isinstance(content, Path):
            shutil.copy(content, app / rel)
        else:
            (app / rel).write_bytes(content)
    archive = harness.pack(app, shared / "app.bin")
    fixture["app"] = app
    fixture["records"] = harness.read_archive(archive.read_bytes())[0]
    fixture["launcher"] = harness.make_launcher(shared / "corvanta.exe", archive=archive)
    assert len(("skip .\\" + LONG).encode()) > 512


def read_messages(path):
    """The messages spawn.exe recorded from a message-mode pipe, in order."""
    data, messages = Path(path).read_bytes(), []
    while data:
        length, _, data = data.partition(b":")
        messages.append(data[:int(length)].decode())
        data = data[int(length):]
    return messages


class ConsoleTest(WineTestCase):
    """Each line a whole write, and a console written as characters."""

    def setUp(self):
        super().setUp()
        # The tree as a run leaves it, but the long entry stale: the run prints
        # "skip " lines, a "writing " line well over 512 bytes and its digests.
        shutil.copytree(fixture["app"], self.prefix.install_dir)
        (self.prefix.install_dir / LONG).write_bytes(b"stale")

    def expected_lines(self):
        lines = []
        for path, _, md5 in fixture["records"]:
            path, md5 = path.decode(), md5.decode()
            if path[2:].replace("\\", "/") == LONG:
                lines += [rf"writing C:\users\{USER}\AppData\Local\corvanta" + "\\" + path,
                          md5 + " -> " + hashlib.md5(b"stale").hexdigest()]
            else:
                lines.append("skip " + path)
        return lines + [EXECUTING]

    def spawn_with_terminal(self, *args):
        """spawn.exe with a terminal as its standard input: Wine then gives it
        a console (it can make none without a display otherwise)."""
        self.prefix.boot()
        master, slave = os.openpty()

        def drain():  # the console draws on the terminal; keep it from filling
            try:
                while os.read(master, 65536):
                    pass
            except OSError:
                pass
        reader = threading.Thread(target=drain, daemon=True)
        reader.start()
        try:
            return subprocess.run([WINE, str(SPAWN), *args], stdin=slave, capture_output=True,
                                  env=self.prefix.env, timeout=120)
        finally:
            os.close(slave)
            reader.join(timeout=10)
            os.close(master)

    def test_lines_reach_each_kind_of_handle_whole(self):
        launcher = self.prefix.windows_path(fixture["launcher"])
        stale = (self.prefix.install_dir / LONG)
        for name, stdout, check in (
            # Each write is one message: a line of 512 bytes or more went out
            # as two writes (text, then line feed).
            ("a message-mode pipe", "message-pipe", self.check_messages),
            # GetConsoleMode fails on it: the line went out as UTF-8 bytes,
            # shown as other characters.
            ("a console opened for writing only", "console-write-only", self.check_console),
            # A character device that is no console: the bytes after the
            # console write is refused (unchanged before).
            ("NUL", "nul", None),
        ):
            with self.subTest(name):
                stale.write_bytes(b"stale")
                record = self.work / (stdout + ".txt")
                spec = stdout if stdout == "nul" else stdout + ":" + self.prefix.windows_path(record)
                result = self.spawn_with_terminal("--stdout", spec, "--stderr",
                                                  "file:" + self.prefix.windows_path(self.work / "err.txt"),
                                                  launcher)
                report = result.stdout.decode("utf-8", "replace")
                if "exit-code: " not in report and stdout == "console-write-only":
                    self.skipTest("Wine gives no console here: " + report)
                self.assertIn("exit-code: 0x00000000", report, result.stderr)
                self.assertEqual((self.work / "err.txt").read_bytes(), b"")
                self.assertEqual(stale.read_bytes(), APP[LONG])  # the run went all the way
                if check:
                    check(record)

    def check_messages(self, record):
        self.assertEqual(read_messages(record), [line + "\n" for line in self.expected_lines()])

    def check_console(self, record):
        mode, *rows = record.read_text(encoding="utf-8").split("\n")
        # The handle is what the case is about: one GetConsoleMode refuses.
        self.assertTrue(mode.startswith("GetConsoleMode: error"), mode)
        # The console wraps long lines at its width: compare the text as a whole.
        text = "".join(rows)
        self.assertIn("skip .\\" + NON_ASCII.replace("/", "\\"), text)
        self.assertEqual(text, "".join(self.expected_lines()))
