#include "pe_image.hpp"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "byte_order.hpp"
#include "md5.hpp"
#include "pack_error.hpp"

namespace corvanta::pack {

namespace {

constexpr std::uint64_t SECTION_HEADER_SIZE = 40;
constexpr std::uint16_t PE32_PLUS = 0x20B;
constexpr std::uint64_t OPTIONAL_FIXED_SIZE = 112;  // PE32+ fields before the data directories
constexpr std::uint32_t CONTAINS_INITIALIZED_DATA = 0x40;
constexpr std::uint32_t MAX_FILE_ALIGNMENT = 0x10000;
// Wine's loader, like Windows', rounds PointerToRawData down to a multiple of
// this when it maps a section, whatever the file alignment says.
constexpr std::uint32_t LOADER_SECTOR = 512;

[[noreturn]] void invalid(const std::string& why) { throw PackError("not a valid PE image: " + why); }

// Header fields read through here end in a PackError when the file is cut short, instead of a read
// past the buffer. Offsets are 64-bit, so sums of 32-bit header values do not wrap.
std::uint64_t load(ByteView bytes, std::uint64_t offset, int width) {
  if (offset + width > bytes.size()) invalid("the headers run past the end of the file");
  return load_le(bytes, offset, width);
}

// Subtracting 1 flips the lowest set bit and those below it, so the AND is 0 only when that was
// the sole bit: 0x200 & 0x1FF is 0, but 0x300 & 0x2FF is 0x200.
bool power_of_two(std::uint64_t value) { return value != 0 && (value & (value - 1)) == 0; }

// With alignment 0x1000, 0x1234 becomes 0x2000 and 0x2000 stays as it is. The alignment must not
// be 0, which read_pe_headers ensures for the values taken from a file.
std::uint64_t align_up(std::uint64_t value, std::uint64_t alignment) {
  return (value + alignment - 1) / alignment * alignment;
}

std::string hex(std::uint64_t value) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(value));
  return text;
}

// The end of a section in memory: a linker that leaves VirtualSize 0 means
// the raw size.
std::uint64_t memory_end(const PeSection& section) {
  return std::uint64_t{section.virtual_address} +
         (section.virtual_size ? section.virtual_size : section.raw_size);
}

}  // namespace

bool has_mz_mark(ByteView file) { return file.size() >= 2 && file[0] == 'M' && file[1] == 'Z'; }

bool has_pe_signature(ByteView at_signature) {
  return at_signature.size() >= 4 && std::memcmp(at_signature.data(), "PE\0\0", 4) == 0;
}

std::optional<std::uint32_t> pe_signature_offset(ByteView dos_header) {
  if (dos_header.size() < DOS_HEADER_SIZE || !has_mz_mark(dos_header)) return std::nullopt;
  return static_cast<std::uint32_t>(load_le(dos_header, 0x3C, 4));
}

std::optional<CoffFields> coff_fields(ByteView at_signature) {
  if (at_signature.size() < SIGNATURE_AND_COFF_SIZE || !has_pe_signature(at_signature)) return std::nullopt;
  return CoffFields{static_cast<std::uint16_t>(load_le(at_signature, 4, 2)),
                    static_cast<std::uint16_t>(load_le(at_signature, 22, 2))};
}

const PeSection* PeHeaders::section(const std::string& name) const {
  for (const PeSection& s : sections)
    if (s.name == name) return &s;
  return nullptr;
}

