#!/usr/bin/env python3
"""Builds the benchmark's application trees. Every byte is either taken from
a Debian package installed by scripts/setup or generated from fixed seeds, so
two builds on machines with the same packages are identical.

    bench/make_payload.py OUT_DIR [--kind KIND] [--size BYTES] [--trivial TRIVIAL.EXE]

Kinds:
  app     49 files, 45-50 MB, shaped like a real desktop application
          (executable, stripped PE libraries, a data folder with a large
          library, a large text file, fonts, images, manifests and small
          files). The default.
  small   2,000 small files of 1-20 KB in nested folders: text (prose,
          source code, JSON, settings) and binary (machine code, tables,
          incompressible bytes), beside the executable.
  large   one file of 250 MB of mixed content (machine code and resources,
          text, tables, incompressible bytes, zero runs) beside the
          executable.
  filled  one highly compressible file of exactly --size bytes beside the
          executable: for measuring memory at chosen entry sizes.

Every tree's executable, corvanta.exe, is the trivial program, which exits
at once. The tree is built beside OUT_DIR and renamed into place, and a
manifest (OUT_DIR.json) records the inputs: a later call with the same inputs
returns at once."""
import argparse
import bz2
import hashlib
import json
import math
import os
import random
import shutil
import struct
import subprocess
import sys
import tempfile
import zlib
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
WINE_PE = Path("/usr/lib/x86_64-linux-gnu/wine/x86_64-windows")
UNICODE = Path("/usr/share/unicode")
DEJAVU = Path("/usr/share/fonts/truetype/dejavu")
LICENCE = Path("/usr/share/common-licenses/GPL-3")
STRIP = "x86_64-w64-mingw32-strip"
OBJCOPY = "x86_64-w64-mingw32-objcopy"

# The twelve libraries beside the executable: real code, relocations,
# imports and resources, about 20 MB once stripped.
ROOT_DLLS = ["kernelbase", "wined3d", "msxml3", "mshtml", "user32", "windowscodecs",
             "comctl32", "msi", "ole32", "opengl32", "oleaut32", "msvcp140"]
# The large library under data\ (about 9.5 MB stripped, much of it resources).
LARGE_DLL = "shell32"
# Code sections that pad the executable to a realistic size; they sit in an
# overlay after the last section, which the loader never maps, so the program
# still starts and exits at once.
PADDING_DLLS = ["crypt32", "urlmon", "ucrtbase", "gdiplus", "d3dx9_43", "wininet"]
PADDING_BYTES = 2_500_000
FONTS = ["DejaVuSans.ttf", "DejaVuSans-Bold.ttf", "DejaVuSerif.ttf", "DejaVuSansMono.ttf"]
# The large text file: Unicode's own data, about 10 MB.
UNICODE_PARTS = ["UnicodeData.txt", "NamesList.txt", "Unihan_Readings.txt.bz2",
                 "Unihan_Variants.txt.bz2"]


def run(*args):
    subprocess.run(args, check=True, stdout=subprocess.DEVNULL)


def stripped_dll(name, out):
    # strip writes the time into the PE header unless SOURCE_DATE_EPOCH gives
    # one: the source's own keeps two builds identical.
    source = WINE_PE / f"{name}.dll"
    env = dict(os.environ, SOURCE_DATE_EPOCH=str(int(source.stat().st_mtime)))
    subprocess.run([STRIP, "-o", str(out), str(source)], check=True, stdout=subprocess.DEVNULL, env=env)


def text_section(name, work):
    out = work / f"{name}.text"
    run(OBJCOPY, "-O", "binary", "--only-section=.text", str(WINE_PE / f"{name}.dll"), str(out))
    return out.read_bytes()


def executable(trivial, work):
    data = bytearray(Path(trivial).read_bytes())
    overlay = bytearray()
    for name in PADDING_DLLS:
        if len(overlay) >= PADDING_BYTES:
            break
        overlay += text_section(name, work)
    return bytes(data + overlay[:PADDING_BYTES])


def unicode_text():
    parts = []
    for name in UNICODE_PARTS:
        path = UNICODE / name
        parts.append(bz2.decompress(path.read_bytes()) if name.endswith(".bz2") else path.read_bytes())
    return b"".join(parts)


