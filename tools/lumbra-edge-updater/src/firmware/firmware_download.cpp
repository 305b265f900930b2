#include "firmware/firmware_download.hpp"

#include <utility>

#include "base/environment.hpp"
#include "net/http_client.hpp"
#include "net/http_status.hpp"
#include "net/proxy_settings.hpp"

namespace lumbra {
namespace {

bool has_elf_signature(std::string_view body) {
  return body.starts_with(
      "\x7f"
      "ELF");
}

}  // namespace

Result<PageAlignedBytes> download_firmware(const Url& url) {
  auto client = HttpClient::build(proxy_for(url, utf8_env));
  if (!client) return std::move(client).error().with_context("building the HTTP client");

  auto response = (*client)->get(url);
  if (!response) return std::move(response).error();
  if (!is_success_status(response->status)) {
    return UpdateError("HTTP " + status_text(response->status) + " for " + url.shown());
  }
  if (response->body.empty()) return UpdateError("empty body from " + url.shown());
  // Only the signature is checked: class, byte order, machine and size are
  // the firmware server's business.
  if (!has_elf_signature(response->body)) {
    return UpdateError("downloaded file does not look like an ELF binary (wrong URL or corrupt object)");
  }
  return std::move(response->body);
}

}  // namespace lumbra
