#include "input_file.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>

#include "pack_error.hpp"
#include "platform.hpp"

namespace corvanta::pack {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void fail_with(const std::string& shown, const char* what, int error) {
  throw PackError(shown + ": " + what + ": " + platform::error_text(error));
}

std::string shown_input(const fs::path& path, const std::string& what) {
  // `what` "--icon" and the path a.ico give "--icon a.ico"; an empty `what` leaves the path alone,
  // with no leading space.
  return (what.empty() ? "" : what + " ") + platform::utf8_of(path);
}

void refuse_unless_regular(const platform::Status& status, const fs::path& path, const std::string& what) {
  if (status.kind == platform::Kind::regular) return;
  // kind_noun has no word for a folder and would say "special file", so a folder is worded here
  // first.
  if (status.kind == platform::Kind::folder) throw PackError(shown_input(path, what) + ": is a folder, not a file");
  throw PackError(shown_input(path, what) + ": is a " + platform::kind_noun(status.kind) +
                  ", not a regular file, and is not read (give a file)");
}

// Up to `limit` bytes of a regular file, and whether it held more (its size
// then as found). With `read_cut` false, a file whose size already says it
// holds more is not read at all.
struct Prefix {
  std::vector<std::uint8_t> bytes;
  std::uint64_t size = 0;
  bool cut = false;
};

Prefix read_prefix(const fs::path& path, const std::string& what, std::uint64_t limit, bool read_cut) {
  int error = 0;
  platform::Descriptor fd(platform::open_for_reading_followed(path, error));
  if (fd.get() < 0) {
    // What cannot be opened for reading on one system but can on another (a
    // folder, a device) is named for what it is.
    int status_error = 0;
    if (std::optional<platform::Status> status = platform::followed_status_of(path, status_error))
      refuse_unless_regular(*status, path, what);
    fail_with(shown_input(path, what), "cannot open", error);
  }
  std::optional<platform::Status> status = platform::status_of(fd.get(), error);
  if (!status) fail_with(shown_input(path, what), "cannot look at it", error);
  refuse_unless_regular(*status, path, what);
  Prefix prefix;
  prefix.size = status->identity.size;
  prefix.cut = prefix.size > limit;
  if (prefix.cut && !read_cut) return prefix;
  prefix.bytes.reserve(static_cast<std::size_t>(std::min(prefix.size, limit)));
  std::uint8_t chunk[1 << 16];
  while (true) {
    const std::uint64_t room = limit - prefix.bytes.size();
    // One byte past the room, to tell a file of exactly `limit` bytes from a
    // longer one (or one that grows while it is read).
    const std::size_t want = room < sizeof chunk ? static_cast<std::size_t>(room) + 1 : sizeof chunk;
    long long got = platform::read_some(fd.get(), chunk, want, error);
    if (got < 0) fail_with(shown_input(path, what), "cannot read", error);
    if (got == 0) break;
    const std::uint64_t count = static_cast<std::uint64_t>(got);
    if (count > room) {
      prefix.bytes.insert(prefix.bytes.end(), chunk, chunk + room);
      prefix.size = std::max(prefix.size, prefix.bytes.size() - room + count);
      prefix.cut = true;
      return prefix;
    }
    prefix.bytes.insert(prefix.bytes.end(), chunk, chunk + got);
  }
  prefix.size = prefix.bytes.size();
  prefix.cut = false;
  return prefix;
}

}  // namespace

std::optional<std::vector<std::uint8_t>> read_file_up_to(const fs::path& path, std::uint64_t max_bytes,
                                                        std::uint64_t& size, const std::string& what) {
  Prefix prefix = read_prefix(path, what, max_bytes, false);
  size = prefix.size;
  if (prefix.cut) return std::nullopt;
  return std::move(prefix.bytes);
}

std::vector<std::uint8_t> read_file(const fs::path& path, const std::string& what, std::size_t at_most) {
  return read_prefix(path, what, at_most, true).bytes;
}

void check_regular_input(const fs::path& path, const std::string& what) {
  int error = 0;
  std::optional<platform::Status> status = platform::followed_status_of(path, error);
  if (!status) fail_with(shown_input(path, what), "cannot look at it", error);
  refuse_unless_regular(*status, path, what);
}

}  // namespace corvanta::pack
