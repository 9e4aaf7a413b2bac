"""A tree of 10,000 small files, packed and unpacked by a real launcher
under Wine 8: every file lands byte for byte, and a second run finds each
one current. (About 17 s in all, most of it the first run's creation of
10,000 files under Wine; the packing takes under a second.)"""
import os
import shutil
import tempfile
from pathlib import Path

from tests.e2e import harness
from tests.e2e.harness import WineTestCase

FILES = 10_000


def small_file(i):
    """20 folders of 500 files, of a few sizes."""
    return f"d{i // 500:02d}/f{i:05d}.txt", b"small file %d\n" % i * (1 + i % 5)


class ManySmallFilesTest(WineTestCase):
    @classmethod
    def setUpClass(cls):
        cls.shared = Path(tempfile.mkdtemp(prefix="corvanta-many-"))
        app = cls.shared / "app"
        app.mkdir()
        shutil.copy(harness.TRIVIAL, app / "corvanta.exe")
        for i in range(FILES):
            rel, content = small_file(i)
            (app / rel).parent.mkdir(exist_ok=True)
            (app / rel).write_bytes(content)
        cls.app = app
        cls.launcher = harness.make_launcher(cls.shared / "many.exe", app=app)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.shared, ignore_errors=True)

    def test_ten_thousand_small_files_unpack_and_then_are_all_current(self):
        first = self.prefix.run(self.launcher, capture_output=True, timeout=600)
        self.assertEqual((first.returncode, first.stderr), (0, b""))
        # A first run prints nothing while it unpacks.
        self.assertEqual(len(first.stdout.splitlines()), 1)
        install = self.prefix.install_dir
        unpacked = {str(Path(folder, name).relative_to(install)) for folder, _, names in os.walk(install)
                    for name in names}
        expected = {small_file(i)[0] for i in range(FILES)} | {"corvanta.exe"}
        self.assertEqual(unpacked, expected)
        for i in range(FILES):
            rel, content = small_file(i)
            if (install / rel).read_bytes() != content:
                self.fail(rel + " differs from the packed file")
        second = self.prefix.run(self.launcher, capture_output=True, timeout=600)
        self.assertEqual(second.returncode, 0)
        skips = [line for line in second.stdout.decode().splitlines() if line.startswith("skip ")]
        self.assertEqual(len(skips), FILES + 1)
