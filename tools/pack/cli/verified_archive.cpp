#include "verified_archive.hpp"

#include <charconv>
#include <new>

#include "archive_rules.hpp"
#include "input_file.hpp"
#include "embedded_archive.hpp"
#include "windows_names.hpp"
#include "pack_error.hpp"
#include "platform.hpp"
#include "parallel.hpp"
#include "pe_image.hpp"

namespace corvanta::pack {

VerifiedArchive::VerifiedArchive(const std::string& name, unsigned jobs)
    : name_(name), file_(read_file(platform::path_of(name))), check_(checked(file_, name, jobs)) {
  if (!has_mz_mark(file_)) return;  // an archive: checked() found its tag
  try {
    launcher_ = read_launcher_info(file_);
  } catch (const PackError& error) {
    throw PackError(name + ": " + error.what());
  }
}

ByteView archive_in_named_file(ByteView file, const std::string& name) {
  try {
    return archive_in_file(file);
  } catch (const PackError& error) {  // a damaged PE image
    throw PackError(name + ": " + error.what());
  }
}

ArchiveCheck VerifiedArchive::checked(const std::vector<std::uint8_t>& file, const std::string& name,
                                      unsigned jobs) {
  const ByteView archive = archive_in_named_file(file, name);
  ArchiveCheck check;
  try {
    // Decoding can need far more memory than the file's own size, so running out is reported as a
    // failure of this file.
    check = check_named_archive(archive, name, jobs);
  } catch (const std::bad_alloc&) {
    throw PackError(name + ": cannot decode it for the check: out of memory");
  }
  if (std::optional<std::string> fault = first_fault(check)) throw PackError(name + ": " + *fault);
  return check;
}

// `.\data\a.txt` gives `DATA\A.TXT`, and with `levels` 1 just `DATA`, the key of its top folder.
// Asking for more levels than the path has gives the whole key; 0 gives an empty one.
std::u32string windows_key(std::string_view path, std::size_t levels) {
  std::u32string key;
  std::vector<std::string_view> names = path_names(path);
  for (std::size_t level = 0; level < names.size() && level < levels; ++level) {
    if (level != 0) key += U'\\';
    key += folded_key(names[level]);
  }
  return key;
}

}  // namespace corvanta::pack
