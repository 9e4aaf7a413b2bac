"""`info` shows a version block's strings as Windows does: a block may hold
a key twice (the packer never writes one so, another tool may), and
VerQueryValueW, asked for a key in any letter case, gives the first string
whose key matches ignoring case (tests/programs/version_query.exe shows it,
under Wine 8). `info` shows that first one alone, in text and in JSON, and
`diff` compares what it shows."""
import json
import os
import subprocess

from tests.e2e import harness
from tests.e2e.harness import PACK, WineTestCase

VERSION_QUERY = harness.PROGRAMS / "version_query.exe"


def info(file, *options):
    result = subprocess.run([str(PACK), "info", str(file), *options], capture_output=True, text=True)
    assert result.returncode == 0, result.stderr
    return result.stdout


class VersionStringsTest(WineTestCase):
    def test_a_key_held_twice_shows_as_windows_shows_it(self):
        app = self.app_tree({"corvanta.exe": harness.TRIVIAL})
        built = self.work / "Tool.exe"
        result = subprocess.run([str(PACK), "launcher", app, "-o", built, "--no-cache", "--company-name",
                                 "First Ltd", "--product-name", "Second"], capture_output=True, text=True,
                                env=dict(os.environ, SOURCE_DATE_EPOCH="1700000000"))
        self.assertEqual(result.returncode, 0, result.stderr)
        data = built.read_bytes()
        company = "CompanyName".encode("utf-16-le")
        self.assertEqual(data.count(company), 1)
        # CompanyName renamed in place: the block then holds ProductName
        # twice (the first "First Ltd", the second "Second"), in these cases.
        for key in ("ProductName", "PRODUCTNAME", "productName"):
            with self.subTest(key):
                file = self.work / f"{key}.exe"
                file.write_bytes(data.replace(company, key.encode("utf-16-le")))
                shown = self.prefix.run(VERSION_QUERY, self.prefix.windows_path(file), "ProductName", "productname",
                                        "CompanyName", capture_output=True)
                self.assertEqual(shown.returncode, 0)
                self.assertEqual(shown.stdout.decode().splitlines(),
                                 ["ProductName=First Ltd", "productname=First Ltd", "CompanyName (none)"])
                strings = json.loads(info(file, "--json"))["version"]["strings"]
                self.assertEqual([k for k in strings if k.lower() == "productname"], [key])
                self.assertEqual(strings[key], "First Ltd")
                text = info(file)
                self.assertIn(f"\n  {key}: First Ltd\n", text)
                self.assertNotIn(": Second\n", text)
        # diff compares what info shows: Windows shows the product "First Ltd" now.
        diff = subprocess.run([str(PACK), "diff", built, self.work / "ProductName.exe", "--json"],
                              capture_output=True, text=True)
        self.assertEqual(diff.returncode, 0, diff.stderr)
        self.assertEqual(json.loads(diff.stdout)["version"],
                         [{"field": "ProductName", "old": "Second", "new": "First Ltd", "backwards": False},
                          {"field": "CompanyName", "old": "First Ltd", "new": "(none)", "backwards": False}])
