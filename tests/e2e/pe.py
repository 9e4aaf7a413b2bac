"""Reading back what a built launcher carries, straight from its PE file:
the section table, the subsystem, the resources (icon, version block,
manifest). Only what the shipping tests check; 64-bit images only."""
import struct
from pathlib import Path

RT_ICON, RT_GROUP_ICON, RT_VERSION, RT_MANIFEST = 3, 14, 16, 24
SUBSYSTEM_WINDOWS_GUI = 2


class PeFile:
    def __init__(self, path):
        self.data = Path(path).read_bytes()
        (pe,) = struct.unpack_from("<I", self.data, 0x3C)
        assert self.data[pe:pe + 4] == b"PE\0\0", "not a PE file"
        _, count, _, _, _, optional_size, _ = struct.unpack_from("<HHIIIHH", self.data, pe + 4)
        optional = pe + 24
        (magic,) = struct.unpack_from("<H", self.data, optional)
        assert magic == 0x20B, "not a 64-bit image"
        (self.subsystem,) = struct.unpack_from("<H", self.data, optional + 68)
        self.resource_rva, _ = struct.unpack_from("<II", self.data, optional + 112 + 2 * 8)
        self.sections, self.header_at = {}, {}
        for i in range(count):
            header = optional + optional_size + 40 * i
            name = self.data[header:header + 8].rstrip(b"\0").decode()
            vsize, rva, raw_size, raw = struct.unpack_from("<IIII", self.data, header + 8)
            self.sections[name] = (rva, vsize, raw, raw_size)
            self.header_at[name] = header  # the section header's file offset

    def section_bytes(self, name):
        rva, vsize, raw, raw_size = self.sections[name]
        return self.data[raw:raw + min(vsize, raw_size)]

    def offset(self, rva):
        for start, vsize, raw, _ in self.sections.values():
            if start <= rva < start + vsize:
                return raw + rva - start
        raise ValueError(f"RVA {rva:#x} is in no section")

    def resources(self):
        """{(type id, name id): bytes} of the first language of each."""
        base = self.offset(self.resource_rva)

        def entries(directory):
            named, ids = struct.unpack_from("<HH", self.data, base + directory + 12)
            for i in range(named + ids):
                ident, target = struct.unpack_from("<II", self.data, base + directory + 16 + 8 * i)
                yield ident, target

        found = {}
        for kind, names in entries(0):
            for name, languages in entries(names & 0x7FFFFFFF):
                _, leaf = next(entries(languages & 0x7FFFFFFF))
                rva, size = struct.unpack_from("<II", self.data, base + leaf)
                found[(kind, name)] = self.data[self.offset(rva):self.offset(rva) + size]
        return found


def version_info(blob):
    """(fixed file info fields, {string name: value}) of a VS_VERSIONINFO."""
    align = lambda n: (n + 3) & ~3

    def node(pos):
        length, value_length, kind = struct.unpack_from("<HHH", blob, pos)
        key_end = pos + 6
        while blob[key_end:key_end + 2] != b"\0\0":
            key_end += 2
        key = blob[pos + 6:key_end].decode("utf-16-le")
        value_start = align(key_end + 2)
        value_size = value_length * 2 if kind == 1 else value_length
        value = blob[value_start:value_start + value_size]
        children, child = [], align(value_start + value_size)
        while child < pos + length:
            children.append(node(child))
            child = align(child + struct.unpack_from("<H", blob, child)[0])
        return key, kind, value, children

    key, _, fixed, children = node(0)
    assert key == "VS_VERSION_INFO"
    signature, _, file_ms, file_ls, product_ms, product_ls = struct.unpack_from("<6I", fixed)
    assert signature == 0xFEEF04BD
    split = lambda ms, ls: (ms >> 16, ms & 0xFFFF, ls >> 16, ls & 0xFFFF)
    fields = {"file_version": split(file_ms, file_ls), "product_version": split(product_ms, product_ls)}
    strings = {}
    for name, _, _, tables in children:
        if name == "StringFileInfo":
            for _, _, _, values in tables:
                for string_name, _, text, _ in values:
                    strings[string_name] = text.decode("utf-16-le").rstrip("\0")
    return fields, strings


def icon_images(ico_bytes):
    """[(12-byte directory entry, image bytes)] of an .ico file."""
    _, kind, count = struct.unpack_from("<HHH", ico_bytes, 0)
    assert kind == 1, "not an icon file"
    images = []
    for i in range(count):
        entry = ico_bytes[6 + 16 * i:6 + 16 * i + 16]
        size, offset = struct.unpack_from("<II", entry, 8)
        images.append((entry[:12], ico_bytes[offset:offset + size]))
    return images


def carried_icon(resources):
    """The same list for the icon a PE file carries (group 1)."""
    group = resources[(RT_GROUP_ICON, 1)]
    _, kind, count = struct.unpack_from("<HHH", group, 0)
    assert kind == 1
    images = []
    for i in range(count):
        entry = group[6 + 14 * i:6 + 14 * i + 14]
        (ident,) = struct.unpack_from("<H", entry, 12)
        images.append((entry[:12], resources[(RT_ICON, ident)]))
    return images
