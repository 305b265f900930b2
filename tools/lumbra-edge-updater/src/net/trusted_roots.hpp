// The compiled-in trusted roots as the only trust anchors of a TLS context.
//
// Decoding all ~140 public roots costs tens of milliseconds per download, yet
// a chain ends in one root. So the roots stay DER bytes indexed by subject
// name, and OpenSSL decodes a root only when it asks for that name while it
// builds a chain, just as it reads a hashed certificate folder. What is
// trusted is exactly the bundle: nothing is added, nothing from the system.
#pragma once

#include <cstddef>
#include <memory>
#include <string_view>

#include "base/error.hpp"

// OpenSSL's TLS context, SSL_CTX, named without OpenSSL's headers.
struct ssl_ctx_st;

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
  [[nodiscard]] bool install(ssl_ctx_st* ctx) const;

  [[nodiscard]] std::size_t size() const;

 private:
  // The roots by subject name, and the lookup method through which OpenSSL
  // asks for them.
  struct Index;

  explicit TrustedRoots(std::unique_ptr<Index> index);

  std::unique_ptr<Index> index_;
};

}  // namespace lumbra
