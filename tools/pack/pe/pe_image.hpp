// Reads the headers of a 64-bit PE image and appends sections to it: what
// turns the prebuilt launcher stub into a launcher without a linker. Only
// appends: code, imports, base relocations and every existing section stay
// byte for byte where the linker put them.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "byte_view.hpp"

namespace corvanta::pack {

// IMAGE_SCN_CNT_INITIALIZED_DATA | IMAGE_SCN_MEM_READ: read-only data.
inline constexpr std::uint32_t READ_ONLY_DATA = 0x40000040;
// Data directory entries.
inline constexpr std::size_t RESOURCE_DIRECTORY = 2;
inline constexpr std::size_t CERTIFICATE_DIRECTORY = 4;
// Appended sections start on a page in the file as in memory, whatever the
// image's own file alignment: the loader can then map them (Wine maps only
// page-aligned sections and copies the others at every start). The section
// before each one owns the padding up to it, so no byte between two
// sections is left to no section.
inline constexpr std::uint32_t PAGE_SIZE = 4096;
// SizeOfImage and every offset are 32-bit fields.
inline constexpr std::uint64_t IMAGE_SIZE_LIMIT = std::uint64_t{1} << 32;

// The COFF header fields that tell a program for x86-64 from a DLL or
// another machine's.
inline constexpr std::uint16_t MACHINE_X86_64 = 0x8664;
// IMAGE_FILE_EXECUTABLE_IMAGE and IMAGE_FILE_DLL, named apart from the
// macros windows.h defines for them.
inline constexpr std::uint16_t COFF_EXECUTABLE_IMAGE = 0x0002;
inline constexpr std::uint16_t COFF_DLL = 0x2000;
// The DOS header's bytes that point at the PE signature (e_lfanew at 0x3C),
// and the signature with the COFF header: what a reader needs to read of a
// file to find its machine and characteristics.
inline constexpr std::size_t DOS_HEADER_SIZE = 64;
inline constexpr std::size_t SIGNATURE_AND_COFF_SIZE = 24;

struct CoffFields {
  std::uint16_t machine = 0;
  std::uint16_t characteristics = 0;  // IMAGE_FILE_*
};

// Whether `file` begins with the DOS header's "MZ", as every PE image does.
bool has_mz_mark(ByteView file);
// Whether `at_signature` begins with the "PE\0\0" signature.
bool has_pe_signature(ByteView at_signature);

// Where the "PE\0\0" signature lies, from the file's first bytes; nothing
// when they are fewer than DOS_HEADER_SIZE or do not begin with "MZ".
std::optional<std::uint32_t> pe_signature_offset(ByteView dos_header);
// The COFF fields from the bytes at the signature; nothing when they are
// fewer than SIGNATURE_AND_COFF_SIZE or begin with no "PE\0\0".
std::optional<CoffFields> coff_fields(ByteView at_signature);

struct PeSection {
  std::string name;  // the 8 bytes less their trailing NULs: equal names are equal fields
  std::uint32_t virtual_size = 0;
  std::uint32_t virtual_address = 0;
  std::uint32_t raw_size = 0;
  std::uint32_t raw_offset = 0;
  std::uint32_t characteristics = 0;
};

struct DataDirectory {
  std::uint32_t rva = 0;
  std::uint32_t size = 0;
};

// What the writer needs of the headers, with the file offsets of the fields
// it updates.
struct PeHeaders {
  std::uint64_t coff = 0;           // the COFF file header, after "PE\0\0"
  std::uint64_t optional = 0;       // the PE32+ optional header
  std::uint64_t section_table = 0;  // the first section header
  std::uint32_t time_stamp = 0;
  std::uint16_t file_characteristics = 0;  // IMAGE_FILE_* of the COFF header
  std::uint16_t subsystem = 0;
  std::uint32_t section_alignment = 0;
  std::uint32_t file_alignment = 0;
  std::uint32_t size_of_headers = 0;
  std::uint32_t size_of_image = 0;
  std::uint32_t checksum = 0;
  std::vector<DataDirectory> directories;
  std::vector<PeSection> sections;

