/*
 * Runs real servers as child processes on loopback and gives tests their URLs and logs. The Python
 * helpers choose a port themselves and print it, and the constructor reads that line before it
 * returns. nginx, tinyproxy and stunnel must be told a port, so they go through a loop that picks
 * a free one, writes it into a fresh configuration file, starts the program and polls until a
 * connection succeeds. Either way a constructed object is ready for requests, and a failed start
 * throws. Logs are read back from files in the object's own temporary folder.
 */
#include "harness/servers.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace lumbra::testing {
namespace {

// The common stem of the certificate and key files in the test PKI folder: wrong_host gives
// wrong-host.pem and wrong-host.key.
std::string certificate_name(ServerCertificate certificate) {
  switch (certificate) {
    case ServerCertificate::ecdsa: return "server-ecdsa";
    case ServerCertificate::rsa: return "server-rsa";
    case ServerCertificate::wrong_host: return "wrong-host";
    case ServerCertificate::other_ca: return "other-server";
    case ServerCertificate::guest: return "server-guest";
    case ServerCertificate::weak_rsa: return "server-weak-rsa";
  }
  // The switch names every enumerator, so only a value cast from outside the enum gets here.
  return "server-ecdsa";
}

// Port and address go into the structure in network byte order. Port 0 is valid for a bind and
// lets the kernel choose.
sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

// Makes a full TCP connection and closes it without sending a byte, so a polled server sees a
// client that leaves before any TLS handshake.
bool accepts_connections(std::uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const sockaddr_in address = loopback(port);
  const bool connected = connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  close(fd);
  return connected;
}

// Polls every 10 milliseconds for up to 10 seconds. The wait ends early when the process has
// exited, for example because its bind failed, so the caller can move on to another port at once.
bool wait_until_listening(std::uint16_t port, BackgroundProcess& process) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    if (accepts_connections(port)) return true;
    if (!process.running()) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// Starts a server that must be told its port up front. Another test may take
// the port between our probe and the server's bind, so try a few ports.
std::pair<std::unique_ptr<BackgroundProcess>, std::uint16_t> start_on_free_port(
    const std::string& what, const std::function<std::unique_ptr<BackgroundProcess>(std::uint16_t)>& start) {
  // A process that did not come up is destroyed at the end of its round, before the next one
  // starts. With 10 seconds for each of five rounds, a program that hangs without listening takes
  // about 50 seconds to end in the exception.
  for (int attempt = 0; attempt < 5; ++attempt) {
    const std::uint16_t port = unused_loopback_port();
    auto process = start(port);
    if (wait_until_listening(port, *process)) return {std::move(process), port};
  }
  throw std::runtime_error(what + " did not start");
}

}  // namespace

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  // The sizes are compared first because a string_view need not end in a null byte, and so that
  // "Host" does not match a longer name that begins with it. With repeated fields the first one in
  // the log wins.
  for (const auto& [field, value] : headers) {
    if (field.size() == name.size() && strncasecmp(field.data(), name.data(), name.size()) == 0) return value;
  }
  return std::nullopt;
}

std::uint16_t unused_loopback_port() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Binding to port 0 makes the kernel assign a free port, and getsockname then writes the
  // assigned number back into the same structure.
  sockaddr_in address = loopback(0);
  socklen_t length = sizeof address;
  if (fd < 0 || bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    throw std::runtime_error("no free loopback port");
  }
  // The socket never listened or connected, so closing it frees the port for the server at once.
  // From here on nothing reserves the number, and a caller should bind it soon.
  close(fd);
  return ntohs(address.sin_port);
}

HttpsTestServer::HttpsTestServer(ServerCertificate certificate, bool tls12_only)
    : HttpsTestServer(certificate, tls12_only, {}) {}

HttpsTestServer::HttpsTestServer(const std::filesystem::path& files_root, ServerCertificate certificate)
    : HttpsTestServer(certificate, false, files_root) {}

