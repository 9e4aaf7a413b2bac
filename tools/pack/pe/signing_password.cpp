#include "signing_password.hpp"

#include <algorithm>

#include "input_file.hpp"
#include "pack_error.hpp"
#include "platform.hpp"

namespace corvanta::pack {

std::string_view first_line(std::string_view text) { return text.substr(0, text.find_first_of("\r\n")); }

std::string signing_password(const SigningOptions& options) {
  std::string text, shown;
  if (options.password_env) {
    shown = "--password-env " + *options.password_env;
    text = platform::environment(options.password_env->c_str()).value_or("");
  } else if (options.password_file) {
    shown = "--password-file " + platform::utf8_of(*options.password_file);
    // One byte past the longest line shows whether the line ends in time.
    const std::vector<std::uint8_t> start =
        read_file(*options.password_file, "--password-file", MAX_PASSWORD_BYTES + 1);
    text.assign(start.begin(), start.end());
  } else {
    return "";
  }
  const std::string password(first_line(text));
  if (password.size() > MAX_PASSWORD_BYTES)
    throw PackError(shown + ": its first line, the password, is longer than the " +
                    std::to_string(MAX_PASSWORD_BYTES) + " bytes a signer takes");
  if (password.find('\0') != std::string::npos)
    throw PackError(shown + ": its first line, the password, holds a NUL byte, where a signer would cut it short");
  return password;
}

std::vector<std::string> lines_without_password(std::string_view said, std::string_view password) {
  // The output with its line ends taken out, each byte's line beside it:
  // the password is looked for in that, so it is found across line ends.
  std::string joined;
  std::vector<std::size_t> line_of;
  std::vector<std::string> lines(1);
  for (char c : said) {
    if (c == '\n') {
      lines.emplace_back();
      continue;
    }
    lines.back() += c;
    if (c == '\r') continue;
    joined += c;
    line_of.push_back(lines.size() - 1);
  }
  std::vector<bool> secret(lines.size(), false);
  std::size_t marked = 0;  // overlapping matches mark each byte once
  if (!password.empty())
    for (std::size_t at = joined.find(password); at != std::string::npos; at = joined.find(password, at + 1))
      for (std::size_t i = std::max(at, marked); i < at + password.size(); ++i, marked = i) secret[line_of[i]] = true;
  std::vector<std::string> shown;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    std::string& line = lines[i];
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!secret[i] && !line.empty()) shown.push_back(std::move(line));
  }
  return shown;
}

std::string joined_lines(const std::vector<std::string>& lines) {
  std::string out;
  for (const std::string& line : lines) out += (out.empty() ? "" : "; ") + line;
  return out;
}

}  // namespace corvanta::pack
