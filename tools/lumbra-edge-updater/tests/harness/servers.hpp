// Real servers on loopback for the download tests: our programmable HTTPS
// server, nginx for HTTP/2, an HTTP/2 server of our own for frame-level
// faults, an on-path relay that cuts the stream, and tinyproxy for CONNECT
// tunnels. Each picks a free port, waits until it accepts connections and is
// stopped with its object.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "harness/process.hpp"

namespace lumbra::testing {

// Which certificate a server presents; all but `other_ca` chain to the CA the
// tool under test trusts. `guest` is valid for the address at which a test VM
// reaches the host's forwarded ports (harness/vm/virtual_machine.hpp), and for
// 127.0.0.1, so that the host's tool reaches the same server. `weak_rsa` has
// an RSA key of 1024 bits, under OpenSSL's security level 2.
enum class ServerCertificate { ecdsa, rsa, wrong_host, other_ca, guest, weak_rsa };

struct RecordedRequest {
  std::string request_line;  // "GET /path HTTP/1.1"
  std::vector<std::pair<std::string, std::string>> headers;
  // The value of the first field with this name, compared without case.
  [[nodiscard]] std::optional<std::string> header(std::string_view name) const;
};

// https_test_server.py: the routes are listed at the top of that script.
class HttpsTestServer {
 public:
  explicit HttpsTestServer(ServerCertificate certificate = ServerCertificate::ecdsa, bool tls12_only = false);
  // Also serves the files under `files_root` on the /files routes.
  explicit HttpsTestServer(const std::filesystem::path& files_root,
                           ServerCertificate certificate = ServerCertificate::ecdsa);
  [[nodiscard]] std::uint16_t port() const { return port_; }
  // "https://127.0.0.1:{port}/{route}", a base URL for the tool when `route`
  // ends with "/".
  [[nodiscard]] std::string url(std::string_view route) const;
  [[nodiscard]] std::vector<RecordedRequest> requests() const;

 private:
  HttpsTestServer(ServerCertificate certificate, bool tls12_only, const std::filesystem::path& files_root);

  TempDir dir_;
  std::unique_ptr<BackgroundProcess> process_;
  std::uint16_t port_ = 0;
};

// h2_test_server.py: HTTP/2 only, each response framed as its path says (see
// that script).
class Http2TestServer {
 public:
  Http2TestServer();
  [[nodiscard]] std::string url(std::string_view route) const;

 private:
  std::unique_ptr<BackgroundProcess> process_;
  std::uint16_t port_ = 0;
};

// cutting_relay.py: an on-path box in front of a server on loopback that,
// once the server has sent `at` bytes, ends the stream at a TLS record
// boundary in the way `how` says ("close", "reset" or "stall").
class CuttingRelay {
 public:
  CuttingRelay(std::uint16_t target_port, std::size_t at, const std::string& how);
  [[nodiscard]] std::string url(std::string_view route) const;

 private:
  std::unique_ptr<BackgroundProcess> process_;
  std::uint16_t port_ = 0;
};

// nginx serving `files` (name -> content) from its root over HTTPS with
// HTTP/2 enabled; the access log records the protocol of each request.
class NginxServer {
 public:
  explicit NginxServer(const std::map<std::string, std::string>& files);
  [[nodiscard]] std::string url(std::string_view path) const;
  // Lines of "{protocol} {uri} {status}". nginx writes a line once it has
  // finished a request, which can be after the client has gone: this waits
  // (a few seconds at most) until `lines` lines are there.
  [[nodiscard]] std::string access_log(std::size_t lines) const;

 private:
  TempDir dir_;
  std::unique_ptr<BackgroundProcess> process_;
  std::uint16_t port_ = 0;
};

// tinyproxy on loopback; its log names every CONNECT it tunnels.
class TinyProxy {
 public:
  TinyProxy();
  [[nodiscard]] std::string url() const;
  [[nodiscard]] std::uint16_t port() const { return port_; }
  [[nodiscard]] std::string log() const;

 private:
  TempDir dir_;
  std::unique_ptr<BackgroundProcess> process_;
  std::uint16_t port_ = 0;
};

// stunnel on loopback, speaking TLS to the client and passing the bytes on
// to `proxy`: an https proxy. `tls_settings` are stunnel service options
// ("ciphers = ...", "curves = ...") that narrow what the proxy's side of the
// TLS accepts; it presents the test CA's RSA certificate for 127.0.0.1.
class HttpsProxyFront {
 public:
  HttpsProxyFront(const TinyProxy& proxy, const std::string& tls_settings);
  [[nodiscard]] std::string url() const;

 private:
  TempDir dir_;
  std::unique_ptr<BackgroundProcess> process_;
  std::uint16_t port_ = 0;
};

// A loopback port that nothing listens on right now.
std::uint16_t unused_loopback_port();

}  // namespace lumbra::testing