PeHeaders read_pe_headers(ByteView file) {
  if (!has_mz_mark(file)) invalid("no \"MZ\" header");
  const std::optional<std::uint32_t> pe = pe_signature_offset(file);
  if (!pe) invalid("the headers run past the end of the file");
  const std::optional<CoffFields> coff = *pe < file.size() ? coff_fields(file.subspan(*pe)) : std::nullopt;
  if (!coff && std::uint64_t{*pe} + 4 <= file.size() && !has_pe_signature(file.subspan(*pe)))
    invalid("no \"PE\\0\\0\" signature");
  if (!coff) invalid("the headers run past the end of the file");
  PeHeaders h;
  h.coff = *pe + 4;
  if (coff->machine != MACHINE_X86_64) invalid("not an x86-64 image (machine " + hex(coff->machine) + ")");
  const std::uint64_t section_count = load(file, h.coff + 2, 2);
  h.time_stamp = static_cast<std::uint32_t>(load(file, h.coff + 4, 4));
  h.file_characteristics = coff->characteristics;
  const std::uint64_t optional_size = load(file, h.coff + 16, 2);
  h.optional = h.coff + 20;
  h.section_table = h.optional + optional_size;
  if (optional_size < OPTIONAL_FIXED_SIZE || load(file, h.optional, 2) != PE32_PLUS)
    invalid("not a 64-bit (PE32+) image");

  h.section_alignment = static_cast<std::uint32_t>(load(file, h.optional + 32, 4));
  h.file_alignment = static_cast<std::uint32_t>(load(file, h.optional + 36, 4));
  h.size_of_image = static_cast<std::uint32_t>(load(file, h.optional + 56, 4));
  h.size_of_headers = static_cast<std::uint32_t>(load(file, h.optional + 60, 4));
  h.checksum = static_cast<std::uint32_t>(load(file, h.checksum_offset(), 4));
  h.subsystem = static_cast<std::uint16_t>(load(file, h.optional + 68, 2));
  if (!power_of_two(h.file_alignment) || !power_of_two(h.section_alignment) ||
      h.section_alignment < h.file_alignment)
    invalid("section alignment " + hex(h.section_alignment) + " and file alignment " + hex(h.file_alignment) +
            " are not powers of two with the first the larger");
  if (h.file_alignment > MAX_FILE_ALIGNMENT)
    invalid("file alignment " + hex(h.file_alignment) + " is above the format's 64 KiB");

  const std::uint64_t directory_count = load(file, h.optional + 108, 4);
  if (OPTIONAL_FIXED_SIZE + 8 * directory_count > optional_size)
    invalid("the data directories run past the optional header");
  for (std::uint64_t i = 0; i < directory_count; ++i)
    h.directories.push_back(
        {static_cast<std::uint32_t>(load(file, h.optional + OPTIONAL_FIXED_SIZE + 8 * i, 4)),
         static_cast<std::uint32_t>(load(file, h.optional + OPTIONAL_FIXED_SIZE + 8 * i + 4, 4))});

  const std::uint64_t table_end = h.section_table + SECTION_HEADER_SIZE * section_count;
  if (table_end > h.size_of_headers || h.size_of_headers > file.size())
    invalid("the section table runs past the headers");
  for (std::uint64_t i = 0; i < section_count; ++i) {
    const std::uint64_t at = h.section_table + SECTION_HEADER_SIZE * i;
    PeSection s;
    s.name.assign(reinterpret_cast<const char*>(file.data() + at), 8);
    while (!s.name.empty() && s.name.back() == '\0') s.name.pop_back();
    s.virtual_size = static_cast<std::uint32_t>(load(file, at + 8, 4));
    s.virtual_address = static_cast<std::uint32_t>(load(file, at + 12, 4));
    s.raw_size = static_cast<std::uint32_t>(load(file, at + 16, 4));
    s.raw_offset = static_cast<std::uint32_t>(load(file, at + 20, 4));
    s.characteristics = static_cast<std::uint32_t>(load(file, at + 36, 4));
    if (s.raw_size != 0 &&
        (s.raw_offset < h.size_of_headers || std::uint64_t{s.raw_offset} + s.raw_size > file.size()))
      invalid("section " + s.name + " lies outside the file's data");
    h.sections.push_back(std::move(s));
  }
  return h;
}

std::optional<ByteView> certificate_table(ByteView file, const PeHeaders& headers) {
  if (headers.directories.size() <= CERTIFICATE_DIRECTORY) return std::nullopt;
  // For this one directory the rva member is a file offset, so it is compared with the file's size
  // and used without mapping it through a section.
  const DataDirectory table = headers.directories[CERTIFICATE_DIRECTORY];
  if (table.size == 0) return std::nullopt;
  if (std::uint64_t{table.rva} + table.size > file.size())
    throw PackError("not a valid launcher: the certificate table runs past the end of the file");
  return file.subspan(table.rva, table.size);
}