// Both public constructors end here. An empty `files_root` means that no folder is served, so the
// script gets no --root argument.
HttpsTestServer::HttpsTestServer(ServerCertificate certificate, bool tls12_only,
                                 const std::filesystem::path& files_root) {
  const std::string name = certificate_name(certificate);
  std::vector<std::string> args = {(test_support_dir() / "https_test_server.py").string(),
                                   "--cert",
                                   (test_pki_dir() / (name + ".pem")).string(),
                                   "--key",
                                   (test_pki_dir() / (name + ".key")).string(),
                                   "--log",
                                   (dir_.path() / "requests.log").string()};
  if (tls12_only) args.insert(args.end(), {"--tls-max", "1.2"});
  // Only the certificate with the 1024-bit key asks the script to accept weak keys; with the
  // others the script keeps its usual settings.
  if (certificate == ServerCertificate::weak_rsa) args.emplace_back("--allow-weak-keys");
  if (!files_root.empty()) args.insert(args.end(), {"--root", files_root.string()});
  process_ = std::make_unique<BackgroundProcess>("python3", args);
  // Reading the port line is also the wait for readiness. An empty line counts as a failed start,
  // and std::stoi throws on a line that does not begin with a number.
  const std::string line = process_->read_line();
  if (line.empty()) throw std::runtime_error("the HTTPS test server did not start");
  port_ = static_cast<std::uint16_t>(std::stoi(line));
}

// The slash is added here, so `route` comes without one: "files/a" gives a path of /files/a, while
// "/files/a" would give //files/a.
std::string HttpsTestServer::url(std::string_view route) const {
  return "https://127.0.0.1:" + std::to_string(port_) + "/" + std::string(route);
}

// The log holds one block per request: the request line, then "name: value" lines, then an empty
// line. "GET /a HTTP/1.1", "Host: x" and an empty line give one request with one header. A block
// whose empty line is not there yet is left out, so a caller does not see a request that is still
// being written.
std::vector<RecordedRequest> HttpsTestServer::requests() const {
  std::vector<RecordedRequest> requests;
  std::istringstream log(read_file(dir_.path() / "requests.log"));
  std::optional<RecordedRequest> current;
  for (std::string line; std::getline(log, line);) {
    if (line.empty()) {
      if (current) requests.push_back(std::move(*current));
      // A moved-from optional still holds a value, so without the reset the next request line
      // would be read as a header.
      current.reset();
    } else if (!current) {
      current = RecordedRequest{line, {}};
    } else {
      // A line without ": " is kept whole as the field name, with an empty value.
      const auto colon = line.find(": ");
      current->headers.emplace_back(line.substr(0, colon), colon == std::string::npos ? "" : line.substr(colon + 2));
    }
  }
  return requests;
}

namespace {

// The port a helper script prints on its first line once it listens.
std::uint16_t first_line_port(BackgroundProcess& process, const std::string& what) {
  const std::string line = process.read_line();
  if (line.empty()) throw std::runtime_error(what + " did not start");
  return static_cast<std::uint16_t>(std::stoi(line));
}

}  // namespace

Http2TestServer::Http2TestServer() {
  // Debian's own Python, where python3-h2 is installed.
  process_ = std::make_unique<BackgroundProcess>(
      "/usr/bin/python3", std::vector<std::string>{(test_support_dir() / "h2_test_server.py").string(), "--cert",
                                                   (test_pki_dir() / "server-ecdsa.pem").string(), "--key",
                                                   (test_pki_dir() / "server-ecdsa.key").string()});
  port_ = first_line_port(*process_, "the HTTP/2 test server");
}

std::string Http2TestServer::url(std::string_view route) const {
  return "https://127.0.0.1:" + std::to_string(port_) + "/" + std::string(route);
}

// The test must send its requests to this object's url(), not the target server's, for the bytes
// to pass through the relay.
CuttingRelay::CuttingRelay(std::uint16_t target_port, std::size_t at, const std::string& how) {
  process_ = std::make_unique<BackgroundProcess>(
      "python3", std::vector<std::string>{(test_support_dir() / "cutting_relay.py").string(), "--target",
                                          std::to_string(target_port), "--at", std::to_string(at), "--how", how});
  port_ = first_line_port(*process_, "the cutting relay");
}

std::string CuttingRelay::url(std::string_view route) const {
  return "https://127.0.0.1:" + std::to_string(port_) + "/" + std::string(route);
}