def png(width, height, rows, alpha):
    """A real PNG (RFC 2083): IHDR, one zlib-compressed IDAT, IEND, every
    row with filter type 0, as simple encoders write it."""
    def chunk(kind, body):
        return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body))
    raw = b"".join(b"\x00" + row for row in rows)
    header = struct.pack(">IIBBBBB", width, height, 8, 6 if alpha else 2, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(raw, 9))
            + chunk(b"IEND", b""))


def photo(width, height, seed):
    """Smooth colour fields with sensor-like noise: compresses as poorly as a
    real photograph does."""
    rng = random.Random(seed)
    fx, fy, phase = rng.uniform(0.005, 0.02), rng.uniform(0.005, 0.02), rng.uniform(0, 6.3)
    rows = []
    for y in range(height):
        noise = rng.randbytes(width * 3)
        row = bytearray(width * 3)
        for x in range(width):
            base = 128 + 100 * math.sin(fx * x + fy * y + phase)
            for c in range(3):
                row[3 * x + c] = (int(base * (0.6 + 0.2 * c)) + (noise[3 * x + c] & 31)) & 255
        rows.append(bytes(row))
    return png(width, height, rows, alpha=False)


def icon(size, seed):
    """A flat RGBA glyph on transparency, like an application's toolbar icon."""
    rng = random.Random(seed)
    colour = bytes(rng.randrange(256) for _ in range(3))
    r = size * rng.uniform(0.3, 0.45)
    rows = []
    for y in range(size):
        row = bytearray()
        for x in range(size):
            inside = (x - size / 2) ** 2 + (y - size / 2) ** 2 <= r * r
            row += colour + b"\xff" if inside else b"\x00\x00\x00\x00"
        rows.append(bytes(row))
    return png(size, size, rows, alpha=True)


def generated_font(seed):
    """Stand-in when DejaVu is absent: a TrueType header and tables of
    seeded glyph-like data."""
    rng = random.Random(seed)
    tables = [(tag, rng.randbytes(size)) for tag, size in
              ((b"cmap", 4000), (b"glyf", 300_000), (b"head", 54), (b"hmtx", 12_000), (b"loca", 6000))]
    out = bytearray(struct.pack(">IHHHH", 0x00010000, len(tables), 64, 2, 16))
    offset = 12 + 16 * len(tables)
    for tag, body in tables:
        out += tag + struct.pack(">III", zlib.crc32(body), offset, len(body))
        offset += len(body)
    return bytes(out + b"".join(body for _, body in tables))


def manifest(seed, modules):
    rng = random.Random(seed)
    items = []
    for i in range(modules):
        name = "".join(rng.choice("abcdefghijklmnopqrstuvwxyz") for _ in range(rng.randint(4, 12)))
        items.append({
            "id": f"com.corvanta.{name}",
            "version": f"{rng.randint(1, 9)}.{rng.randint(0, 30)}.{rng.randint(0, 999)}",
            "sha256": rng.randbytes(32).hex(),
            "size": rng.randint(100, 5_000_000),
            "depends": [f"com.corvanta.dep{rng.randint(0, 99)}" for _ in range(rng.randint(0, 4))],
            "enabled": rng.random() < 0.8,
            "description": " ".join(rng.choice(WORDS) for _ in range(rng.randint(5, 20))),
        })
    return (json.dumps({"schema": 3, "modules": items}, indent=2) + "\n").encode()


WORDS = ("render frame buffer queue texture sample window cursor panel layout cache shader "
         "session remote display input output device stream codec network packet latency").split()


def script(seed):
    rng = random.Random(seed)
    lines = ["-- Start-up script: registers the panels and binds the default keys.", ""]
    for i in range(220):
        a, b = rng.choice(WORDS), rng.choice(WORDS)
        lines.append(f"local function on_{a}_{b}_{i}(event)")
        lines.append(f"  if event.{a} ~= nil then ui.{b}(event.{a}, {rng.randint(0, 999)}) end")
        lines.append("end")
        lines.append(f"bind(\"{a}.{b}.{i}\", on_{a}_{b}_{i})")
    return ("\n".join(lines) + "\n").encode()


SHADER_VERTEX = """#version 330 core
// Transforms a textured quad; the compositor draws every remote frame with it.
layout(location = 0) in vec3 position;
layout(location = 1) in vec2 uv;
uniform mat4 model;
uniform mat4 view_projection;
out vec2 frag_uv;
void main() {
  frag_uv = uv;
  gl_Position = view_projection * model * vec4(position, 1.0);
}
"""

