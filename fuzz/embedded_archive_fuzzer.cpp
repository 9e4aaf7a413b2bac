// archive_in_file on any bytes, as `corvanta-pack verify`, list, extract and
// diff read a launcher. What it accepts from a PE file must be what the
// launcher would run: the loader's own view of the `.cvarch` section
// (loader_view.hpp, read apart from the packer's PE reader) holds the same
// bytes, and BinReader reads the same archive from them. A file that
// begins with the archive tag is the archive itself. Anything refused is
// refused by a PackError, never by another exception or a crash.
#include <cstdint>
#include <cstring>

#include "embedded_archive.hpp"
#include "loader_view.hpp"
#include "pack_error.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> file(data, size);
  std::span<const std::uint8_t> archive;
  try {
    archive = corvanta::pack::archive_in_file(file);
  } catch (const corvanta::pack::PackError&) {
    return 0;
  }
  if (size >= 2 && data[0] == 'M' && data[1] == 'Z') {
    fuzz::check(archive.empty() || (archive.data() >= data && archive.data() + archive.size() <= data + size),
                "the archive lies outside the file");
    fuzz::check_loader_agrees(file, archive);
  } else {
    fuzz::check(size >= 8 && std::memcmp(data, "corvanta", 8) == 0 && archive.data() == data &&
                    archive.size() == size,
                "a file that is no PE image was taken for other than the archive it begins with");
  }
  return 0;
}
