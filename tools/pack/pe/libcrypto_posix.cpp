#include "libcrypto_posix.hpp"

#include <openssl/bio.h>

namespace corvanta::pack {

std::string subject_of(X509* certificate) {
  Owned<BIO, BIO_free> bio(BIO_new(BIO_s_mem()));
  X509_NAME_print_ex(bio.get(), X509_get_subject_name(certificate), 0, XN_FLAG_RFC2253);
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(size));
}

}  // namespace corvanta::pack
