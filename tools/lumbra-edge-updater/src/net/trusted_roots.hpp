// The compiled-in trusted roots as the only trust anchors of a TLS context.
//
// Decoding all ~140 public roots costs tens of milliseconds per download, yet
// a chain ends in one root. So the roots stay DER bytes indexed by subject
// name, and OpenSSL decodes a root only when it asks for that name while it
// builds a chain, just as it reads a hashed certificate folder. What is
// trusted is exactly the bundle: nothing is added, nothing from the system.
#pragma once

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace lumbra {

class TrustedRoots {
 public:
  // Reads every certificate of a PEM bundle; fails when it holds none or
  // one of them is malformed.
  [[nodiscard]] static Result<std::unique_ptr<TrustedRoots>> from_pem(std::string_view bundle);

  ~TrustedRoots();
  TrustedRoots(const TrustedRoots&) = delete;
  TrustedRoots& operator=(const TrustedRoots&) = delete;
  TrustedRoots(TrustedRoots&&) = delete;
  TrustedRoots& operator=(TrustedRoots&&) = delete;

  // Gives `ctx` a certificate store that trusts exactly these roots, keeping
  // the verification settings of the store it replaces. Must outlive `ctx`.
  [[nodiscard]] bool install(SSL_CTX* ctx) const;

  [[nodiscard]] std::size_t size() const { return roots_.size(); }

 private:
  struct NameFree {
    void operator()(X509_NAME* name) const { X509_NAME_free(name); }
  };
  struct Root {
    std::string der;
    std::unique_ptr<X509_NAME, NameFree> subject;
  };

  TrustedRoots() = default;
  static int find_by_subject(X509_LOOKUP* lookup, X509_LOOKUP_TYPE type, const X509_NAME* name, X509_OBJECT* ret);

  std::vector<Root> roots_;
  X509_LOOKUP_METHOD* method_ = nullptr;
};

}  // namespace lumbra