// Walks the table once in its stored order and returns the first fault in words, or nothing when
// the sections rise without overlap both in the file and in memory. Callers add their own context
// to the text.
std::optional<std::string> section_layout_problem(const PeHeaders& h) {
  if (h.file_alignment < LOADER_SECTOR)
    return "file alignment " + hex(h.file_alignment) + " is below the " + std::to_string(LOADER_SECTOR) +
           " bytes the loader rounds section offsets to";
  // Where the last one with bytes there ends, in the file and in memory, and
  // its name for the message; a section empty in memory still takes its address.
  std::uint64_t file_end = h.size_of_headers, memory_end_so_far = align_up(h.size_of_headers, h.section_alignment);
  std::uint64_t last_address = 0;
  std::string in_file = "the headers", in_memory = "the headers";
  for (const PeSection& s : h.sections) {
    if (s.raw_offset % h.file_alignment)
      return "section " + s.name + " starts at file offset " + hex(s.raw_offset) +
             ", not a multiple of the file alignment " + hex(h.file_alignment) + " (the loader reads it from " +
             hex(s.raw_offset & ~std::uint64_t{LOADER_SECTOR - 1}) + ")";
    if (s.raw_size % h.file_alignment)
      return "section " + s.name + " has " + hex(s.raw_size) +
             " bytes in the file, not a multiple of the file alignment " + hex(h.file_alignment);
    // A section without raw data takes no room in the file and leaves file_end and in_file alone,
    // though its memory range is still checked below.
    if (s.raw_size) {
      if (s.raw_offset < file_end)
        return "section " + s.name + " starts at file offset " + hex(s.raw_offset) + ", before " + in_file +
               " ends at " + hex(file_end) + ": sections overlap or are out of order in the file";
      file_end = std::uint64_t{s.raw_offset} + s.raw_size;
      in_file = s.name;
    }
    // The second test is for a section of size 0 in memory: its end equals its start, so the first
    // test alone would let the next section share its address.
    if (s.virtual_address < memory_end_so_far || s.virtual_address <= last_address)
      return "section " + s.name + " starts at address " + hex(s.virtual_address) + ", before " + in_memory +
             " ends at " + hex(memory_end_so_far) + ": sections overlap or are out of order in memory";
    last_address = s.virtual_address;
    // Rounded up because the next section can start only on an aligned address: one at 0x1000 with
    // 0x1234 bytes ends at 0x2234, so the next may begin at 0x3000.
    memory_end_so_far = align_up(memory_end(s), h.section_alignment);
    in_memory = s.name;
  }
  return std::nullopt;
}

// The smaller size wins: a raw size above VirtualSize is file padding, and a VirtualSize above the
// raw size is memory the loader fills with zeros, with no bytes in the file to return.
ByteView section_bytes(ByteView file, const PeSection& section) {
  const std::uint32_t mapped =
      section.virtual_size ? std::min(section.virtual_size, section.raw_size) : section.raw_size;
  return file.subspan(section.raw_offset, mapped);
}

// Adds the file as little-endian 16-bit words, counting the four CheckSum bytes as 0. Pieces may
// be of any length but must come in file order, since position_ carries the parity across calls.
// The bytes 01 02 03 away from the field add 0x0201 and leave 03 in low_, whether given at once or
// as 01 and then 02 03.
void PeChecksum::add(ByteView bytes) {
  const std::uint64_t field_end = field_ + 4;
  for (std::size_t i = 0; i < bytes.size();) {
    const std::uint64_t at = position_ + i;
    if (at % 2 == 0 && i + 1 < bytes.size() && (at + 2 <= field_ || at >= field_end)) {
      // sum_ collects carries instead of folding them after each word; finish folds them all at
      // once with the same result.
      sum_ += bytes[i] | std::uint32_t{bytes[i + 1]} << 8;
      i += 2;
      continue;
    }
    // A word cut by the piece's end or touching the CheckSum field.
    const std::uint8_t byte = at >= field_ && at < field_end ? 0 : bytes[i];
    // An even position holds the low half of a word, kept in low_ until its other half arrives,
    // perhaps in the next piece.
    if (at % 2 == 0)
      low_ = byte;
    else
      sum_ += low_ | std::uint32_t{byte} << 8;
    ++i;
  }
  position_ += bytes.size();
}

