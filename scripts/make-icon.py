#!/usr/bin/env python3
"""Draws the default launcher icon, resources/corvanta.ico: a teal rounded
square with a white ring opened to the right, at 16, 32 and 48 pixels (a few KiB:
it counts towards the launcher's size)."""
import math
import struct
import sys
import zlib
from pathlib import Path

SIZES = (16, 32, 48)
TEAL = (0x1f, 0x8a, 0x8c)


def pixel(size, x, y):
    """RGBA of one pixel, anti-aliased by 4x4 supersampling."""
    acc = [0.0, 0.0, 0.0, 0.0]
    for sy in range(4):
        for sx in range(4):
            u = (x + (sx + 0.5) / 4) / size * 2 - 1
            v = (y + (sy + 0.5) / 4) / size * 2 - 1
            # Rounded square: |u|,|v| within 0.92 with corner radius 0.3.
            cu, cv = max(abs(u) - 0.62, 0), max(abs(v) - 0.62, 0)
            if math.hypot(cu, cv) > 0.30:
                continue
            r = math.hypot(u, v)
            angle = math.degrees(math.atan2(v, u))
            ring = 0.36 < r < 0.62 and not (-40 < angle < 40)
            color = (255, 255, 255) if ring else TEAL
            for i in range(3):
                acc[i] += color[i]
            acc[3] += 255
    n = 16
    alpha = acc[3] / n
    if alpha == 0:
        return (0, 0, 0, 0)
    return tuple(int(acc[i] / (acc[3] / 255)) for i in range(3)) + (int(alpha),)


def png(size):
    """One icon image as PNG, which icons hold from Windows Vista on: a
    fraction of the bitmap's size, and the icon counts towards the stub."""
    raw = b"".join(b"\x00" + b"".join(bytes(pixel(size, x, y)) for x in range(size))
                   for y in range(size))
    chunk = lambda kind, data: (struct.pack(">I", len(data)) + kind + data +
                                struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF))
    header = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) +
            chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def bitmap(size):
    """One icon image as a 32-bit BMP (bottom-up rows, BGRA, AND mask)."""
    rows = []
    for y in reversed(range(size)):
        row = bytearray()
        for x in range(size):
            r, g, b, a = pixel(size, x, y)
            row += bytes((b, g, r, a))
        rows.append(bytes(row))
    mask_row = ((size + 31) // 32) * 4
    header = struct.pack("<IiiHHIIiiII", 40, size, size * 2, 1, 32, 0, 0, 0, 0, 0, 0)
    return header + b"".join(rows) + bytes(mask_row * size)


def main(out):
    # The smallest frame stays a bitmap, the form every icon reader takes.
    images = [bitmap(s) if s == 16 else png(s) for s in SIZES]
    data = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    for size, image in zip(SIZES, images):
        dim = 0 if size == 256 else size
        data += struct.pack("<BBBBHHII", dim, dim, 0, 0, 1, 32, len(image), offset)
        offset += len(image)
    Path(out).write_bytes(data + b"".join(images))


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else Path(__file__).parent.parent / "resources" / "corvanta.ico")
