#include "input_file.hpp"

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
  return (what.empty() ? "" : what + " ") + platform::utf8_of(path);
}

void refuse_unless_regular(const platform::Status& status, const fs::path& path, const std::string& what) {
  if (status.kind == platform::Kind::regular) return;
  if (status.kind == platform::Kind::folder) throw PackError(shown_input(path, what) + ": is a folder, not a file");
  throw PackError(shown_input(path, what) + ": is a " + platform::kind_noun(status.kind) +
                  ", not a regular file, and is not read (give a file)");
}

}  // namespace

std::optional<std::vector<std::uint8_t>> read_file_up_to(const fs::path& path, std::uint64_t max_bytes,
                                                        std::uint64_t& size, const std::string& what) {
  int error = 0;
  platform::Descriptor fd(platform::open_for_reading_followed(path, error));
  if (fd.get() < 0) fail_with(shown_input(path, what), "cannot open", error);
  std::optional<platform::Status> status = platform::status_of(fd.get(), error);
  if (!status) fail_with(shown_input(path, what), "cannot look at it", error);
  refuse_unless_regular(*status, path, what);
  size = status->identity.size;
  if (size > max_bytes) return std::nullopt;
  std::vector<std::uint8_t> bytes;
  bytes.reserve(static_cast<std::size_t>(status->identity.size));
  std::uint8_t chunk[1 << 16];
  while (true) {
    long long got = platform::read_some(fd.get(), chunk, sizeof chunk, error);
    if (got < 0) fail_with(shown_input(path, what), "cannot read", error);
    if (got == 0) break;
    if (static_cast<std::uint64_t>(got) > max_bytes - bytes.size()) {  // it grew meanwhile
      size = bytes.size() + static_cast<std::uint64_t>(got);
      return std::nullopt;
    }
    bytes.insert(bytes.end(), chunk, chunk + got);
  }
  size = bytes.size();
  return bytes;
}

std::vector<std::uint8_t> read_file(const fs::path& path, const std::string& what) {
  std::uint64_t size = 0;
  return *read_file_up_to(path, UINT64_MAX, size, what);
}

void check_regular_input(const fs::path& path, const std::string& what) {
  int error = 0;
  std::optional<platform::Status> status = platform::followed_status_of(path, error);
  if (!status) fail_with(shown_input(path, what), "cannot look at it", error);
  refuse_unless_regular(*status, path, what);
}

}  // namespace corvanta::pack
