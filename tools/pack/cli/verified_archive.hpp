// What `extract` and `diff` share: an input read and held to every rule
// `verify` checks before anything else is done with it, and the letter-case
// key under which Windows finds a path.
#pragma once

#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "archive_check.hpp"
#include "launcher_info.hpp"

namespace corvanta::pack {

// An archive or a built launcher (the archive in its .cvarch section, which
// an Authenticode signature at the file's end leaves alone), decoded whole
// and checked, with what a launcher is beyond it (launcher_info).
// Construction throws PackError "FILE: <fault>", worded as `verify` words
// it, unless `verify` passes the file. The index views the
// file's bytes, so the object stays where it was made.
class VerifiedArchive {
 public:
  VerifiedArchive(const std::string& name, unsigned jobs);
  VerifiedArchive(const VerifiedArchive&) = delete;
  VerifiedArchive& operator=(const VerifiedArchive&) = delete;

  const ArchiveIndex& index() const { return check_.index; }
  // The unpacked size of record `i`.
  std::uint64_t size(std::size_t i) const { return check_.streams[i].size; }
  const std::string& name() const { return name_; }
  // What the launcher is beyond its archive; nothing for an archive.
  const std::optional<LauncherInfo>& launcher() const { return launcher_; }

 private:
  static ArchiveCheck checked(const std::vector<std::uint8_t>& file, const std::string& name, unsigned jobs);

  std::string name_;
  std::vector<std::uint8_t> file_;
  ArchiveCheck check_;
  std::optional<LauncherInfo> launcher_;
};

// The archive inside `file` (archive_in_file), a damaged or doctored
// launcher refused as the fault of the file named `name`.
ByteView archive_in_named_file(ByteView file, const std::string& name);

// The key of an accepted archive path (or of its first `levels` names): the
// names path_names finds, each folded to upper case as Windows compares
// them, joined by '\'. `.\a`, `a`, `\A` and `./.\a` have one key.
std::u32string windows_key(std::string_view path, std::size_t levels = SIZE_MAX);

}  // namespace corvanta::pack
