// One HTTPS GET with the settings every firmware download uses: only the
// compiled-in trusted roots, TLS 1.2 and 1.3 with a fixed list of suites and
// groups, HTTP/2 when the server offers it, up to 9 https-only redirects, an
// explicitly chosen proxy and two time limits (one until the response head,
// one for the body).
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "base/byte_sink.hpp"
#include "base/error.hpp"
#include "url/url.hpp"

namespace lumbra {

struct HttpResponse {
  long status = 0;
};

class HttpClient {
 public:
  // `proxy` is a proxy URL, or nothing for a direct connection; the
  // environment is not consulted.
  [[nodiscard]] static Result<std::unique_ptr<HttpClient>> build(const std::optional<std::string>& proxy);

  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;
  HttpClient(HttpClient&&) = delete;
  HttpClient& operator=(HttpClient&&) = delete;

  // Sends the request and hands the body of a success response to `body` as
  // it arrives; a failure status is answered before its body is read.
  // Failures before the final response head come under "HTTP GET {url}",
  // failures while reading the body under "reading response body"; a status
  // outside 200-299 is not a failure here.
  [[nodiscard]] Result<HttpResponse> get(const Url& url, ByteSink& body);

 private:
  // libcurl's transfer handle, with the trusted roots and the error buffer
  // it uses for as long as it lives.
  struct Handle;

  explicit HttpClient(std::unique_ptr<Handle> handle);

  std::unique_ptr<Handle> handle_;
};

}  // namespace lumbra