std::uint32_t PeChecksum::finish() const {
  std::uint64_t sum = sum_ + (position_ % 2 ? low_ : 0);  // an odd last byte is a word of its own
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  // The file length is added after the folding. For the bytes 01 02 03 the sum is 0x0201 + 0x0003
  // = 0x0204, and the result 0x0207.
  return static_cast<std::uint32_t>(sum + position_);
}

std::uint32_t pe_checksum(ByteView file, std::uint64_t checksum_offset) {
  PeChecksum checksum(checksum_offset);
  checksum.add(file);
  return checksum.finish();
}

// Refuses a stub whose layout would break once sections are appended, so the other methods can
// rely on it: the data ends exactly at the end of the stub, a resource directory entry exists, and
// sections are in order and aligned to at least a page.
PeWriter::PeWriter(ByteView stub) : stub_(stub), headers_(read_pe_headers(stub)) {
  std::uint64_t data_end = headers_.size_of_headers;
  for (const PeSection& s : headers_.sections)
    if (s.raw_size) data_end = std::max<std::uint64_t>(data_end, std::uint64_t{s.raw_offset} + s.raw_size);
  // Whatever follows the sections (a signature, a symbol table) would end up
  // between them and the appended ones, pointing nowhere useful.
  if (stub.size() > data_end)
    throw PackError(
        "the stub has " + std::to_string(stub.size() - data_end) +
        " bytes after its last section (a signature or symbols?): use an unsigned, stripped stub");
  if (headers_.directories.size() > CERTIFICATE_DIRECTORY && headers_.directories[CERTIFICATE_DIRECTORY].size)
    throw PackError("the stub is signed: sign the launcher, not the stub");
  if (headers_.directories.size() <= RESOURCE_DIRECTORY)
    throw PackError("the stub's headers have no resource directory entry");
  if (headers_.section_alignment < PAGE_SIZE)
    throw PackError("the stub's section alignment " + hex(headers_.section_alignment) + " is below a page");
  if (std::optional<std::string> problem = section_layout_problem(headers_))
    throw PackError("the stub's section table is not one sections can be appended to: " + *problem);
  // Only the headers are copied, because only they are edited. head_ keeps this length from now
  // on, so the views pieces() takes of it stay valid while put changes its bytes.
  head_.assign(stub.begin(), stub.begin() + headers_.size_of_headers);
  // One shared run of zeros serves all padding. A gap is always shorter than the larger of the
  // file alignment and a page, so a view of its first bytes is enough.
  zeros_.assign(std::max(headers_.file_alignment, PAGE_SIZE), 0);
}

void PeWriter::put(std::uint64_t offset, std::uint64_t value, int width) {
  store_le(head_, offset, value, width);
}

// Works out where the next section would go without changing the writer, so it can be asked in
// advance. With section alignment 0x1000 and file alignment 0x200, after a last section at 0x5000
// of 0x1A0 bytes, content of 0x2345 bytes gets address 0x6000, raw size 0x2400 and image end
// 0x9000.
Placement PeWriter::place(std::uint64_t content_size) const {
  std::uint64_t memory = 0;
  for (const PeSection& s : headers_.sections) memory = std::max(memory, memory_end(s));
  Placement p;
  const std::uint64_t rva = align_up(memory, headers_.section_alignment);
  // The offset is aligned to a page even where the file alignment is smaller, so that each added
  // section starts on a page of its own in the file.
  const std::uint64_t raw_offset = align_up(size(), std::max(headers_.file_alignment, PAGE_SIZE));
  const std::uint64_t raw_size = align_up(content_size, headers_.file_alignment);
  p.image_end = align_up(rva + content_size, headers_.section_alignment);
  // Computed in 64 bits and tested before the casts below, which therefore lose nothing.
  if (p.image_end >= IMAGE_SIZE_LIMIT || raw_offset + raw_size >= IMAGE_SIZE_LIMIT)
    throw PackError("the image would take " + std::to_string(std::max(p.image_end, raw_offset + raw_size)) +
                    " bytes; a PE image must stay below 4 GiB (" + std::to_string(IMAGE_SIZE_LIMIT) +
                    " bytes)");
  p.virtual_address = static_cast<std::uint32_t>(rva);
  p.raw_offset = static_cast<std::uint32_t>(raw_offset);
  p.raw_size = static_cast<std::uint32_t>(raw_size);
  return p;
}

