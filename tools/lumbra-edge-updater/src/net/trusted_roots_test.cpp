// The compiled-in roots decode lazily, so what matters is that a chain still
// finds its root among many, and finds nothing that is not in the bundle.
#include "net/trusted_roots.hpp"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "harness/process.hpp"
#include "harness/requirement.hpp"

namespace lumbra {
namespace {

namespace fs = std::filesystem;

struct SslCtxFree {
  void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
};
struct X509Free {
  void operator()(X509* certificate) const { X509_free(certificate); }
};
struct StoreCtxFree {
  void operator()(X509_STORE_CTX* ctx) const { X509_STORE_CTX_free(ctx); }
};

std::string pki(const std::string& name) { return testing::read_file(testing::test_pki_dir() / name); }

// The public roots the shipped tool embeds by default, when this machine has them.
std::string public_roots() {
  std::vector<fs::path> files;
  const fs::path folder = "/usr/share/ca-certificates/mozilla";
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(folder, error)) files.push_back(entry.path());
  std::sort(files.begin(), files.end());
  std::string bundle;
  for (const auto& file : files) bundle += testing::read_file(file) + "\n";
  return bundle;
}

// Verifies the server certificate `name` as a TLS handshake would, with a
// client context trusting `bundle`; the OpenSSL verification error, or 0.
int verify(const std::string& bundle, const std::string& name) {
  auto roots = TrustedRoots::from_pem(bundle);
  if (!roots) throw std::runtime_error(roots.error().report());
  const std::unique_ptr<SSL_CTX, SslCtxFree> ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx || !(*roots)->install(ctx.get())) throw std::runtime_error("cannot set up a TLS context");

  const std::string pem = pki(name);
  const std::unique_ptr<BIO, decltype(&BIO_free)> input(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())),
                                                        &BIO_free);
  const std::unique_ptr<X509, X509Free> leaf(PEM_read_bio_X509(input.get(), nullptr, nullptr, nullptr));
  const std::unique_ptr<X509_STORE_CTX, StoreCtxFree> check(X509_STORE_CTX_new());
  if (!leaf || !check ||
      X509_STORE_CTX_init(check.get(), SSL_CTX_get_cert_store(ctx.get()), leaf.get(), nullptr) != 1) {
    throw std::runtime_error("cannot set up the verification");
  }
  return X509_verify_cert(check.get()) == 1 ? X509_V_OK : X509_STORE_CTX_get_error(check.get());
}

TEST(TrustedRoots, FindsTheRootOfAChainAmongManyAndNothingOutsideTheBundle) {
  const std::string many = public_roots();
  LUMBRA_REQUIRE(many.empty() ? std::optional<std::string>("no public roots in /usr/share/ca-certificates/mozilla "
                                                           "(scripts/setup/install-deps.sh installs ca-certificates)")
                              : std::nullopt);
  const std::string ca = pki("ca.pem");
  // The test CA in the middle of the public roots, as one more of them.
  const auto middle = many.find("-----BEGIN CERTIFICATE-----", many.size() / 2);
  const std::string bundle = many.substr(0, middle) + ca + many.substr(middle);

  EXPECT_EQ(verify(bundle, "server-ecdsa.pem"), X509_V_OK);
  EXPECT_EQ(verify(bundle, "server-rsa.pem"), X509_V_OK);
  EXPECT_EQ(verify(bundle, "other-server.pem"), X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY);
  EXPECT_EQ(verify(many, "server-ecdsa.pem"), X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY);
  EXPECT_EQ(verify(ca, "server-ecdsa.pem"), X509_V_OK);
}

TEST(TrustedRoots, CountsEveryCertificateAndRejectsABundleWithoutOne) {
  const std::string ca = pki("ca.pem");
  const std::string other = pki("other-ca.pem");
  auto both = TrustedRoots::from_pem(ca + other);
  ASSERT_TRUE(both) << both.error().report();
  EXPECT_EQ((*both)->size(), 2U);

  for (const std::string& bad : {std::string(), std::string("not a certificate\n"), pki("server-ecdsa.key")}) {
    const auto roots = TrustedRoots::from_pem(bad);
    ASSERT_FALSE(roots);
    EXPECT_EQ(roots.error().message(), "no trusted root certificates were built in");
  }
  // A certificate block whose contents are not a certificate.
  const auto garbled = TrustedRoots::from_pem("-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n");
  ASSERT_FALSE(garbled);
  EXPECT_EQ(garbled.error().message(), "a trusted root certificate is malformed");
}

}  // namespace
}  // namespace lumbra