SHADER_FRAGMENT = """#version 330 core
// Converts the decoded YUV planes of a frame to RGB with optional gamma.
in vec2 frag_uv;
uniform sampler2D plane_y;
uniform sampler2D plane_u;
uniform sampler2D plane_v;
uniform float gamma;
out vec4 colour;
void main() {
  float y = texture(plane_y, frag_uv).r;
  float u = texture(plane_u, frag_uv).r - 0.5;
  float v = texture(plane_v, frag_uv).r - 0.5;
  vec3 rgb = vec3(y + 1.402 * v, y - 0.344136 * u - 0.714136 * v, y + 1.772 * u);
  colour = vec4(pow(clamp(rgb, 0.0, 1.0), vec3(1.0 / gamma)), 1.0);
}
"""


def tiny_files(rng):
    return {
        "data/version.txt": b"4.12.0.1187\n",
        "data/config/defaults.ini": b"[display]\nscale=auto\nvsync=1\n[network]\nport=5938\n",
        "data/config/keymap.ini": b"[keys]\ncopy=Ctrl+C\npaste=Ctrl+V\nfullscreen=F11\n",
        "data/locales/en.lang": b"hello=Hello\nbye=Goodbye\n",
        "data/locales/de.lang": "hello=Hallo\nbye=Auf Wiedersehen\nsize=Gr\u00f6\u00dfe\n".encode(),
        "data/locales/fr.lang": "hello=Bonjour\nbye=Au revoir\nstop=Arr\u00eater\n".encode(),
        "data/locales/ja.lang": "hello=\u3053\u3093\u306b\u3061\u306f\nbye=\u3055\u3088\u3046\u306a\u3089\n".encode(),
        "data/themes/dark/theme.ini": b"[colours]\nbackground=#1e1e1e\ntext=#d4d4d4\n",
        "data/themes/light/theme.ini": b"[colours]\nbackground=#ffffff\ntext=#1e1e1e\n",
        "data/cache/index.bin": rng.randbytes(64),
        "data/cache/seed.bin": rng.randbytes(16),
        "data/scripts/README.txt": b"Scripts here run at start-up, in name order.\n",
        "data/plugins/enabled.lst": b"viewer\nchat\nfiletransfer\n",
    }


def write_tree(out, files):
    for rel, content in files.items():
        target = out / rel
        target.parent.mkdir(parents=True, exist_ok=True)
        target.write_bytes(content)
    return {rel: len(content) for rel, content in files.items()}


def build_app(out, trivial, work, size):
    files = {}
    files["corvanta.exe"] = executable(trivial, work)
    for name in ROOT_DLLS:
        stripped_dll(name, work / f"{name}.dll")
        files[f"{name}.dll"] = (work / f"{name}.dll").read_bytes()
    stripped_dll(LARGE_DLL, work / "large.dll")
    files["data/lib/x64/renderer.dll"] = (work / "large.dll").read_bytes()
    files["data/unicode/ucd-all.txt"] = unicode_text()
    for i, font in enumerate(FONTS):
        source = DEJAVU / font
        files[f"data/fonts/{font}"] = source.read_bytes() if source.exists() else generated_font(100 + i)
    files["data/images/splash.png"] = photo(1024, 640, 1)
    files["data/images/backgrounds/sunset.png"] = photo(640, 480, 2)
    files["data/images/backgrounds/harbour.png"] = photo(512, 384, 3)
    for i, size in enumerate((256, 128, 64, 48, 32)):
        files[f"data/images/icons/icon{size}.png"] = icon(size, 10 + i)
    files["data/manifest.json"] = manifest(20, 400)
    files["data/plugins/plugins.json"] = manifest(21, 60)
    files["data/locales/index.json"] = manifest(22, 12)
    files["data/config/settings.json"] = manifest(23, 5)
    files["data/licenses/LICENSE.txt"] = LICENCE.read_bytes()
    files["data/scripts/startup.lua"] = script(30)
    files["data/shaders/frame.vert.glsl"] = SHADER_VERTEX.encode()
    files["data/shaders/yuv.frag.glsl"] = SHADER_FRAGMENT.encode()
    files.update(tiny_files(random.Random(40)))
    files["data/cache/empty.dat"] = b""
    return write_tree(out, files)


# ------------------------------------------------------------ small files

