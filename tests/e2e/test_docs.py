"""The documentation against the tool: the option lists of the reference,
the manual page, `make launcher` and `corvanta_add_launcher` checked against
each command's `--help` (which the tool writes from its own option tables),
every relative link and anchor of README.md and docs/*.md, the manual page
through groff, and the reference's osslsigncode recipe for
`--sign-command` run as written. No Wine is needed."""

import os
import re
import shutil
import subprocess
import tempfile
import unittest
from pathlib import Path

from tests.e2e import harness
from tests.e2e.harness import PACK, ROOT

REFERENCE = ROOT / "docs" / "reference.md"
MAN_PAGE = ROOT / "docs" / "corvanta-pack.1"
MAKEFILE = ROOT / "Makefile"
MAKE_LAUNCHER = ROOT / "scripts" / "make-launcher"
CMAKE_FUNCTION = ROOT / "cmake" / "CorvantaLauncher.cmake"

OPTION = re.compile(r"(?<![\w-])(--?[a-z][a-z0-9-]*)")
FENCE = re.compile(r"^```[^\n]*\n.*?^```[ \t]*$", re.M | re.S)


def run_help(*args):
    result = subprocess.run([str(PACK), *args], capture_output=True, text=True)
    if result.returncode != 0:
        raise AssertionError(f"corvanta-pack {' '.join(args)} exited {result.returncode}: {result.stderr}")
    return result.stdout


def tool_commands():
    """The commands the tool's own help lists."""
    return re.findall(r"^  corvanta-pack ([a-z]+) ", run_help("--help"), re.M)


def help_options(help_text):
    """Each option of a command's help as (names, takes a value): an option
    line starts two spaces in, its continuation lines further in."""
    options = []
    for line in help_text.splitlines():
        match = re.match(r"^  (?:(-[a-z]), )?(--[a-z0-9-]+)( \S+)?(?:\s{2,}|$)", line)
        if match:
            names = tuple(name for name in match.group(1, 2) if name)
            options.append((names, match.group(3) is not None))
    return options


def tool_options():
    """{command: [(names, takes a value)]}, from each command's --help."""
    return {command: help_options(run_help(command, "--help")) for command in tool_commands()}


def compare(test, where, tool, named, full_names=False):
    """`named`, the options a document lists, against the tool's: each tool
    option named (by any of its names, or all of them with `full_names`),
    and nothing named that the tool lacks."""
    known = {name for names, _ in tool for name in names}
    for names, _ in tool:
        missing = [name for name in names if name not in named] if full_names else \
            ([] if set(names) & named else list(names))
        test.assertFalse(missing, f"{where} leaves out {' / '.join(names)}")
    test.assertFalse(named - known, f"{where} names options the tool lacks")


def section(text, heading):
    """The text under a markdown heading, up to the next heading of its level
    or above."""
    level = len(heading) - len(heading.lstrip("#"))
    start = text.index(heading + "\n")
    rest = text[start + len(heading) + 1:]
    end = re.search(r"^#{1,%d} " % level, rest, re.M)
    return rest[:end.start()] if end else rest


def reference_synopsis():
    """{command: set of options} from the synopsis block of the reference."""
    block = re.search(r"```\n(corvanta-pack .*?)```", section(REFERENCE.read_text(), "## The packer: `corvanta-pack`"),
                      re.S).group(1)
    options, command = {}, None
    for line in block.splitlines():
        match = re.match(r"corvanta-pack ([a-z]+)\b(.*)", line)
        if match:
            command, line = match.group(1), match.group(2)
            options.setdefault(command, set())
        elif not line.startswith(" "):
            command = None
        if command:
            options[command] |= set(OPTION.findall(line))
    return options


