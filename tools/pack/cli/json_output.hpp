// The JSON that `--json` prints: one document per run, written as it is
// built. Every string is UTF-8; bytes that are not become U+FFFD, and a path
// with such bytes also carries them in hex (see path).
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace corvanta::pack {

class JsonWriter {
 public:
  explicit JsonWriter(std::ostream& out) : out_(out) {}

  JsonWriter& begin_object();
  JsonWriter& end_object();
  JsonWriter& begin_array();
  JsonWriter& end_array();
  // The name of the next member of the object being written.
  JsonWriter& key(std::string_view name);
  JsonWriter& text(std::string_view bytes);  // a string: the bytes as UTF-8, lossy
  JsonWriter& number(std::uint64_t value);
  // A number already written out as JSON allows ("0.125").
  JsonWriter& raw_number(std::string_view text);
  JsonWriter& boolean(bool value);
  JsonWriter& null();
  JsonWriter& text_or_null(const std::optional<std::string_view>& bytes);

  // Two members for a path as the archive holds it: `name`, its text (lossy
  // UTF-8), and `name_hex`, null when the path is UTF-8 and otherwise its
  // bytes in lower-case hex, so that no two paths look alike.
  JsonWriter& path(std::string_view name, std::string_view bytes);
  JsonWriter& path(std::string_view name, std::span<const std::uint8_t> bytes) {
    return path(name, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  }

 private:
  void separate();

  std::ostream& out_;
  std::vector<bool> first_;  // per open object or array: nothing written in it yet
  bool after_key_ = false;
};

// A JSON string literal of `bytes` taken as UTF-8, lossy: quotes,
// backslashes and control characters escaped.
std::string json_string(std::string_view bytes);

}  // namespace corvanta::pack
