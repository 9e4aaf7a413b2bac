// The digests of Authenticode, through Windows' CNG. bcrypt.dll is loaded
// from System32 when a digest is needed, never by name from the packer's
// folder (it is no KnownDLL, so a planted copy there would be found first).
#include "win32.hpp"

#include <bcrypt.h>

#include <algorithm>

#include "authenticode.hpp"
#include "pack_error.hpp"

namespace corvanta::pack {

namespace {

[[noreturn]] void cannot(const std::string& why) {
  throw PackError("Windows cannot compute the launcher's digest: " + why);
}

struct Cng {
  decltype(&BCryptOpenAlgorithmProvider) open_algorithm;
  decltype(&BCryptCloseAlgorithmProvider) close_algorithm;
  decltype(&BCryptCreateHash) create_hash;
  decltype(&BCryptHashData) hash_data;
  decltype(&BCryptFinishHash) finish_hash;
  decltype(&BCryptDestroyHash) destroy_hash;
};

template <typename Function>
void load(HMODULE module, const char* name, Function& function) {
  function = reinterpret_cast<Function>(reinterpret_cast<void*>(GetProcAddress(module, name)));
  if (!function) cannot(std::string("bcrypt.dll has no ") + name);
}

const Cng& cng() {
  static const Cng api = [] {
    HMODULE module = LoadLibraryExW(L"bcrypt.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (!module) cannot("bcrypt.dll cannot be loaded from System32");
    Cng loaded;
    load(module, "BCryptOpenAlgorithmProvider", loaded.open_algorithm);
    load(module, "BCryptCloseAlgorithmProvider", loaded.close_algorithm);
    load(module, "BCryptCreateHash", loaded.create_hash);
    load(module, "BCryptHashData", loaded.hash_data);
    load(module, "BCryptFinishHash", loaded.finish_hash);
    load(module, "BCryptDestroyHash", loaded.destroy_hash);
    return loaded;
  }();
  return api;
}

}  // namespace

std::vector<std::uint8_t> digest_of(DigestAlgorithm algorithm, const std::vector<ByteView>& parts) {
  const auto [name, size] = algorithm == DigestAlgorithm::sha1     ? std::pair{L"SHA1", 20}
                            : algorithm == DigestAlgorithm::sha256 ? std::pair{L"SHA256", 32}
                            : algorithm == DigestAlgorithm::sha384 ? std::pair{L"SHA384", 48}
                                                                   : std::pair{L"SHA512", 64};
  BCRYPT_ALG_HANDLE provider = nullptr;
  if (cng().open_algorithm(&provider, name, nullptr, 0) < 0) cannot("no SHA provider");
  BCRYPT_HASH_HANDLE hash = nullptr;
  // With no object buffer of the caller's, CNG keeps the hash's state itself (Windows 7 and later, and Wine).
  NTSTATUS status = cng().create_hash(provider, &hash, nullptr, 0, nullptr, 0, 0);
  for (ByteView part : parts)
    for (std::size_t at = 0; status >= 0 && at < part.size();) {
      const ULONG chunk = static_cast<ULONG>(std::min<std::size_t>(part.size() - at, 1u << 30));
      status = cng().hash_data(hash, const_cast<PUCHAR>(part.data() + at), chunk, 0);
      at += chunk;
    }
  std::vector<std::uint8_t> digest(static_cast<std::size_t>(size));
  if (status >= 0) status = cng().finish_hash(hash, digest.data(), static_cast<ULONG>(digest.size()), 0);
  if (hash) cng().destroy_hash(hash);
  cng().close_algorithm(provider, 0);
  if (status < 0) cannot("the hash failed");
  return digest;
}

}  // namespace corvanta::pack