SMALL_COUNT = 2000
SMALL_SIZES = (1_000, 20_000)
# Top-level folders of the small-file tree; the rest nest below them.
SMALL_ROOTS = ["assets", "locales", "plugins", "scripts", "shaders", "docs", "config", "data"]
SMALL_FOLDERS = 160
SMALL_DEPTH = 4
TEXT_EXTENSIONS = [".txt", ".lua", ".json", ".ini", ".xml", ".glsl", ".md", ".lang"]
BINARY_EXTENSIONS = [".bin", ".dat", ".idx", ".pak", ".cache", ".res"]


def prose(rng, size):
    out, length = [], 0
    while length < size:
        line = " ".join(rng.choice(WORDS) for _ in range(rng.randint(4, 14))) + "\n"
        out.append(line)
        length += len(line)
    return "".join(out).encode()[:size]


def source_code(rng, size):
    out, length, i = [], 0, 0
    while length < size:
        a, b = rng.choice(WORDS), rng.choice(WORDS)
        block = (f"local function {a}_{b}_{i}(self, value)\n"
                 f"  if value > {rng.randint(0, 9999)} then return self.{b}(value) end\n"
                 f"  return {a}.{rng.choice(WORDS)}(value * {rng.randint(2, 99)})\nend\n\n")
        out.append(block)
        length += len(block)
        i += 1
    return "".join(out).encode()[:size]


def settings(rng, size):
    out, length = [], 0
    while length < size:
        line = (f"{rng.choice(WORDS)}.{rng.choice(WORDS)}={rng.randint(0, 1 << 20)}\n" if rng.random() < 0.8
                else f"[{rng.choice(WORDS)}]\n")
        out.append(line)
        length += len(line)
    return "".join(out).encode()[:size]


def table(rng, size):
    """Fixed-size little-endian records: ids, counters, floats."""
    out = bytearray()
    base = rng.randrange(1 << 30)
    while len(out) < size:
        out += struct.pack("<IIfH", base + len(out) // 14, rng.randrange(1000), rng.uniform(-1, 1),
                           rng.randrange(16))
    return bytes(out[:size])


def code_pool():
    """Machine code and resources of real PE libraries, for binary content."""
    return b"".join((WINE_PE / f"{n}.dll").read_bytes() for n in ROOT_DLLS[:4])