// Each refusal comes before the first write, so a section that is turned down leaves the writer as
// it was. The parts are kept as views: their bytes must stay in place and unchanged until the
// output has been written.
std::uint32_t PeWriter::add_section(const std::string& name, std::vector<ByteView> parts,
                                    std::uint32_t characteristics) {
  if (name.empty() || name.size() > 8) throw PackError("section name \"" + name + "\": one to eight bytes");
  if (headers_.section(name)) throw PackError("the stub already has a " + name + " section");
  std::uint64_t content_size = 0;
  for (ByteView part : parts) content_size += part.size();
  if (content_size == 0) throw PackError("section " + name + ": no content");
  const std::uint64_t header = headers_.section_table + SECTION_HEADER_SIZE * headers_.sections.size();
  std::uint64_t first_data = headers_.size_of_headers;
  for (const PeSection& s : headers_.sections)
    if (s.raw_size) first_data = std::min<std::uint64_t>(first_data, s.raw_offset);
  // The new header takes bytes the linker left zero between the section
  // table and the first section's data; anything else there is in use.
  bool room = header + SECTION_HEADER_SIZE <= first_data &&
              std::all_of(head_.begin() + header, head_.begin() + header + SECTION_HEADER_SIZE,
                          [](std::uint8_t b) { return b == 0; });
  // The bounds test comes first in `room` so that all_of stays within head_. An all-zero gap also
  // means a short name needs no padding of its own.
  if (!room) throw PackError("the stub's headers have no room for another section header (" + name + ")");

  const Placement p = place(content_size);
  // Must run before the new section enters headers_.sections or added_, because it finds the
  // current last section through them. If that one was added here, its raw size now reaches
  // p.raw_offset.
  own_padding_up_to(p.raw_offset);
  std::memcpy(head_.data() + header, name.data(), name.size());
  put(header + 8, content_size, 4);  // VirtualSize: the content, unpadded
  put(header + 12, p.virtual_address, 4);
  put(header + 16, p.raw_size, 4);
  put(header + 20, p.raw_offset, 4);
  put(header + 36, characteristics, 4);

  headers_.sections.push_back({name, static_cast<std::uint32_t>(content_size), p.virtual_address, p.raw_size,
                               p.raw_offset, characteristics});
  put(headers_.coff + 2, headers_.sections.size(), 2);  // NumberOfSections
  headers_.size_of_image = static_cast<std::uint32_t>(p.image_end);
  put(headers_.optional + 56, headers_.size_of_image, 4);
  if (characteristics & CONTAINS_INITIALIZED_DATA) add_initialized_data(p.raw_size);
  // size() still describes the image without this section. For the first added section the gap
  // after the stub becomes padding_before; for later ones the previous section has taken the gap
  // over, and this is 0.
  added_.push_back({p, static_cast<std::uint32_t>(p.raw_offset - size()), std::move(parts), content_size});
  return p.virtual_address;
}

