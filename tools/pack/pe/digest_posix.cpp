// The digests of Authenticode, through libcrypto.
#include <openssl/evp.h>

#include <memory>

#include "authenticode.hpp"
#include "pack_error.hpp"

namespace corvanta::pack {

std::vector<std::uint8_t> digest_of(DigestAlgorithm algorithm, const std::vector<ByteView>& parts) {
  const EVP_MD* md = algorithm == DigestAlgorithm::sha1     ? EVP_sha1()
                     : algorithm == DigestAlgorithm::sha256 ? EVP_sha256()
                     : algorithm == DigestAlgorithm::sha384 ? EVP_sha384()
                                                            : EVP_sha512();
  const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  bool done = context && EVP_DigestInit_ex(context.get(), md, nullptr) == 1;
  for (ByteView part : parts) done = done && EVP_DigestUpdate(context.get(), part.data(), part.size()) == 1;
  std::vector<std::uint8_t> digest(EVP_MAX_MD_SIZE);
  unsigned int size = 0;
  if (!done || EVP_DigestFinal_ex(context.get(), digest.data(), &size) != 1)
    throw PackError("libcrypto cannot compute the launcher's digest");
  digest.resize(size);
  return digest;
}

}  // namespace corvanta::pack