def man_page_options():
    """{command: set of options} from the .TP tags under each command's .SS."""
    page = MAN_PAGE.read_text()
    options = {}
    for match in re.finditer(r'^\.SS "([a-z]+)"\n(.*?)(?=^\.S[SH] )', page, re.M | re.S):
        tags = re.findall(r"^\.TP\n(.*)$", match.group(2), re.M)
        options[match.group(1)] = {name.replace("\\-", "-") for tag in tags
                                   for name in re.findall(r"\\fB((?:\\-)+[a-z][a-z0-9\\-]*)\\fR", tag)}
    return options


def not_offered():
    """The launcher options the reference says neither front end offers, and
    those only `make launcher` lacks, from its one paragraph on them."""
    text = REFERENCE.read_text()
    paragraph = re.search(r"^Neither `make launcher` nor `corvanta_add_launcher` offers .*?\n\n", text,
                          re.M | re.S).group(0)
    both, make_only = re.split(r";\s+`make launcher`", paragraph, maxsplit=1)
    return set(OPTION.findall(both)), set(OPTION.findall(make_only))


def table_rows(text, header):
    """The rows of the markdown table whose header line starts with `header`,
    as lists of cells."""
    lines = text[text.index(header):].splitlines()
    rows = []
    for line in lines[2:]:
        if not line.startswith("|"):
            break
        rows.append([cell.strip() for cell in line.strip("|").split(" | ")])
    return rows


def code(cell):
    """The first `...` of a table cell, without its value."""
    return re.search(r"`([^`=]+)", cell).group(1)


class OptionListsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tool = tool_options()

    def test_the_tool_lists_its_commands_and_options(self):
        # What the other checks stand on: a help that gives nothing would let
        # every document pass.
        self.assertEqual(set(self.tool), {"pack", "launcher", "list", "verify", "info", "extract", "diff"})
        self.assertIn((("-o", "--output"), True), self.tool["launcher"])
        self.assertIn((("--follow-links",), False), self.tool["launcher"])

    def test_the_reference_synopsis_names_every_option_of_every_command(self):
        synopsis = reference_synopsis()
        self.assertEqual(set(synopsis), set(self.tool))
        for command, options in self.tool.items():
            with self.subTest(command=command):
                compare(self, f"the reference's synopsis of {command}", options, synopsis[command])

    def test_the_manual_page_names_every_option_of_every_command(self):
        page = man_page_options()
        self.assertEqual(set(page), set(self.tool))
        for command, options in self.tool.items():
            with self.subTest(command=command):
                compare(self, f"the manual page's {command}", options, page[command], full_names=True)

    def test_make_launcher_passes_the_documented_variables_as_the_tool_options(self):
        launcher = self.tool["launcher"]
        known = {name for names, _ in launcher for name in names}
        flags = {names[-1] for names, value in launcher if not value}
        makefile = MAKEFILE.read_text()
        rule = makefile[makefile.index("\nlauncher:"):]
        rule = rule[:rule.index("\n\n")]
        passed = dict((variable, option) for option, variable in
                      re.findall(r"launcher_options?(?:_each)?,(--[a-z0-9-]+),([A-Z_0-9]+)\)", rule))
        passed.update((variable, option) for variable, option in
                      re.findall(r"\$\(foreach \w+,\$\(value ([A-Z_0-9]+)\),(--[a-z0-9-]+) ", rule))
        passed.update((variable, option) for variable, option in
                      re.findall(r"\$\(if \$\(value ([A-Z_0-9]+)\),(--[a-z0-9-]+)\)", rule))
        # Variables that reach the packer in its environment, never on a
        # command line: CORVANTA_X stands for the option --x.
        through_environment = {variable: "--" + name.lower().replace("_", "-") for name, variable in
                               re.findall(r"^launcher: export CORVANTA_([A-Z_0-9]+) = \$\(value ([A-Z_0-9]+)\)$",
                                          makefile, re.M)}
        passed.update(through_environment)
        # scripts/make-launcher's own words for the tool's APP_DIR and -o.
        script = MAKE_LAUNCHER.read_text()
        self.assertEqual(passed.pop("APP"), "--app")
        self.assertEqual(passed.pop("OUT"), "--out")
        self.assertRegex(script, r'--app\) app="\$2"')
        self.assertRegex(script, r'--out\) out="\$2"')
        self.assertFalse(set(passed.values()) - known, "make launcher passes options the tool lacks")

        text = section(REFERENCE.read_text(), "## Building a launcher: `make launcher`")
        documented = {code(row[0]): code(row[1]) for row in table_rows(text, "| option | tool option |")}
        stand_for = re.search(r"`APP`, `OUT`,\s+`LAUNCH` and `ARCHIVE` stand for the tool's `APP_DIR`, `-o`,"
                              r" `--launch` and\s+`--archive`", text)
        self.assertTrue(stand_for, "the reference says what APP, OUT, LAUNCH and ARCHIVE stand for")
        documented.update(LAUNCH="--launch", ARCHIVE="--archive")
        self.assertEqual(documented, passed, "the reference's make launcher table against the Makefile")

        both, make_only = not_offered()
        offered = set(passed.values()) | {"-o"}
        for names, _ in launcher:
            with self.subTest(option=names[-1]):
                self.assertTrue(set(names) & (offered | both | make_only),
                                f"make launcher neither passes {names[-1]} nor is said to leave it out")
        self.assertFalse(offered & (both | make_only), "an option both passed and said to be left out")
        self.assertFalse((both | make_only) - known, "the reference leaves out options the tool lacks")
        # Flags take no value in scripts/make-launcher, as in the tool.
        script_flags = set(re.search(r"case \"\$1\" in\n\s+((?:--[a-z-]+\|?)+)\) options", script)
                           .group(1).split("|"))
        self.assertEqual(script_flags, {option for option in passed.values()
                                        if option in flags and option not in through_environment.values()})

    def test_corvanta_add_launcher_passes_the_documented_keywords_as_the_tool_options(self):
        launcher = self.tool["launcher"]
        known = {name for names, _ in launcher for name in names}
        cmake = CMAKE_FUNCTION.read_text()
        parsed = re.search(r'cmake_parse_arguments\(PARSE_ARGV 1 ARG "([^"]*)"\s+"([^"]*)"\s+"([^"]*)"\)', cmake)
        keywords = set(";".join(parsed.groups()).split(";"))
        header = cmake[:cmake.index("\nfunction(")]
        pairs = re.search(r"foreach\(option ([^)]*)\)", cmake).group(1)
        passed = dict(re.findall(r"\b([A-Z_0-9]+):([a-z0-9-]+)\b", pairs))
        passed = {keyword: "--" + option for keyword, option in passed.items()}
        # The options written out one by one, each after the test of its keyword.
        for keyword, option in re.findall(r"ARG_([A-Z_0-9]+)\b[^\n]*\n(?:[^\n]*\n)??\s*list\(APPEND command "
                                          r"(--?[a-z][a-z0-9-]*)", cmake):
            passed.setdefault(keyword, option)
        passed["OUTPUT_NAME"] = "-o" if re.search(r'list\(APPEND command -o "\$\{out\}"', cmake) else None
        self.assertFalse({option for option in passed.values() if option} - known,
                         "corvanta_add_launcher passes options the tool lacks")
        self.assertFalse(set(passed) - keywords, "passed keywords the function does not take")

        text = section(REFERENCE.read_text(), "## From your own CMake project")
        documented = {code(row[0]): code(row[1]) for row in table_rows(text, "| `corvanta_add_launcher` |")}
        self.assertEqual(documented.pop("APP_DIR"), "APP_DIR")
        self.assertEqual(documented, passed, "the reference's CMake table against the function")
        listed = set(re.findall(r"\b[A-Z][A-Z_0-9]+\b", text[:text.index("| `corvanta_add_launcher` |")]))
        for keyword in keywords - {"DEPENDS"}:
            with self.subTest(keyword=keyword):
                self.assertIn(keyword, listed, "the reference's list of keywords")
                self.assertRegex(header, r"\b%s\b" % keyword, "the function's own comment")
        both, _ = not_offered()
        for names, _ in launcher:
            with self.subTest(option=names[-1]):
                self.assertTrue(set(names) & (set(passed.values()) | both),
                                f"corvanta_add_launcher neither passes {names[-1]} nor is said to leave it out")
        self.assertFalse(set(passed.values()) & both, "an option both passed and said to be left out")


