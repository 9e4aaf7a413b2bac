// The stores of the Linux build: HTTP(S) through libcurl, Redis through
// hiredis (over TLS with OpenSSL, remote_store_redis_tls.cpp).
#include "remote_store.hpp"

namespace corvanta::pack {

std::unique_ptr<RemoteStore> open_http_store(const StoreUrl& url, const StoreLimits& limits,
                                             const StoreTrust& trust);
std::unique_ptr<RemoteStore> open_redis_store(const StoreUrl& url, const StoreLimits& limits,
                                              const StoreTrust& trust);

std::optional<std::string> store_unsupported(const StoreUrl&, const StoreTrust&) { return std::nullopt; }

std::unique_ptr<RemoteStore> open_store(const StoreUrl& url, const StoreLimits& limits, const StoreTrust& trust) {
  if (url.scheme.starts_with("redis")) return open_redis_store(url, limits, trust);
  return open_http_store(url, limits, trust);
}

}  // namespace corvanta::pack