NginxServer::NginxServer(const std::map<std::string, std::string>& files) {
  const auto& dir = dir_.path();
  std::filesystem::create_directory(dir / "www");
  for (const auto& [name, content] : files) write_file(dir / "www" / name, content);
  const std::string certificate = (test_pki_dir() / "server-ecdsa.pem").string();
  const std::string key = (test_pki_dir() / "server-ecdsa.key").string();
  // The configuration is written inside the callback because it contains the port, which changes
  // with each attempt.
  std::tie(process_, port_) = start_on_free_port("nginx", [&](std::uint16_t port) {
    const std::string d = dir.string();
    // Without daemon and master mode nginx stays the single process that BackgroundProcess
    // started, so stopping that one stops the server. The pid file, logs and temporary paths all
    // point into this object's folder, which keeps nginx away from the system's own folders.
    write_file(dir / "nginx.conf",
               "daemon off;\nmaster_process off;\npid " + d + "/nginx.pid;\nerror_log " + d + "/error.log;\n" +
                   "events {}\nhttp {\n"
                   "  log_format protocol '$server_protocol $request_uri $status';\n"
                   "  access_log " +
                   d + "/access.log protocol;\n" + "  client_body_temp_path " + d +
                   "/client_body;\n  proxy_temp_path " + d + "/proxy;\n" + "  fastcgi_temp_path " + d +
                   "/fastcgi;\n  uwsgi_temp_path " + d + "/uwsgi;\n" + "  scgi_temp_path " + d + "/scgi;\n" +
                   "  server {\n    listen 127.0.0.1:" + std::to_string(port) + " ssl http2;\n    ssl_certificate " +
                   certificate + ";\n    ssl_certificate_key " + key + ";\n    root " + d + "/www;\n  }\n}\n");
    // The -e option covers the time before the configuration is read, when nginx would otherwise
    // open its built-in error log path.
    return std::make_unique<BackgroundProcess>(
        "nginx", std::vector<std::string>{"-p", d, "-c", d + "/nginx.conf", "-e", d + "/error.log"});
  });
}

std::string NginxServer::url(std::string_view path) const {
  return "https://127.0.0.1:" + std::to_string(port_) + "/" + std::string(path);
}

// Newlines are counted, so a half-written last line does not count. After 5 seconds the log is
// returned as it is, perhaps with fewer lines than asked for.
std::string NginxServer::access_log(std::size_t lines) const {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  std::string log = read_file(dir_.path() / "access.log");
  while (static_cast<std::size_t>(std::count(log.begin(), log.end(), '\n')) < lines &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    log = read_file(dir_.path() / "access.log");
  }
  return log;
}

TinyProxy::TinyProxy() {
  const std::string d = dir_.path().string();
  // The -d option keeps tinyproxy in the foreground, so the child held here is the proxy itself.
  std::tie(process_, port_) = start_on_free_port("tinyproxy", [&](std::uint16_t port) {
    write_file(dir_.path() / "tinyproxy.conf", "Port " + std::to_string(port) +
                                                   "\nListen 127.0.0.1\nTimeout 30\nLogFile \"" + d +
                                                   "/tinyproxy.log\"\nLogLevel Connect\nMaxClients 20\n"
                                                   "Allow 127.0.0.1\n");
    return std::make_unique<BackgroundProcess>("tinyproxy",
                                               std::vector<std::string>{"-d", "-c", d + "/tinyproxy.conf"});
  });
}

std::string TinyProxy::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::string TinyProxy::log() const { return read_file(dir_.path() / "tinyproxy.log"); }

HttpsProxyFront::HttpsProxyFront(const TinyProxy& proxy, const std::string& tls_settings) {
  const std::string d = dir_.path().string();
  const std::string pki = test_pki_dir().string();
  // `tls_settings` comes last in the file and so falls inside the [proxy] section, where stunnel
  // reads service options. The empty pid setting means no pid file, and foreground mode keeps
  // stunnel as the child held here.
  std::tie(process_, port_) = start_on_free_port("stunnel", [&](std::uint16_t port) {
    write_file(dir_.path() / "stunnel.conf",
               "foreground = quiet\npid =\noutput = " + d + "/stunnel.log\n[proxy]\naccept = 127.0.0.1:" +
                   std::to_string(port) + "\nconnect = 127.0.0.1:" + std::to_string(proxy.port()) + "\ncert = " + pki +
                   "/server-rsa.pem\nkey = " + pki + "/server-rsa.key\n" + tls_settings + "\n");
    return std::make_unique<BackgroundProcess>("stunnel", std::vector<std::string>{d + "/stunnel.conf"});
  });
}

// The https scheme makes a client speak TLS to the proxy itself; TinyProxy::url() gives http for
// the same proxy without that layer.
std::string HttpsProxyFront::url() const { return "https://127.0.0.1:" + std::to_string(port_); }

}  // namespace lumbra::testing