def slug(heading):
    """The anchor a heading gets where markdown is shown (GitHub's rule)."""
    text = re.sub(r"\[([^\]]*)\]\([^)]*\)", r"\1", heading.strip()).lower()
    text = re.sub(r"[^\w\- ]", "", text)
    return text.replace(" ", "-")


def anchors(path):
    seen, result = {}, set()
    for match in re.finditer(r"^#{1,6} (.+)$", FENCE.sub("", path.read_text()), re.M):
        base = slug(match.group(1))
        count = seen.get(base, 0)
        seen[base] = count + 1
        result.add(base if count == 0 else f"{base}-{count}")
    return result


def relative_links(path):
    """Every link target of a markdown file that is not a URL, outside code."""
    text = FENCE.sub("", path.read_text())
    text = re.sub(r"`[^`\n]*`", "x", text)
    return [target for target in re.findall(r"\]\(([^)\s]+)\)", text)
            if not re.match(r"[a-z][a-z0-9+.-]*:", target)]


def broken_links(path):
    broken = []
    for target in relative_links(path):
        file, _, anchor = target.partition("#")
        linked = (path.parent / file).resolve() if file else path
        if not linked.exists():
            broken.append(f"{target}: no such file")
        elif anchor and (linked.suffix != ".md" or anchor not in anchors(linked)):
            broken.append(f"{target}: no such anchor")
    return broken


class LinksTest(unittest.TestCase):
    def test_every_relative_link_and_anchor_resolves(self):
        documents = [ROOT / "README.md", *sorted((ROOT / "docs").glob("*.md"))]
        self.assertGreater(len(documents), 3)
        for document in documents:
            with self.subTest(document=document.name):
                self.assertEqual(broken_links(document), [])

    def test_the_link_check_finds_a_missing_file_and_a_missing_anchor(self):
        with tempfile.TemporaryDirectory() as folder:
            page = Path(folder) / "page.md"
            (Path(folder) / "other.md").write_text("# Other\n\n## A `code` heading?\n\n## Twice\n\n## Twice\n")
            page.write_text("# Page\n\n[a](other.md#a-code-heading) [b](other.md#twice-1) [c](#page)\n"
                            "[d](missing.md) [e](other.md#nowhere) [f](#nowhere) `[g](in-code.md)`\n"
                            "```\n[h](in-fence.md)\n```\n[i](https://example.com/x)\n")
            self.assertEqual(broken_links(page), ["missing.md: no such file", "other.md#nowhere: no such anchor",
                                                  "#nowhere: no such anchor"])

    def test_the_readme_first_screen_links_the_answers_on_fixed_behaviour(self):
        # What users ask about first: the launcher's lines, exit status 0, the
        # modes chosen by name, --silent-install anywhere, a digest per file.
        first_screen = "\n".join((ROOT / "README.md").read_text().splitlines()[:24])
        guide = anchors(ROOT / "docs" / "user-guide.md")
        linked = set(re.findall(r"\(docs/user-guide\.md#([^)]+)\)", first_screen))
        for anchor in ("why-do-the-launchers-lines-come-before-the-applications",
                       "does-the-launcher-pass-on-the-applications-exit-status",
                       "why-did-uninstallexe-reinstall-everything",
                       "why-does---silent-install-count-anywhere-in-the-arguments",
                       "why-does-every-start-read-every-file"):
            with self.subTest(anchor=anchor):
                self.assertIn(anchor, linked)
                self.assertIn(anchor, guide)


