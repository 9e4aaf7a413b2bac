// A remote store of compressed streams shared by build machines: the
// second tier behind the local cache (remote_cache.hpp). A store knows
// nothing of entries; it gets, checks and puts bytes under a name.
//
//   http://, https://   GET BASE/NAME to read, HEAD to check, PUT to write
//                       (what any WebDAV server serves, nginx's dav module
//                       among them); 404 is an absent name
//   redis://, rediss:// GET, EXISTS and SET of the key "corvanta:NAME" in
//                       the database the URL's path names (default 0);
//                       rediss:// over TLS
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace corvanta::pack {

// A store's URL taken apart. Credentials are kept apart from what is shown.
struct StoreUrl {
  std::string scheme;  // "http", "https", "redis", "rediss"
  std::string user, password;  // percent-decoded; empty when not given
  std::string host;            // an IPv6 address without its brackets
  int port = 0;                // the scheme's default when not given
  std::string path;            // from its '/' on; "" or "/..." (percent-encoded as given)
  bool has_credentials() const { return !user.empty() || !password.empty(); }
  bool tls() const { return scheme == "https" || scheme == "rediss"; }
  // scheme://host:port/path, never the credentials: what messages name.
  std::string shown() const;
};

// The URL, or the reason it is refused (which never repeats credentials).
struct StoreUrlParse {
  std::optional<StoreUrl> url;
  std::string problem;
};
StoreUrlParse parse_store_url(std::string_view text);

struct StoreLimits {
  std::chrono::milliseconds connect{2000};   // to connect (TCP and TLS)
  std::chrono::milliseconds request{10000};  // each request, whole
};

// Whom a TLS store (https://, rediss://) must prove it is: a certificate
// for the URL's host, issued by one of these authorities.
struct StoreTrust {
  std::string ca_file;  // PEM certificates trusted instead of the system's; "": the system's
};

// What a store did wrong: unreachable, too slow, an error status, bytes
// that are no answer.
class StoreFault : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Every call may come from several threads at once and throws StoreFault.
class RemoteStore {
 public:
  virtual ~RemoteStore() = default;
  // The bytes under `name`; nothing when absent or longer than `max_bytes`.
  virtual std::optional<std::vector<std::uint8_t>> get(const std::string& name, std::uint64_t max_bytes) = 0;
  virtual bool has(const std::string& name) = 0;
  virtual void put(const std::string& name, std::span<const std::uint8_t> bytes) = 0;
  // Ends the requests under way (they throw) and refuses new ones.
  virtual void cancel() = 0;
};

// Why this build has no client for the URL's scheme, if it has none.
std::optional<std::string> store_unsupported(const StoreUrl& url, const StoreTrust& trust);

// The store the URL names (one client per scheme, remote_store_*.cpp), for
// a URL store_unsupported() has no objection to. Connects at its first request.
std::unique_ptr<RemoteStore> open_store(const StoreUrl& url, const StoreLimits& limits, const StoreTrust& trust);

}  // namespace corvanta::pack
