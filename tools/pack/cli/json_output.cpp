#include "json_output.hpp"

#include <cstdio>

#include "text.hpp"

namespace corvanta::pack {

std::string json_string(std::string_view bytes) {
  // Decoded first, so that bytes from 0x80 up can be copied below as valid UTF-8.
  const std::string text =
      decode_utf8_lossy({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
  std::string out = "\"";
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      (out += '\\') += c;
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\r') {
      out += "\\r";
    } else if (byte < 0x20 || byte == 0x7F) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", byte);
      out += escaped;
    } else {
      out += c;
    }
  }
  return out += '"';
}

// In {"a":1,"b":2} the key a clears the first flag, 1 follows its key bare, and b gets the comma.
void JsonWriter::separate() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (!first_.empty()) {
    if (!first_.back()) out_ << ',';
    first_.back() = false;
  }
}

JsonWriter& JsonWriter::begin_object() {
  separate();
  out_ << '{';
  first_.push_back(true);
  return *this;
}

JsonWriter& JsonWriter::end_object() {
  out_ << '}';
  first_.pop_back();
  // Only the outermost object ends the line.
  if (first_.empty()) out_ << '\n';
  return *this;
}

JsonWriter& JsonWriter::begin_array() {
  separate();
  out_ << '[';
  first_.push_back(true);
  return *this;
}

JsonWriter& JsonWriter::end_array() {
  out_ << ']';
  first_.pop_back();
  return *this;
}

JsonWriter& JsonWriter::key(std::string_view name) {
  separate();
  out_ << json_string(name) << ':';
  after_key_ = true;
  return *this;
}

JsonWriter& JsonWriter::text(std::string_view bytes) {
  separate();
  out_ << json_string(bytes);
  return *this;
}

JsonWriter& JsonWriter::number(std::uint64_t value) {
  separate();
  out_ << value;
  return *this;
}

JsonWriter& JsonWriter::raw_number(std::string_view text) {
  separate();
  out_ << text;
  return *this;
}

JsonWriter& JsonWriter::boolean(bool value) {
  separate();
  out_ << (value ? "true" : "false");
  return *this;
}

JsonWriter& JsonWriter::null() {
  separate();
  out_ << "null";
  return *this;
}

JsonWriter& JsonWriter::text_or_null(const std::optional<std::string_view>& bytes) {
  return bytes ? text(*bytes) : null();
}

JsonWriter& JsonWriter::path(std::string_view name, std::string_view bytes) {
  key(name).text(bytes);
  key(std::string(name) + "_hex");
  // Strict decoding decides: a path of the single byte 0xFF gives the hex "ff".
  if (decode_utf8_strict(bytes)) return null();
  std::string hex;
  for (char c : bytes) {
    char digits[3];
    std::snprintf(digits, sizeof digits, "%02x", static_cast<unsigned char>(c));
    hex += digits;
  }
  return text(hex);
}

}  // namespace corvanta::pack
