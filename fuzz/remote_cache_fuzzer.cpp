// The remote cache's readers, from any bytes: the store URL's parser and an
// entry from a store. The first byte chooses.
//
// A URL that parses has a known scheme, a host, a port in 1..65535, no byte
// a request line or a header could not carry, and a shown form that is
// parsed back to the same URL less its credentials. An entry is taken only
// when it is exactly what remote_entry makes of the stream it gives, under
// the same key and team key; and every entry remote_entry makes is taken.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include "remote_cache.hpp"
#include "remote_store.hpp"

namespace {

using namespace corvanta::pack;

void check(bool condition) {
  if (!condition) std::abort();
}

bool clean(const std::string& text) {
  return std::none_of(text.begin(), text.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte <= 0x20 || byte == 0x7f;
  });
}

void fuzz_url(std::string_view text) {
  const StoreUrlParse parsed = parse_store_url(text);
  if (!parsed.url) {
    check(!parsed.problem.empty());
    return;
  }
  const StoreUrl& url = *parsed.url;
  check(url.scheme == "http" || url.scheme == "https" || url.scheme == "redis" || url.scheme == "rediss");
  check(!url.host.empty() && url.port >= 1 && url.port <= 65535);
  check(clean(url.host) && clean(url.path));
  check(url.path.empty() || url.path[0] == '/');
  const StoreUrlParse again = parse_store_url(url.shown());
  check(again.url.has_value());
  check(again.url->scheme == url.scheme && again.url->host == url.host && again.url->port == url.port &&
        again.url->path == url.path && !again.url->has_credentials());
}

void fuzz_entry(std::span<const std::uint8_t> data) {
  if (data.size() < 2) return;
  CacheKey key;
  key.content_md5.fill(static_cast<char>('0' + data[0] % 10));
  key.size = data[1];
  key.quality = 11;
  key.window = 22;
  const std::vector<std::uint8_t> team{'t', 'e', 'a', 'm', ' ', 'k', 'e', 'y', ' ', 'o', 'f', ' ', 't', 'e', 's', 't'};
  const std::span<const std::uint8_t> rest = data.subspan(2);
  if (std::optional<std::vector<std::uint8_t>> stream = stream_of_entry(key, rest, team)) {
    const std::vector<std::uint8_t> made = remote_entry(key, *stream, team);
    check(std::equal(made.begin(), made.end(), rest.begin(), rest.end()));
  }
  const std::vector<std::uint8_t> made = remote_entry(key, rest, team);
  const std::optional<std::vector<std::uint8_t>> back = stream_of_entry(key, made, team);
  check(back && std::equal(back->begin(), back->end(), rest.begin(), rest.end()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::span<const std::uint8_t> rest(data + 1, size - 1);
  if (data[0] & 1)
    fuzz_url({reinterpret_cast<const char*>(rest.data()), rest.size()});
  else
    fuzz_entry(rest);
  return 0;
}