  const PeSection* section(const std::string& name) const;
  std::uint64_t checksum_offset() const { return optional + 64; }
  std::uint64_t time_stamp_offset() const { return coff + 4; }
};

// Parses the headers of an x86-64 PE32+ image; throws PackError ("not a
// valid PE image: <why>") when they are missing, cut short or inconsistent.
PeHeaders read_pe_headers(ByteView file);

// The image's certificate table (its directory entry holds a file offset,
// not an address), or nothing when it carries none; throws PackError when
// the table runs past the end of `file`.
std::optional<ByteView> certificate_table(ByteView file, const PeHeaders& headers);

// What makes the section table one the loader could map in another way than
// it reads, or that the writer could not extend; nothing when there is none.
// In table order each section must start, in the file and in memory, after
// the headers and after the one before it ends (in memory, rounded up to
// the section alignment, as the loader maps it), so that no byte belongs to
// two sections and no two sections share an address; raw offsets and sizes
// must be multiples of the file alignment, itself at least the 512 bytes to
// which the loader rounds a section's file offset down: the bytes a reader
// finds at PointerToRawData are then the ones the loader maps.
std::optional<std::string> section_layout_problem(const PeHeaders& headers);

// The bytes of `section` as the loader maps them from `file`: those in the
// file up to its VirtualSize (a VirtualSize of 0 means the raw size). For a
// file whose headers read_pe_headers accepted.
ByteView section_bytes(ByteView file, const PeSection& section);

// The PE header checksum of `file`: its 16-bit little-endian words summed
// with the carry folded back in after each addition, the 4 bytes of the
// CheckSum field counted as zero, plus the file's length.
std::uint32_t pe_checksum(ByteView file, std::uint64_t checksum_offset);

// The same sum fed in pieces, for an output held as several buffers.
class PeChecksum {
 public:
  explicit PeChecksum(std::uint64_t checksum_offset) : field_(checksum_offset) {}
  void add(ByteView bytes);
  std::uint32_t finish() const;

 private:
  std::uint64_t field_;
  std::uint64_t position_ = 0;
  std::uint64_t sum_ = 0;  // folded at the end: the same result as folding each time
  std::uint8_t low_ = 0;   // the low byte of a word cut by a piece's end
};

// Where an appended section of a given size lands.
struct Placement {
  std::uint32_t virtual_address = 0;
  std::uint32_t raw_offset = 0;
  std::uint32_t raw_size = 0;   // the content padded to the file alignment; the padding to the next section joins it
  std::uint64_t image_end = 0;  // SizeOfImage with this section
};

// An image with sections appended, held as pieces so that a large archive
// is never copied: the updated headers and the stub's sections, then each
// new section's padding and content.
class PeWriter {
 public:
  // Checks `stub` (see read_pe_headers) and that sections can be appended:
  // a section table in order (see section_layout_problem), no bytes after
  // its last section (a signature or symbols), no certificate table, a
  // section alignment of at least a page. `stub` must outlive the
  // writer, as must the parts of each section.
  explicit PeWriter(ByteView stub);

  const PeHeaders& headers() const { return headers_; }

  // Where a section of `content_size` bytes would go next; throws PackError
  // when the image would reach 4 GiB.
  Placement place(std::uint64_t content_size) const;

  // Appends a section whose content is `parts`, one after the other; returns
  // its RVA. Throws PackError when a section of that name exists, when the
  // headers have no room for one more section header, or when the image
  // would reach 4 GiB (see place).
  std::uint32_t add_section(const std::string& name, std::vector<ByteView> parts,
                            std::uint32_t characteristics = READ_ONLY_DATA);

  // Points a data directory entry at a range.
  void set_directory(std::size_t index, std::uint32_t rva, std::uint32_t size);

  void set_time_stamp(std::uint32_t time_stamp);

  // The output's pieces with the checksum computed; valid until the writer
  // changes or goes away.
  std::vector<ByteView> finish();

  // The MD5 of the output as it stands with a zero time stamp and checksum:
  // a fingerprint of everything else.
  std::array<std::uint8_t, 16> content_digest();

  std::uint64_t size() const;

 private:
  void put(std::uint64_t offset, std::uint64_t value, int width);
  // Grows the raw size of the section whose bytes end the file so far to
  // reach `offset`, where the next one starts. A verifier that hashes an
  // image section by section, as the Authenticode method says, skips bytes
  // no section owns, and would then find another digest than one that
  // hashes the file as it lies; VirtualSize stays, so the loader maps what
  // it mapped before.
  void own_padding_up_to(std::uint32_t offset);
  void add_initialized_data(std::uint64_t bytes);
  std::vector<ByteView> pieces() const;

  ByteView stub_;
  PeHeaders headers_;
  std::vector<std::uint8_t> head_;  // the stub's headers, updated
  struct Added {
    Placement placement;
    std::uint32_t padding_before = 0;
    std::vector<ByteView> parts;
    std::uint64_t size = 0;
  };
  std::vector<Added> added_;
  std::vector<std::uint8_t> zeros_;  // padding, at most one alignment long
};

}  // namespace corvanta::pack
