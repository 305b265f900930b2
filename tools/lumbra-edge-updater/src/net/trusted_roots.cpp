#include "net/trusted_roots.hpp"

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace lumbra {
namespace {

// One DER element: where its contents start and how long they are.
struct Element {
  std::size_t start = 0;
  std::size_t length = 0;
  unsigned char tag = 0;
  [[nodiscard]] std::size_t end() const { return start + length; }
};

// Reads the element at `at`, which must end by `limit`. Certificates use
// single-byte tags and definite lengths only.
std::optional<Element> read_element(std::string_view der, std::size_t at, std::size_t limit) {
  if (limit > der.size() || at + 2 > limit) return std::nullopt;
  Element element;
  element.tag = static_cast<unsigned char>(der[at]);
  const auto first = static_cast<unsigned char>(der[at + 1]);
  std::size_t position = at + 2;
  if (first < 0x80) {
    element.length = first;
  } else {
    const std::size_t count = first & 0x7FU;
    if (count == 0 || count > 4 || position + count > limit) return std::nullopt;
    for (std::size_t i = 0; i < count; ++i) {
      element.length = (element.length << 8U) | static_cast<unsigned char>(der[position++]);
    }
  }
  element.start = position;
  if (element.length > limit - position) return std::nullopt;
  return element;
}

// The subject name of a certificate, whole (tag and length included):
// Certificate ::= SEQUENCE { tbsCertificate SEQUENCE { [0] version OPTIONAL,
// serialNumber, signature, issuer, validity, subject, ... }, ... }
std::optional<std::string_view> subject_of(std::string_view der) {
  constexpr unsigned char kSequence = 0x30;
  constexpr unsigned char kVersionTag = 0xA0;
  const auto certificate = read_element(der, 0, der.size());
  if (!certificate || certificate->tag != kSequence) return std::nullopt;
  const auto tbs = read_element(der, certificate->start, certificate->end());
  if (!tbs || tbs->tag != kSequence) return std::nullopt;
  std::size_t at = tbs->start;
  auto field = read_element(der, at, tbs->end());
  if (field && field->tag == kVersionTag) {
    at = field->end();
    field = read_element(der, at, tbs->end());
  }
  // serialNumber, signature, issuer, validity; then subject.
  for (int skipped = 0; skipped < 4; ++skipped) {
    if (!field) return std::nullopt;
    at = field->end();
    field = read_element(der, at, tbs->end());
  }
  if (!field || field->tag != kSequence) return std::nullopt;
  return der.substr(at, field->end() - at);
}

struct NameFree {
  void operator()(X509_NAME* name) const { X509_NAME_free(name); }
};

struct Root {
  std::string der;
  std::unique_ptr<X509_NAME, NameFree> subject;
};

}  // namespace

struct TrustedRoots::Index {
  Index() = default;
  ~Index() {
    if (method != nullptr) X509_LOOKUP_meth_free(method);
  }
  Index(const Index&) = delete;
  Index& operator=(const Index&) = delete;
  Index(Index&&) = delete;
  Index& operator=(Index&&) = delete;

  static int find_by_subject(X509_LOOKUP* lookup, X509_LOOKUP_TYPE type, const X509_NAME* name, X509_OBJECT* ret);

  std::vector<Root> roots;
  X509_LOOKUP_METHOD* method = nullptr;
};

TrustedRoots::TrustedRoots(std::unique_ptr<Index> index) : index_(std::move(index)) {}

TrustedRoots::~TrustedRoots() = default;

std::size_t TrustedRoots::size() const { return index_->roots.size(); }

Result<std::unique_ptr<TrustedRoots>> TrustedRoots::from_pem(std::string_view bundle) {
  auto index = std::make_unique<Index>();
  const std::unique_ptr<BIO, decltype(&BIO_free)> input(BIO_new_mem_buf(bundle.data(), static_cast<int>(bundle.size())),
                                                        &BIO_free);
  if (!input) return UpdateError("out of memory reading the trusted roots");
  while (true) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long length = 0;
    // Only the base64 is decoded here, never the certificate itself.
    if (PEM_read_bio(input.get(), &name, &header, &data, &length) == 0) break;
    const bool is_certificate = std::strcmp(name, PEM_STRING_X509) == 0;
    std::string der(reinterpret_cast<const char*>(data), static_cast<std::size_t>(length));
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
    if (!is_certificate) continue;

    const auto subject = subject_of(der);
    if (!subject) return UpdateError("a trusted root certificate is malformed");
    const auto* bytes = reinterpret_cast<const unsigned char*>(subject->data());
    std::unique_ptr<X509_NAME, NameFree> parsed(d2i_X509_NAME(nullptr, &bytes, static_cast<long>(subject->size())));
    if (!parsed) return UpdateError("a trusted root certificate has a malformed subject name");
    index->roots.push_back(Root{std::move(der), std::move(parsed)});
  }
  ERR_clear_error();  // the end of the bundle reads as "no start line"
  if (index->roots.empty()) return UpdateError("no trusted root certificates were built in");

  index->method = X509_LOOKUP_meth_new("lumbra compiled-in roots");
  if (index->method == nullptr || X509_LOOKUP_meth_set_get_by_subject(index->method, &Index::find_by_subject) == 0) {
    return UpdateError("out of memory setting up the trusted roots");
  }
  return std::unique_ptr<TrustedRoots>(new TrustedRoots(std::move(index)));
}

bool TrustedRoots::install(ssl_ctx_st* ctx) const {
  X509_STORE* store = X509_STORE_new();
  if (store == nullptr) return false;
  X509_LOOKUP* lookup = X509_STORE_add_lookup(store, index_->method);
  if (lookup == nullptr || X509_LOOKUP_set_method_data(lookup, index_.get()) == 0 ||
      X509_STORE_set1_param(store, X509_STORE_get0_param(SSL_CTX_get_cert_store(ctx))) == 0) {
    X509_STORE_free(store);
    return false;
  }
  SSL_CTX_set_cert_store(ctx, store);  // takes the store, frees the old one
  return true;
}

// Adds the roots named `name` to the store and hands back the store's own
// copy without a reference of its own: the caller takes one, as it does
// from OpenSSL's certificate-folder lookup.
int TrustedRoots::Index::find_by_subject(X509_LOOKUP* lookup, X509_LOOKUP_TYPE type, const X509_NAME* name,
                                         X509_OBJECT* ret) {
  if (type != X509_LU_X509 || name == nullptr) return 0;
  const auto* index = static_cast<const Index*>(X509_LOOKUP_get_method_data(lookup));
  X509_STORE* store = X509_LOOKUP_get_store(lookup);
  bool added = false;
  for (const Root& root : index->roots) {
    if (X509_NAME_cmp(root.subject.get(), name) != 0) continue;
    const auto* bytes = reinterpret_cast<const unsigned char*>(root.der.data());
    X509* certificate = d2i_X509(nullptr, &bytes, static_cast<long>(root.der.size()));
    if (certificate == nullptr) continue;
    added = X509_STORE_add_cert(store, certificate) == 1 || added;
    X509_free(certificate);
  }
  if (!added || ret == nullptr) return added ? 1 : 0;

  if (X509_STORE_lock(store) == 0) return 0;
  X509* found =
      X509_OBJECT_get0_X509(X509_OBJECT_retrieve_by_subject(X509_STORE_get0_objects(store), X509_LU_X509, name));
  X509_STORE_unlock(store);
  if (found == nullptr || X509_OBJECT_set1_X509(ret, found) == 0) return 0;
  X509_free(found);  // drop set1's reference: the store keeps the certificate alive
  return 1;
}

}  // namespace lumbra