class ManPageTest(unittest.TestCase):
    def test_groff_formats_the_page_without_a_warning(self):
        result = subprocess.run(["groff", "-man", "-Tutf8", "-ww", "-z", str(MAN_PAGE)], capture_output=True,
                                text=True)
        self.assertEqual((result.returncode, result.stderr), (0, ""))
        shown = subprocess.run(["man", "-l", str(MAN_PAGE)], capture_output=True, text=True,
                               env=dict(os.environ, MANWIDTH="80", MAN_KEEP_FORMATTING="0"))
        self.assertEqual(shown.returncode, 0, shown.stderr)
        plain = re.sub(r".\x08", "", shown.stdout)
        self.assertRegex(plain, r"corvanta-pack\s+- pack an application folder")

    def test_the_install_puts_the_page_under_share_man(self):
        with tempfile.TemporaryDirectory() as prefix:
            result = subprocess.run(["cmake", "--install", str(harness.BUILD_NATIVE), "--prefix", prefix],
                                    capture_output=True, text=True)
            self.assertEqual(result.returncode, 0, result.stderr)
            installed = Path(prefix) / "share" / "man" / "man1" / "corvanta-pack.1"
            self.assertEqual(installed.read_bytes(), MAN_PAGE.read_bytes())
            # man finds it beside the program on PATH, as the README says.
            found = subprocess.run(["man", "-w", "corvanta-pack"], capture_output=True, text=True,
                                   env=dict(os.environ, PATH=f"{prefix}/bin:/usr/bin:/bin", MANPATH=""))
            self.assertEqual(found.stdout.strip(), str(installed), found.stderr)


def signing_recipe():
    """The wrapper's name, the wrapper and the commands of the reference's
    osslsigncode recipe, exactly as written there."""
    text = section(REFERENCE.read_text(), "### Recipes for `--sign-command`")
    name = re.search(r"Save it as `([^`]+)`", text).group(1)
    blocks = re.findall(r"^```sh\n(.*?)^```$", text, re.M | re.S)
    wrapper = next(block for block in blocks if block.startswith("#!/bin/sh\n"))
    commands = next(block for block in blocks if f"./{name} " in block)
    return name, wrapper, commands


class SigningRecipeTest(unittest.TestCase):
    def test_the_osslsigncode_recipe_signs_a_launcher_that_verifies(self):
        name, wrapper, commands = signing_recipe()
        self.assertEqual(len(wrapper.splitlines()), 2, "a two-line wrapper")
        with tempfile.TemporaryDirectory() as folder:
            work = Path(folder)
            pkcs12, password_file, certificate = harness.make_certificate(work / "signer")
            # The files the recipe names, under the names it gives them.
            for source, target in ((pkcs12, "cert.p12"), (password_file, "password.txt"),
                                   (certificate, "cert.pem")):
                self.assertIn(target, commands)
                shutil.copyfile(source, work / target)
            app = work / "app"
            app.mkdir()
            shutil.copyfile(harness.TRIVIAL, app / "MyApp.exe")
            (work / name).write_text(wrapper)
            (work / name).chmod(0o755)
            (work / "tmp").mkdir()
            env = dict(os.environ, PATH=f"{harness.BUILD_NATIVE}:{os.environ['PATH']}", TMPDIR=str(work / "tmp"))
            result = subprocess.run(["bash", "-e", "-c", commands], cwd=work, env=env, capture_output=True,
                                    text=True, timeout=harness.GUARD_SECONDS)
            self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
            self.assertIn("Signature verification: ok", result.stdout)
            launcher = work / "MyApp.exe"
            info = subprocess.run([str(PACK), "info", str(launcher)], capture_output=True, text=True)
            self.assertEqual(info.returncode, 0, info.stderr)
            self.assertIn("CN=Corvanta Test Signer", info.stdout)
            verify = subprocess.run([str(PACK), "verify", str(launcher)], capture_output=True, text=True)
            self.assertEqual(verify.returncode, 0, verify.stderr)
            self.assertEqual(list((work / "tmp").iterdir()), [])
            self.assertFalse((work / "MyApp.exe.signed").exists())


if __name__ == "__main__":
    unittest.main()
