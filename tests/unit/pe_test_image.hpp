// A small but complete PE32+ image for the launcher writer's tests, shaped
// like the linker's stub (code, the stub's mark, imports, base relocations,
// no resources),
// and an independent reading of what the writer produces.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "archive_bytes.hpp"
#include "bin_reader.hpp"
#include "pack_error.hpp"
#include "pack_test_tree.hpp"

namespace corvanta::pack::test {

// What `action` refuses with, or "(no error)".
inline std::string error_of(const std::function<void()>& action) {
  try {
    action();
  } catch (const PackError& error) {
    return error.what();
  }
  return "(no error)";
}


// `value` as the packer's messages write numbers in the PE headers: 0x1f0.
inline std::string hex(std::uint64_t value) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(value));
  return text;
}

inline void put_le(Bytes& out, std::size_t at, std::uint64_t value, int width) {
  for (int i = 0; i < width; ++i) out[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

inline std::uint64_t get_le(const Bytes& in, std::size_t at, int width) {
  std::uint64_t value = 0;
  for (int i = width - 1; i >= 0; --i) value = value << 8 | in.at(at + i);
  return value;
}

// The checksum as the format describes it, word by word with the carry
// folded back after every addition: a second implementation to hold the
// writer's against.
inline std::uint32_t reference_checksum(Bytes file, std::size_t field) {
  std::memset(file.data() + field, 0, 4);
  const std::size_t length = file.size();
  if (file.size() % 2) file.push_back(0);
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i < file.size(); i += 2) {
    sum += file[i] | file[i + 1] << 8;
    sum = (sum & 0xFFFF) + (sum >> 16);
  }
  return static_cast<std::uint32_t>(sum + length);
}

struct StubSection {
  std::string name;
  Bytes content;
  std::uint32_t characteristics;
  std::uint32_t virtual_size = 0;  // the content's size unless larger, as for uninitialised data
};

// The content of the stub's `.cvstub` section: its mark, as the stub's build writes it.
inline Bytes stub_mark() {
  return Bytes(corvanta::STUB_MARK, corvanta::STUB_MARK + sizeof corvanta::STUB_MARK);
}

struct StubSpec {
  std::uint16_t machine = 0x8664;
  std::uint16_t magic = 0x20B;
  std::uint16_t file_characteristics = 0x22E;  // executable, large address aware, stripped
  std::uint16_t subsystem = 2;                 // Windows GUI
  std::uint32_t section_alignment = 0x1000;
  std::uint32_t file_alignment = 0x200;
  std::uint32_t size_of_headers = 0x400;
  std::uint32_t directory_count = 16;
  std::vector<StubSection> sections = {
      {".text", random_bytes(3000, 11), 0x60000020},
      {".cvstub", stub_mark(), 0x40000040},
      {".idata", random_bytes(300, 12), 0xC0000040},
      {".reloc", random_bytes(64, 13), 0x42000040},
  };
};

inline constexpr std::size_t STUB_PE_AT = 0x80;
inline constexpr std::size_t STUB_OPTIONAL_AT = STUB_PE_AT + 24;
inline constexpr std::size_t STUB_CHECKSUM_AT = STUB_OPTIONAL_AT + 64;
inline constexpr std::uint32_t STUB_TIME_STAMP = 0x5EED1234;

// The image: each section at the next page in memory, its data at the next
// file-aligned offset; the import directory points at .idata and the base
// relocation directory at .reloc.
inline Bytes stub_image(const StubSpec& spec = {}) {
  Bytes image(spec.size_of_headers, 0);
  image[0] = 'M';
  image[1] = 'Z';
  put_le(image, 0x3C, STUB_PE_AT, 4);
  std::memcpy(image.data() + STUB_PE_AT, "PE\0\0", 4);
  const std::size_t coff = STUB_PE_AT + 4, opt = STUB_OPTIONAL_AT;
  const std::size_t optional_size = 112 + 8 * spec.directory_count;
  put_le(image, coff, spec.machine, 2);
  put_le(image, coff + 2, spec.sections.size(), 2);
  put_le(image, coff + 4, STUB_TIME_STAMP, 4);
  put_le(image, coff + 16, optional_size, 2);
  put_le(image, coff + 18, spec.file_characteristics, 2);
  put_le(image, opt, spec.magic, 2);
  put_le(image, opt + 16, 0x1000, 4);  // entry point
  put_le(image, opt + 20, 0x1000, 4);  // base of code
  put_le(image, opt + 24, 0x140000000, 8);
  put_le(image, opt + 32, spec.section_alignment, 4);
  put_le(image, opt + 36, spec.file_alignment, 4);
  put_le(image, opt + 40, 4, 2);
  put_le(image, opt + 48, 5, 2);
  put_le(image, opt + 50, 2, 2);
  put_le(image, opt + 60, spec.size_of_headers, 4);
  put_le(image, opt + 68, spec.subsystem, 2);
  put_le(image, opt + 70, 0x160, 2);  // high entropy VA, dynamic base, NX compatible
  put_le(image, opt + 72, 0x200000, 8);
  put_le(image, opt + 80, 0x1000, 8);
  put_le(image, opt + 88, 0x100000, 8);
  put_le(image, opt + 96, 0x1000, 8);
  put_le(image, opt + 108, spec.directory_count, 4);

  std::uint32_t initialized = 0;
  const std::size_t table = opt + optional_size;
  std::uint64_t rva = spec.section_alignment;
  for (std::size_t i = 0; i < spec.sections.size(); ++i) {
    const StubSection& s = spec.sections[i];
    const std::uint64_t virtual_size = std::max<std::uint64_t>(s.virtual_size, s.content.size());
    const std::size_t raw_at = image.size();
    const std::size_t raw_size =
        (s.content.size() + spec.file_alignment - 1) / spec.file_alignment * spec.file_alignment;
    const std::size_t header = table + 40 * i;
    std::memcpy(image.data() + header, s.name.data(), s.name.size());
    put_le(image, header + 8, virtual_size, 4);
    put_le(image, header + 12, rva, 4);
    put_le(image, header + 16, raw_size, 4);
    put_le(image, header + 20, raw_size ? raw_at : 0, 4);
    put_le(image, header + 36, s.characteristics, 4);
    image.insert(image.end(), s.content.begin(), s.content.end());
    image.resize(raw_at + raw_size, 0);
    if (s.characteristics & 0x40) initialized += static_cast<std::uint32_t>(raw_size);
    const std::size_t entry = s.name == ".idata"   ? 1
                              : s.name == ".reloc" ? 5
                                                   : 0;  // imports, base relocations
    if (entry && entry < spec.directory_count) {
      put_le(image, opt + 112 + 8 * entry, rva, 4);
      put_le(image, opt + 116 + 8 * entry, s.content.size(), 4);
    }
    rva += (virtual_size + spec.section_alignment - 1) / spec.section_alignment * spec.section_alignment;
  }
  put_le(image, opt + 8, initialized, 4);
  put_le(image, opt + 56, rva, 4);  // SizeOfImage
  put_le(image, STUB_CHECKSUM_AT, reference_checksum(image, STUB_CHECKSUM_AT), 4);
  return image;
}

// One section header of an image, read straight from the bytes.
struct ReadSection {
  std::string name;
  std::uint32_t virtual_size, rva, raw_size, raw_offset, characteristics;
};

// The file offset of the first section header.
inline std::size_t section_table_of(const Bytes& image) {
  const std::size_t coff = get_le(image, 0x3C, 4) + 4;
  return coff + 20 + get_le(image, coff + 16, 2);
}

// The file offset of the header of the first section called `name`; its
// fields: VirtualSize at +8, VirtualAddress +12, SizeOfRawData +16,
// PointerToRawData +20.
inline std::size_t section_header_of(const Bytes& image, const std::string& name) {
  const std::size_t table = section_table_of(image);
  for (std::size_t i = 0; i < get_le(image, get_le(image, 0x3C, 4) + 6, 2); ++i) {
    const char* field = reinterpret_cast<const char*>(image.data() + table + 40 * i);
    if (std::string(field, strnlen(field, 8)) == name) return table + 40 * i;
  }
  throw std::runtime_error("no section " + name);
}

inline std::vector<ReadSection> sections_of(const Bytes& image) {
  const std::size_t pe = get_le(image, 0x3C, 4), coff = pe + 4;
  const std::size_t table = section_table_of(image);
  std::vector<ReadSection> out;
  for (std::size_t i = 0; i < get_le(image, coff + 2, 2); ++i) {
    const std::size_t h = table + 40 * i;
    const char* name = reinterpret_cast<const char*>(image.data() + h);
    out.push_back({std::string(name, strnlen(name, 8)), static_cast<std::uint32_t>(get_le(image, h + 8, 4)),
                   static_cast<std::uint32_t>(get_le(image, h + 12, 4)),
                   static_cast<std::uint32_t>(get_le(image, h + 16, 4)),
                   static_cast<std::uint32_t>(get_le(image, h + 20, 4)),
                   static_cast<std::uint32_t>(get_le(image, h + 36, 4))});
  }
  return out;
}

inline const ReadSection& section_of(const std::vector<ReadSection>& sections, const std::string& name) {
  for (const ReadSection& s : sections)
    if (s.name == name) return s;
  throw std::runtime_error("no section " + name);
}

inline Bytes joined(const std::vector<ByteView>& pieces) {
  Bytes out;
  for (ByteView piece : pieces) out.insert(out.end(), piece.begin(), piece.end());
  return out;
}

}  // namespace corvanta::pack::test
