// The stores of the Windows build.
#include "remote_store.hpp"

namespace corvanta::pack {

std::optional<std::string> store_unsupported(const StoreUrl& url) {
  return url.scheme + ":// stores are not in the Windows build of the packer yet";
}

std::unique_ptr<RemoteStore> open_store(const StoreUrl&, const StoreLimits&) {
  throw StoreFault("no store in this build", false);
}

}  // namespace corvanta::pack