def small_file(rng, pool, size):
    kind = rng.random()
    if kind < 0.2:
        return prose(rng, size), rng.choice([".txt", ".md", ".lang"])
    if kind < 0.35:
        return source_code(rng, size), rng.choice([".lua", ".glsl"])
    if kind < 0.45:
        return settings(rng, size), ".ini"
    if kind < 0.55:
        return manifest(rng.randrange(1 << 30), max(1, size // 400))[:size], ".json"
    if kind < 0.75:
        at = rng.randrange(len(pool) - size)
        return pool[at:at + size], rng.choice([".bin", ".res"])
    if kind < 0.88:
        return table(rng, size), rng.choice([".dat", ".idx"])
    return rng.randbytes(size), rng.choice([".pak", ".cache"])


def build_small(out, trivial, work, size):
    rng = random.Random(50)
    folders = list(SMALL_ROOTS)
    while len(folders) < SMALL_FOLDERS:
        parent = rng.choice(folders)
        if parent.count("/") + 1 < SMALL_DEPTH:
            folders.append(f"{parent}/{rng.choice(WORDS)}{len(folders)}")
    pool = code_pool()
    files = {"corvanta.exe": Path(trivial).read_bytes()}
    while len(files) < SMALL_COUNT:
        content, extension = small_file(rng, pool, rng.randint(*SMALL_SIZES))
        folder = rng.choice(folders)
        files[f"{folder}/{rng.choice(WORDS)}_{len(files)}{extension}"] = content
    return write_tree(out, files)


# ------------------------------------------------------------ large files

LARGE_SIZE = 250_000_000
LARGE_NAME = "data/bundle.pak"
# The large file's content by share: machine code and resources of real PE
# libraries, text, tables, incompressible bytes (compressed media), zero runs.
LARGE_CODE_POOL = 160_000_000
LARGE_MIX = [("code", 0.45), ("text", 0.22), ("table", 0.12), ("random", 0.16), ("zeros", 0.05)]


def large_content(size):
    rng = random.Random(60)
    # Wine's PE libraries in name order, the first 160 MB of them, to take
    # pieces from.
    code = bytearray()
    for path in sorted(WINE_PE.glob("*.dll")):
        if len(code) >= LARGE_CODE_POOL:
            break
        code += path.read_bytes()
    text = unicode_text()
    kinds, weights = zip(*LARGE_MIX)
    written = 0
    while written < size:
        piece = min(rng.randint(64 << 10, 4 << 20), size - written)
        kind = rng.choices(kinds, weights)[0]
        if kind == "code":
            at = rng.randrange(len(code) - piece)
            data = bytes(code[at:at + piece])
        elif kind == "text":
            at = rng.randrange(len(text) - piece) if len(text) > piece else 0
            data = (text[at:at + piece] * (piece // max(1, len(text)) + 1))[:piece]
        elif kind == "table":
            data = table(rng, piece)
        elif kind == "random":
            data = rng.randbytes(piece)
        else:
            data = bytes(piece)
        written += len(data)
        yield data


def build_large(out, trivial, work, size):
    files = write_tree(out, {"corvanta.exe": Path(trivial).read_bytes()})
    target = out / LARGE_NAME
    target.parent.mkdir(parents=True, exist_ok=True)
    with open(target, "wb") as f:
        for piece in large_content(LARGE_SIZE):
            f.write(piece)
    files[LARGE_NAME] = LARGE_SIZE
    return files


FILLED_NAME = "data/filled.bin"


def build_filled(out, trivial, work, size):
    """Highly compressible: one seeded 1 MiB block, numbered, over and over."""
    files = write_tree(out, {"corvanta.exe": Path(trivial).read_bytes()})
    block = prose(random.Random(70), 1 << 20)
    target = out / FILLED_NAME
    target.parent.mkdir(parents=True, exist_ok=True)
    with open(target, "wb") as f:
        written, number = 0, 0
        while written < size:
            piece = (f"{number:016d}".encode() + block)[:size - written]
            f.write(piece)
            written += len(piece)
            number += 1
    files[FILLED_NAME] = size
    return files


BUILDERS = {"app": build_app, "small": build_small, "large": build_large, "filled": build_filled}


def inputs_key(kind, size, trivial):
    """What the tree depends on: this script, its arguments and every file it
    reads."""
    digest = hashlib.sha256(Path(__file__).read_bytes())
    digest.update(f"{kind}:{size}\n".encode())
    sources = [Path(trivial)] + [WINE_PE / f"{n}.dll" for n in ROOT_DLLS + [LARGE_DLL] + PADDING_DLLS]
    sources += [UNICODE / n for n in UNICODE_PARTS] + [DEJAVU / f for f in FONTS] + [LICENCE]
    if kind == "large":
        sources += sorted(WINE_PE.glob("*.dll"))
    for path in sources:
        st = path.stat() if path.exists() else None
        digest.update(f"{path}:{st.st_size if st else -1}:{st.st_mtime_ns if st else -1}\n".encode())
    return digest.hexdigest()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("out", type=Path)
    parser.add_argument("--kind", choices=sorted(BUILDERS), default="app")
    parser.add_argument("--size", type=int, default=0, help="bytes of the filled file (kind filled)")
    parser.add_argument("--trivial", type=Path,
                        default=ROOT / "build/windows/tests/programs/trivial.exe")
    args = parser.parse_args()
    out = args.out.resolve()
    record = out.with_suffix(".json")
    if args.kind == "filled" and args.size <= 0:
        parser.error("--kind filled needs --size")
    key = inputs_key(args.kind, args.size, args.trivial)
    if record.exists() and out.is_dir():
        old = json.loads(record.read_text())
        if old.get("key") == key and all((out / f).is_file() and (out / f).stat().st_size == s
                                         for f, s in old["files"].items()):
            return 0
    out.parent.mkdir(parents=True, exist_ok=True)
    with tempfile.TemporaryDirectory(dir=out.parent) as scratch:
        scratch = Path(scratch)
        tree = scratch / "tree"
        (scratch / "work").mkdir()
        tree.mkdir()
        files = BUILDERS[args.kind](tree, args.trivial, scratch / "work", args.size)
        shutil.rmtree(out, ignore_errors=True)
        os.rename(tree, out)
    record.write_text(json.dumps({"key": key, "files": files}, indent=1))
    total = sum(files.values())
    print(f"make_payload: {len(files)} files, {total} bytes in {out}", file=sys.stderr)
    return 0


if __name__ == "__main__":
    sys.exit(main())
