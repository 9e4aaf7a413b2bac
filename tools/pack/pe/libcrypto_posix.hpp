// What the Linux build's readers of certificates and signatures share of
// libcrypto: one way to own its objects, and a certificate's subject.
#pragma once

#include <openssl/x509.h>

#include <memory>
#include <string>

namespace corvanta::pack {

// A libcrypto object freed by `free_function` when its owner goes.
template <auto free_function>
struct Freed {
  template <typename T>
  void operator()(T* p) const { free_function(p); }
};
template <typename T, auto free_function>
using Owned = std::unique_ptr<T, Freed<free_function>>;

// "CN=Corvanta Test Signer", as RFC 2253 writes a name.
std::string subject_of(X509* certificate);

}  // namespace corvanta::pack
