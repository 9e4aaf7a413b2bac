// The archive a launcher runs, found as the Windows loader and the launcher
// find it, written apart from the packer's PE reader so that the launcher
// targets have something to compare it with: the section headers read
// straight from the file, the one `.cvarch` by its eight name bytes, its
// bytes mapped from PointerToRawData rounded down to 512 (as the loader
// rounds it) for VirtualSize bytes, zeros past SizeOfRawData, then the
// 8-byte little-endian length and the archive after it.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "bin_reader.hpp"
#include "fatal.hpp"
#include "reference.hpp"

namespace fuzz {

inline std::uint64_t little_endian(std::span<const std::uint8_t> bytes, std::uint64_t at, int width) {
  std::uint64_t value = 0;
  for (int i = width - 1; i >= 0; --i) value = value << 8 | bytes[at + i];
  return value;
}

// What the loader and the launcher would see, or why they would not get
// there: a header past the end of the file, no `.cvarch` or two, a section
// that maps bytes the file does not have, a length past the section.
struct LoaderView {
  std::optional<std::vector<std::uint8_t>> archive;
  std::string problem;
};

inline LoaderView loader_view(std::span<const std::uint8_t> file) {
  LoaderView view;
  auto fits = [&](std::uint64_t at, std::uint64_t width) { return at + width <= file.size(); };
  if (!fits(0x3C, 4)) return {{}, "no e_lfanew"};
  const std::uint64_t pe = little_endian(file, 0x3C, 4);
  if (!fits(pe, 24)) return {{}, "no COFF header"};
  const std::uint64_t sections = little_endian(file, pe + 6, 2);
  const std::uint64_t table = pe + 24 + little_endian(file, pe + 20, 2);
  if (!fits(table, 40 * sections)) return {{}, "no section table"};
  static constexpr char NAME[8] = {'.', 'c', 'v', 'a', 'r', 'c', 'h', 0};
  std::optional<std::uint64_t> header;
  for (std::uint64_t i = 0; i < sections; ++i) {
    if (std::memcmp(file.data() + table + 40 * i, NAME, 8) != 0) continue;
    if (header) return {{}, "two .cvarch sections"};
    header = table + 40 * i;
  }
  if (!header) return {{}, "no .cvarch section"};
  const std::uint64_t virtual_size = little_endian(file, *header + 8, 4);
  const std::uint64_t raw_size = little_endian(file, *header + 16, 4);
  const std::uint64_t raw_offset = little_endian(file, *header + 20, 4) / 512 * 512;
  const std::uint64_t mapped_size = virtual_size ? virtual_size : raw_size;
  const std::uint64_t from_file = std::min(raw_size, mapped_size);
  if (!fits(raw_offset, from_file)) return {{}, "the section maps bytes past the end of the file"};
  // The mapped bytes: the file's, then zeros up to VirtualSize.
  auto mapped = [&](std::uint64_t at) -> std::uint8_t { return at < from_file ? file[raw_offset + at] : 0; };
  if (mapped_size < 8) return {{}, "no room for the length"};
  std::uint64_t length = 0;
  for (int i = 7; i >= 0; --i) length = length << 8 | mapped(i);
  if (length > mapped_size - 8) return {{}, "the length runs past the section"};
  // An archive that runs on into the zeros is not all in the file; past a
  // few MiB it is not built here (a launcher section's bytes are all in
  // the file, so any reader that finds it must have gone wrong).
  if (8 + length > from_file && length > (std::uint64_t{16} << 20))
    return {{}, "an archive of " + std::to_string(length) + " bytes, most of them the loader's zero fill"};
  view.archive.emplace(length);
  for (std::uint64_t i = 0; i < length; ++i) (*view.archive)[i] = mapped(8 + i);
  return view;
}

// The launcher's reader on an archive: its index, or its report.
struct ReadArchive {
  std::optional<std::string> report;
  std::vector<std::string> paths;
  std::vector<std::vector<std::uint8_t>> streams, digests;
  std::string launch_path;
  bool operator==(const ReadArchive&) const = default;
};

inline ReadArchive read_archive(std::span<const std::uint8_t> archive) {
  ReadArchive out;
  try {
    const corvanta::ArchiveIndex index = corvanta::BinReader(archive).read_index();
    for (const corvanta::FileEntry& entry : index.entries) {
      out.paths.push_back(entry.path);
      out.streams.emplace_back(entry.data.begin(), entry.data.end());
      out.digests.emplace_back(entry.md5.begin(), entry.md5.end());
    }
    out.launch_path = index.launch_path;
  } catch (const corvanta::FatalReport& report) {
    // Without the place: the two copies sit at other addresses, not other offsets.
    out.report = report.text.substr(0, report.text.find(" at bin_reader ("));
  }
  return out;
}

// What `archive_in_file` gave for a PE file must be what the launcher
// would run: the same bytes as the loader's view, read the same by BinReader.
inline void check_loader_agrees(std::span<const std::uint8_t> file, std::span<const std::uint8_t> archive) {
  const LoaderView view = loader_view(file);
  if (!view.archive) {
    std::fprintf(stderr, "the loader's view: %s\n", view.problem.c_str());
    fail("archive_in_file read an archive where the launcher finds none");
  }
  check(std::ranges::equal(*view.archive, archive), "archive_in_file read other bytes than the loader maps");
  check(read_archive(*view.archive) == read_archive(archive),
        "BinReader reads another archive from the mapped bytes");
}

}  // namespace fuzz
