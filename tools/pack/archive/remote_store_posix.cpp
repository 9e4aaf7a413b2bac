// The stores of the Linux build: HTTP(S) through libcurl, Redis through
// hiredis (without TLS, which Debian 12's hiredis lacks).
#include "remote_store.hpp"

namespace corvanta::pack {

std::unique_ptr<RemoteStore> open_http_store(const StoreUrl& url, const StoreLimits& limits);
std::unique_ptr<RemoteStore> open_redis_store(const StoreUrl& url, const StoreLimits& limits);

std::optional<std::string> store_unsupported(const StoreUrl& url) {
  if (url.scheme == "rediss") return "rediss:// needs a hiredis with TLS, which this build lacks (use an https:// store)";
  return std::nullopt;
}

std::unique_ptr<RemoteStore> open_store(const StoreUrl& url, const StoreLimits& limits) {
  if (url.scheme == "redis") return open_redis_store(url, limits);
  return open_http_store(url, limits);
}

}  // namespace corvanta::pack