// Extends the section that ends last in the file up to `offset`, so no bytes lie between sections
// without an owner. Its size in memory is left alone. For example, a section at 0x400 with 0x3200
// raw bytes ends at 0x3600; for an offset of 0x4000 it grows by 0xA00 to 0x3C00.
void PeWriter::own_padding_up_to(std::uint32_t offset) {
  std::size_t last = headers_.sections.size();
  for (std::size_t i = 0; i < headers_.sections.size(); ++i) {
    const PeSection& s = headers_.sections[i];
    if (s.raw_size && (last == headers_.sections.size() ||
                       s.raw_offset + std::uint64_t{s.raw_size} >
                           headers_.sections[last].raw_offset + std::uint64_t{headers_.sections[last].raw_size}))
      last = i;
  }
  if (last == headers_.sections.size()) return;  // no section has bytes: the padding follows the headers
  PeSection& s = headers_.sections[last];
  const std::uint32_t growth = offset - (s.raw_offset + s.raw_size);
  if (growth == 0) return;
  const std::uint64_t header = headers_.section_table + SECTION_HEADER_SIZE * last;
  // A VirtualSize of 0 means the raw size: written out, the section keeps
  // the size in memory it had.
  if (s.virtual_size == 0) put(header + 8, s.virtual_size = s.raw_size, 4);
  put(header + 16, s.raw_size += growth, 4);
  if (s.characteristics & CONTAINS_INITIALIZED_DATA) add_initialized_data(growth);
  // Added sections are the last added_.size() entries of headers_.sections: with five sections of
  // which one was added, index 4 is added_[0]. Its copy of the raw size must follow, since
  // pieces() and size() read it from there.
  if (last >= headers_.sections.size() - added_.size())
    added_[last - (headers_.sections.size() - added_.size())].placement.raw_size = s.raw_size;
}

void PeWriter::add_initialized_data(std::uint64_t bytes) {
  const std::uint64_t initialized = load(head_, headers_.optional + 8, 4) + bytes;
  // Held at the 32-bit maximum, so the total cannot wrap to a small number.
  put(headers_.optional + 8, std::min<std::uint64_t>(initialized, UINT32_MAX), 4);  // SizeOfInitializedData
}

// Changes the parsed entry and the raw header together, so later reads of headers() agree with the
// output.
void PeWriter::set_directory(std::size_t index, std::uint32_t rva, std::uint32_t size) {
  if (index >= headers_.directories.size())
    throw PackError("the stub has no data directory entry " + std::to_string(index));
  headers_.directories[index] = {rva, size};
  put(headers_.optional + OPTIONAL_FIXED_SIZE + 8 * index, rva, 4);
  put(headers_.optional + OPTIONAL_FIXED_SIZE + 8 * index + 4, size, 4);
}

void PeWriter::set_time_stamp(std::uint32_t time_stamp) {
  headers_.time_stamp = time_stamp;
  put(headers_.time_stamp_offset(), time_stamp, 4);
}

// The order is the file's: edited headers, the rest of the stub untouched, then for each added
// section the gap before it, its parts and zeros up to its raw size. The views point into this
// object, the stub and the callers' buffers.
std::vector<ByteView> PeWriter::pieces() const {
  std::vector<ByteView> out{head_, stub_.subspan(headers_.size_of_headers)};
  for (const Added& a : added_) {
    out.push_back(ByteView(zeros_).first(a.padding_before));
    out.insert(out.end(), a.parts.begin(), a.parts.end());
    out.push_back(ByteView(zeros_).first(a.placement.raw_size - a.size));
  }
  return out;
}

// Without added sections the image is as long as the stub; after that it ends with the last added
// section, since each is placed after all earlier data.
std::uint64_t PeWriter::size() const {
  return added_.empty()
             ? stub_.size()
             : std::uint64_t{added_.back().placement.raw_offset} + added_.back().placement.raw_size;
}

// Hashes the image with the time stamp and checksum taken as 0, so a stamp derived from the digest
// does not feed back into it. The old stamp is put back afterwards, while the CheckSum field stays
// 0 until finish fills it.
std::array<std::uint8_t, 16> PeWriter::content_digest() {
  const std::uint32_t time_stamp = headers_.time_stamp;
  put(headers_.time_stamp_offset(), 0, 4);
  put(headers_.checksum_offset(), 0, 4);
  Md5 md5;
  for (ByteView piece : pieces()) md5.update(piece);
  put(headers_.time_stamp_offset(), time_stamp, 4);
  return md5.finish();
}

std::vector<ByteView> PeWriter::finish() {
  put(headers_.checksum_offset(), 0, 4);
  PeChecksum checksum(headers_.checksum_offset());
  std::vector<ByteView> out = pieces();
  for (ByteView piece : out) checksum.add(piece);
  headers_.checksum = checksum.finish();
  // `out` holds a view of head_, so the checksum written here shows in the pieces already
  // collected. A later change to the headers would make it stale.
  put(headers_.checksum_offset(), headers_.checksum, 4);
  return out;
}

}  // namespace corvanta::pack
