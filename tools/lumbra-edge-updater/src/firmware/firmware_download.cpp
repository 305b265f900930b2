#include "firmware/firmware_download.hpp"

#include <string>
#include <utility>

#include "net/http_client.hpp"
#include "net/http_status.hpp"

namespace lumbra {
namespace {

constexpr std::string_view kElfSignature =
    "\x7f"
    "ELF";

// Passes the body on and keeps what the checks need: its length and its
// first bytes.
class BodyWatch final : public ByteSink {
 public:
  explicit BodyWatch(ByteSink& next) : next_(next) {}

  bool take(std::string_view bytes) override {
    if (head_.size() < kElfSignature.size()) head_ += bytes.substr(0, kElfSignature.size() - head_.size());
    length_ += bytes.size();
    return next_.take(bytes);
  }
  bool expect_length(std::uint64_t length) override { return next_.expect_length(length); }
  [[nodiscard]] std::string refusal() const override { return next_.refusal(); }

  [[nodiscard]] std::uint64_t length() const { return length_; }
  // Only the signature is checked: class, byte order, machine and size are
  // the firmware server's business.
  [[nodiscard]] bool has_elf_signature() const { return head_ == kElfSignature; }

 private:
  ByteSink& next_;
  std::string head_;
  std::uint64_t length_ = 0;
};

}  // namespace

Result<std::uint64_t> download_firmware(const Url& url, const ProxyVariables& proxies, ByteSink& body) {
  auto client = HttpClient::build(proxy_for(url, proxies));
  if (!client) return std::move(client).error().with_context("building the HTTP client");

  BodyWatch watch(body);
  auto response = (*client)->get(url, watch);
  if (!response) return std::move(response).error();
  if (!is_success_status(response->status)) {
    return UpdateError("HTTP " + status_text(response->status) + " for " + url.shown());
  }
  if (watch.length() == 0) return UpdateError("empty body from " + url.shown());
  if (!watch.has_elf_signature()) {
    return UpdateError("downloaded file does not look like an ELF binary (wrong URL or corrupt object)");
  }
  return watch.length();
}

}  // namespace lumbra
