// Reading a file the packer is given, whole, and refusing anything that is
// not a regular file before a byte of it is read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace corvanta::pack {

// The whole content of a regular file, or its first `at_most` bytes; throws
// PackError naming it, after `what` (an option, "--icon") when given.
// Anything else is refused once opened, before a byte is read: a named pipe
// would block for ever and a device such as /dev/zero would be read until
// memory runs out. The open itself cannot block on a pipe.
std::vector<std::uint8_t> read_file(const std::filesystem::path& path, const std::string& what = {},
                                    std::size_t at_most = std::numeric_limits<std::size_t>::max());

// The same for a file that must hold at most `max_bytes`: nothing when it
// holds more, found before a byte is read (or, for a file that grows while
// it is read, before more than `max_bytes` are held). `size` is set to the
// file's size as found.
std::optional<std::vector<std::uint8_t>> read_file_up_to(const std::filesystem::path& path, std::uint64_t max_bytes,
                                                        std::uint64_t& size, const std::string& what = {});

// Refuses, as read_file would, a path that names no regular file, without
// opening it: for a file another program is to read.
void check_regular_input(const std::filesystem::path& path, const std::string& what);

}  // namespace corvanta::pack
