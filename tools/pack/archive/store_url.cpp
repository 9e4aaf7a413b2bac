#include <algorithm>

#include "remote_store.hpp"

namespace corvanta::pack {

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// `text` with %XX decoded; nothing when a % is not followed by two hex digits.
std::optional<std::string> percent_decoded(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    const int high = i + 1 < text.size() ? hex_value(text[i + 1]) : -1;
    const int low = i + 2 < text.size() ? hex_value(text[i + 2]) : -1;
    if (high < 0 || low < 0) return std::nullopt;
    out += static_cast<char>(high * 16 + low);
    i += 2;
  }
  return out;
}

bool is_host_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_';
}

int default_port(std::string_view scheme) {
  if (scheme == "http") return 80;
  if (scheme == "https") return 443;
  return 6379;  // redis, rediss
}

StoreUrlParse refused(std::string problem) { return {std::nullopt, std::move(problem)}; }

}  // namespace

std::string StoreUrl::shown() const {
  const std::string shown_host = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  return scheme + "://" + shown_host + ":" + std::to_string(port) + path;
}

StoreUrlParse parse_store_url(std::string_view text) {
  // Spaces and control bytes would end up in a request line or a header.
  if (std::any_of(text.begin(), text.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte <= 0x20 || byte == 0x7f;
      }))
    return refused("holds a space or a control character");
  const std::size_t colon = text.find("://");
  if (colon == std::string_view::npos) return refused("is no URL (it needs SCHEME://HOST)");
  std::string scheme(text.substr(0, colon));
  std::transform(scheme.begin(), scheme.end(), scheme.begin(), [](char c) {
    return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  });
  if (scheme != "http" && scheme != "https" && scheme != "redis" && scheme != "rediss")
    return refused("scheme \"" + scheme + "\" is not one of http, https, redis, rediss");
  std::string_view rest = text.substr(colon + 3);
  if (rest.find_first_of("?#") != std::string_view::npos) return refused("has a query or a fragment");
  const std::size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  StoreUrl url;
  url.scheme = scheme;
  url.path = slash == std::string_view::npos ? "" : std::string(rest.substr(slash));
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    std::string_view userinfo = authority.substr(0, at);
    authority = authority.substr(at + 1);
    const std::size_t split = userinfo.find(':');
    std::optional<std::string> user = percent_decoded(userinfo.substr(0, split));
    std::optional<std::string> password =
        split == std::string_view::npos ? std::string() : percent_decoded(userinfo.substr(split + 1));
    if (!user || !password) return refused("has a bad %-escape in its credentials");
    url.user = *user;
    url.password = *password;
  }
  std::string_view port;
  if (authority.starts_with("[")) {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return refused("has an IPv6 address without its ']'");
    const std::string_view address = authority.substr(1, close - 1);
    if (address.empty() || !std::all_of(address.begin(), address.end(), [](char c) {
          return hex_value(c) >= 0 || c == ':' || c == '.';
        }))
      return refused("has a bad IPv6 address");
    url.host = std::string(address);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty() && !after.starts_with(":")) return refused("has bytes after its IPv6 address");
    if (!after.empty()) port = after.substr(1);
    if (!after.empty() && port.empty()) return refused("has an empty port");
  } else {
    const std::size_t port_colon = authority.find(':');
    url.host = std::string(authority.substr(0, port_colon));
    if (port_colon != std::string_view::npos) {
      port = authority.substr(port_colon + 1);
      if (port.empty()) return refused("has an empty port");
    }
    if (!std::all_of(url.host.begin(), url.host.end(), is_host_char))
      return refused("has a host name with characters a host name cannot hold");
  }
  if (url.host.empty()) return refused("names no host");
  if (port.empty()) {
    url.port = default_port(scheme);
  } else {
    if (port.size() > 5 || !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return refused("port \"" + std::string(port) + "\" is not a number from 1 to 65535");
    url.port = std::stoi(std::string(port));
    if (url.port < 1 || url.port > 65535)
      return refused("port \"" + std::string(port) + "\" is not a number from 1 to 65535");
  }
  if (scheme.starts_with("redis")) {
    const std::string_view db = url.path.empty() ? std::string_view() : std::string_view(url.path).substr(1);
    if (db.size() > 4 || !std::all_of(db.begin(), db.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return refused("path must be a database number (redis://HOST:PORT/0)");
  }
  return {url, {}};
}

}  // namespace corvanta::pack
