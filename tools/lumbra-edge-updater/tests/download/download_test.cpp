// The whole tool downloading from real servers on loopback: our HTTPS test
// server, nginx for HTTP/2 and tinyproxy for tunnels.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "harness/process.hpp"
#include "harness/requirement.hpp"
#include "harness/sandbox.hpp"
#include "harness/servers.hpp"
#include "harness/text_helpers.hpp"
#include "harness/update_sandbox.hpp"
#include "net/http_status.hpp"

namespace lumbra {
namespace {

using testing::hex;
using testing::HttpsTestServer;
using testing::lines_of;
using testing::ProcessResult;
using testing::ServerCertificate;
using testing::TempDir;

constexpr const char* kObject = "mosaic-warmer-latest.firmware";
const std::string kElfMessage = "downloaded file does not look like an ELF binary (wrong URL or corrupt object)";
// What the test server's routes send as a firmware body.
const std::string kServedElf = std::string(
                                   "\x7f"
                                   "ELF\x02\x01\x01\x00",
                                   8) +
                               "lumbra test firmware\nlumbra test firmware\n"
                               "lumbra test firmware\nlumbra test firmware\n";

class Download : public ::testing::Test, public testing::Sandbox {
 protected:
  // Runs the tool for mosaic-warmer (no systemd unit) into a fresh bin dir.
  ProcessResult run(const std::string& base_url) {
    use_fresh_bin_dir();
    return testing::run_process(testing::tool_under_test_path(), {"--binary", "mosaic-warmer", "--base-url", base_url},
                                options());
  }

  // Each run gets an empty bin dir of its own, so what it leaves is its own.
  void use_fresh_bin_dir() {
    use_bin_dir(root() / ("bin-" + std::to_string(++runs_)));
    std::filesystem::create_directories(bin_dir());
  }

  [[nodiscard]] testing::RunOptions options() const {
    testing::RunOptions options = run_options();
    options.timeout_seconds = 30;
    return options;
  }

  [[nodiscard]] std::vector<std::string> bin_dir_entries() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(bin_dir())) {
      names.push_back(entry.path().filename().string());
    }
    return names;
  }

  // A download that failed: exit status 1, no progress after "Downloading"
  // and nothing left in the bin dir.
  void expect_failed_download(const ProcessResult& result, const std::string& url) {
    EXPECT_EQ(result.exit_code, 1);
    const auto out = lines_of(result.out);
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(out.back(), "Downloading " + url);
    EXPECT_EQ(bin_dir_entries(), std::vector<std::string>{});
  }

  // A download that succeeded: the exact progress lines, and the body
  // installed from the staged file with mode 0755.
  void expect_downloaded(const ProcessResult& result, const std::string& url, const std::string& body) {
    EXPECT_EQ(result.exit_code, 0) << result.err;
    const auto out = lines_of(result.out);
    ASSERT_GE(out.size(), 3U) << result.out << result.err;
    EXPECT_EQ(out[1], "Downloading " + url);
    const std::string staged_prefix = "Staged " + std::to_string(body.size()) + " bytes to ";
    ASSERT_EQ(out[2].rfind(staged_prefix, 0), 0U) << out[2];
    const std::filesystem::path staged = out[2].substr(staged_prefix.size());
    EXPECT_EQ(staged.parent_path(), bin_dir());
    EXPECT_EQ(staged.filename().string().rfind("mosaic-warmer.tmp.", 0), 0U) << staged;
    EXPECT_EQ(bin_dir_entries(), std::vector<std::string>{"mosaic-warmer"});
    const std::filesystem::path installed = bin_dir() / "mosaic-warmer";
    EXPECT_EQ(testing::read_file(installed), body);
    EXPECT_EQ(testing::mode_of(installed), 0755U);
  }

  int runs_ = 0;
};

TEST(HttpStatus, ReasonPhrasesFromTheRegistry) {
  const std::pair<long, std::string> cases[] = {
      {200, "200 OK"},
      {204, "204 No Content"},
      {308, "308 Permanent Redirect"},
      {404, "404 Not Found"},
      {413, "413 Content Too Large"},
      {418, "418 <unknown status code>"},
      {451, "451 Unavailable For Legal Reasons"},
      {511, "511 Network Authentication Required"},
      {599, "599 <unknown status code>"},
      {999, "999 <unknown status code>"},
  };
  for (const auto& [code, text] : cases) EXPECT_EQ(status_text(code), text);
}

TEST_F(Download, AcceptsElfBodiesOverTls13AndTls12) {
  struct Case {
    ServerCertificate certificate;
    bool tls12_only;
    std::string route;
    std::string body;
  };
  const std::string four = std::string("\x7f") + "ELF";
  const Case cases[] = {
      {ServerCertificate::ecdsa, false, "bytes/" + hex(kServedElf) + "/", kServedElf},
      {ServerCertificate::rsa, true, "bytes/" + hex(kServedElf) + "/", kServedElf},
      {ServerCertificate::ecdsa, true, "bytes/7f454c46/", four},  // the signature alone passes
      {ServerCertificate::rsa, false, "redirect/9/bytes/7f454c4601/", four + "\x01"},
      // Each limit is per phase: 1.2 s before the head and 1.2 s in the body
      // stay within 2 s each although the whole takes longer.
      {ServerCertificate::ecdsa, false, "delay/1200/1200/", kServedElf},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.route);
    HttpsTestServer server(c.certificate, c.tls12_only);
    const auto result = run(server.url(c.route));
    expect_downloaded(result, server.url(c.route) + kObject, c.body);
  }
}

TEST_F(Download, RejectsFailureStatusesAndBodiesThatAreNoFirmware) {
  HttpsTestServer server;
  struct Case {
    std::string route;
    std::string report;  // {url} stands for the download URL
  };
  const Case cases[] = {
      {"status/404/", "HTTP 404 Not Found for {url}"},
      {"redirect/2/status/404/", "HTTP 404 Not Found for {url}"},  // the URL asked for, not the last one
      {"status/599/", "HTTP 599 <unknown status code> for {url}"},
      {"status/500/", "HTTP 500 Internal Server Error for {url}"},
      {"status/302/", "HTTP 302 Found for {url}"},  // a redirect without a Location goes nowhere
      {"status/204/", "empty body from {url}"},
      {"bytes/", "empty body from {url}"},
      {"bytes/7f454c/", kElfMessage},
      {"bytes/" + hex("<!doctype html><title>Not here</title>") + "/", kElfMessage},
      {"bytes/" +
           hex("\x7f"
               "elf") +
           "/",
       kElfMessage},
      {"gzip/", kElfMessage},  // sent compressed although nobody asked: taken as is
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.route);
    const std::string url = server.url(c.route) + kObject;
    const auto result = run(server.url(c.route));
    expect_failed_download(result, url);
    std::string report = c.report;
    if (const auto at = report.find("{url}"); at != std::string::npos) report.replace(at, 5, url);
    EXPECT_EQ(result.err, report + "\n");
  }
}

// Failures before the response head come under "HTTP GET {url}", later ones
// under "reading response body", each with libcurl's specific cause.
TEST_F(Download, ReportsTransportFailuresWithTheirCause) {
  struct Case {
    ServerCertificate certificate;
    std::string route;
    std::string context;  // {url} stands for the download URL
    std::string cause;    // a part of the cause
  };
  const Case cases[] = {
      {ServerCertificate::other_ca, "bytes/7f454c46/", "HTTP GET {url}",
       "SSL certificate problem: unable to get local issuer certificate"},
      {ServerCertificate::wrong_host, "bytes/7f454c46/", "HTTP GET {url}", "'127.0.0.1'"},
      {ServerCertificate::ecdsa, "redirect/10/bytes/7f454c46/", "HTTP GET {url}", "Maximum (9) redirects followed"},
      {ServerCertificate::ecdsa, "to-http/bytes/7f454c46/", "HTTP GET {url}",
       "refused a redirect to http://127.0.0.1:{port}/bytes/7f454c46/mosaic-warmer-latest.firmware: only https is "
       "allowed"},
      {ServerCertificate::ecdsa, "short/", "reading response body", "transfer closed with 900 bytes remaining"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.route);
    HttpsTestServer server(c.certificate);
    const std::string url = server.url(c.route) + kObject;
    const auto result = run(server.url(c.route));
    expect_failed_download(result, url);
    std::string context = c.context;
    if (const auto at = context.find("{url}"); at != std::string::npos) context.replace(at, 5, url);
    EXPECT_EQ(result.err.rfind(context + ": ", 0), 0U) << result.err;
    std::string cause = c.cause;
    if (const auto at = cause.find("{port}"); at != std::string::npos)
      cause.replace(at, 6, std::to_string(server.port()));
    EXPECT_NE(result.err.find(cause), std::string::npos) << result.err;
    EXPECT_EQ(lines_of(result.err).size(), 1U) << result.err;
  }
}

TEST_F(Download, RefusedConnectionIsReportedAsSuch) {
  const std::string base = "https://127.0.0.1:" + std::to_string(testing::unused_loopback_port()) + "/fw/";
  const auto result = run(base);
  expect_failed_download(result, base + kObject);
  EXPECT_EQ(result.err.rfind("HTTP GET " + base + kObject + ": Failed to connect to 127.0.0.1 port ", 0), 0U)
      << result.err;
}

TEST_F(Download, StallBeforeTheHeadTimesOut) {
  HttpsTestServer server;
  const std::string url = server.url("stall-head/") + kObject;
  const auto result = run(server.url("stall-head/"));
  expect_failed_download(result, url);
  EXPECT_EQ(result.err, "HTTP GET " + url + ": timed out waiting for the response head after " +
                            std::to_string(LUMBRA_TEST_TIME_LIMIT_SECONDS) + " s\n");
}

TEST_F(Download, StallInTheBodyTimesOut) {
  HttpsTestServer server;
  const auto result = run(server.url("stall-body/"));
  expect_failed_download(result, server.url("stall-body/") + kObject);
  EXPECT_EQ(result.err, "reading response body: timed out reading the body after " +
                            std::to_string(LUMBRA_TEST_TIME_LIMIT_SECONDS) + " s\n");
}

// A CA in the system's trust store must not make its servers trusted.
TEST_F(Download, IgnoresTheSystemTrustStore) {
  HttpsTestServer server(ServerCertificate::other_ca);
  TempDir store;
  std::filesystem::copy_file(testing::test_pki_dir() / "other-ca.pem", store.path() / "other-ca.pem");
  ASSERT_EQ(testing::run_process("openssl", {"rehash", store.path().string()}).exit_code, 0);
  environment().set("SSL_CERT_FILE", (store.path() / "other-ca.pem").string());
  environment().set("SSL_CERT_DIR", store.path().string());
  environment().set("CURL_CA_BUNDLE", (store.path() / "other-ca.pem").string());
  const std::string url = server.url("bytes/7f454c46/") + kObject;
  const auto result = run(server.url("bytes/7f454c46/"));
  expect_failed_download(result, url);
  EXPECT_EQ(result.err, "HTTP GET " + url + ": SSL certificate problem: unable to get local issuer certificate\n");
}

TEST_F(Download, SendsOnlyAcceptHostAndCredentialsFromTheUrl) {
  HttpsTestServer server;
  const std::string route = "bytes/7f454c46/";
  const std::string host = "127.0.0.1:" + std::to_string(server.port());
  struct Case {
    std::string userinfo;  // as written in the URL, with its "@"
    std::optional<std::string> authorization;
    std::string shown_userinfo;
  };
  const Case cases[] = {
      {"", std::nullopt, ""},
      // "fw@edge:s3cr:t" percent-decoded, then Base64.
      {"fw%40edge:s3cr%3At@", "Basic ZndAZWRnZTpzM2NyOnQ=", "fw%40edge@"},
      {"reader@", "Basic cmVhZGVyOg==", "reader@"},     // no password: empty
      {":only-secret@", "Basic Om9ubHktc2VjcmV0", ""},  // no user name: empty
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.userinfo);
    const std::size_t before = server.requests().size();
    const auto result = run("https://" + c.userinfo + host + "/" + route);
    expect_downloaded(result, "https://" + c.shown_userinfo + host + "/" + route + kObject,
                      "\x7f"
                      "ELF");
    for (const char* secret : {"s3cr", "only-secret"}) {
      EXPECT_EQ(result.out.find(secret), std::string::npos);
      EXPECT_EQ(result.err.find(secret), std::string::npos);
    }

    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), before + 1);
    const auto& request = requests.back();
    EXPECT_EQ(request.request_line, "GET /" + route + kObject + " HTTP/1.1");
    EXPECT_EQ(request.header("Host"), host);
    EXPECT_EQ(request.header("Accept"), "*/*");
    EXPECT_EQ(request.header("Authorization"), c.authorization);
    for (const char* absent : {"User-Agent", "Accept-Encoding", "Cookie"}) {
      EXPECT_EQ(request.header(absent), std::nullopt) << absent;
    }
  }
}

TEST_F(Download, FailureReportsNeverShowThePassword) {
  HttpsTestServer server;
  const std::string base = "https://fw:hunter2@127.0.0.1:" + std::to_string(server.port()) + "/status/403/";
  const auto result = run(base);
  const std::string shown = "https://fw@127.0.0.1:" + std::to_string(server.port()) + "/status/403/" + kObject;
  expect_failed_download(result, shown);
  EXPECT_EQ(result.err, "HTTP 403 Forbidden for " + shown + "\n");
  EXPECT_EQ(server.requests().back().header("Authorization"), "Basic Znc6aHVudGVyMg==");
}

TEST_F(Download, NegotiatesHttp2WhenTheServerOffersIt) {
  const std::string body = kServedElf + std::string(100000, 'x');
  testing::NginxServer nginx({{kObject, body}});
  const auto result = run(nginx.url(""));
  expect_downloaded(result, nginx.url(kObject), body);
  const auto missing = run(nginx.url("missing/"));
  expect_failed_download(missing, nginx.url("missing/") + kObject);
  EXPECT_EQ(missing.err, "HTTP 404 Not Found for " + nginx.url("missing/") + kObject + "\n");
  EXPECT_EQ(nginx.access_log(2), std::string("HTTP/2.0 /") + kObject + " 200\nHTTP/2.0 /missing/" + kObject + " 404\n");
}

TEST_F(Download, TunnelsThroughTheProxyFromTheEnvironment) {
  HttpsTestServer server;
  testing::TinyProxy proxy;
  const std::string dead_proxy = "http://127.0.0.1:" + std::to_string(testing::unused_loopback_port());
  const std::string connect_line = "CONNECT 127.0.0.1:" + std::to_string(server.port()) + " HTTP/1.1";
  const std::string route = "bytes/7f454c46/";

  // The upper-case variable wins; a lower-case one stands in when the
  // upper-case one is no proxy URL.
  environment().set("HTTPS_PROXY", proxy.url()).set("https_proxy", dead_proxy);
  expect_downloaded(run(server.url(route)), server.url(route) + kObject,
                    "\x7f"
                    "ELF");
  environment().set("HTTPS_PROXY", " \t").set("https_proxy", proxy.url());
  expect_downloaded(run(server.url(route)), server.url(route) + kObject,
                    "\x7f"
                    "ELF");
  const auto log = proxy.log();
  std::size_t tunnels = 0;
  for (auto at = log.find(connect_line); at != std::string::npos; at = log.find(connect_line, at + 1)) ++tunnels;
  EXPECT_EQ(tunnels, 2U) << log;

  // NO_PROXY names the host: the dead proxy is never tried.
  environment().unset("https_proxy").set("HTTPS_PROXY", dead_proxy).set("NO_PROXY", "example.test, 127.0.0.0/8");
  expect_downloaded(run(server.url(route)), server.url(route) + kObject,
                    "\x7f"
                    "ELF");

  // Without it, the dead proxy fails the download under "HTTP GET".
  environment().unset("NO_PROXY").set("no_proxy", "example.test");
  const auto result = run(server.url(route));
  expect_failed_download(result, server.url(route) + kObject);
  EXPECT_EQ(result.err.rfind("HTTP GET " + server.url(route) + kObject + ": Failed to connect to 127.0.0.1 port ", 0),
            0U)
      << result.err;
}

// An https proxy is held to the same TLS as the firmware server: TLS 1.2 or
// 1.3, the fixed suites and the fixed groups. A proxy that offers only
// something weaker is refused, and the download fails under "HTTP GET".
TEST_F(Download, AnHttpsProxyGetsTheServersTlsFloor) {
  HttpsTestServer server;
  testing::TinyProxy proxy;
  const std::string route = "bytes/7f454c46/";
  const std::string url = server.url(route) + kObject;

  const testing::HttpsProxyFront fitting(proxy, "");
  environment().set("HTTPS_PROXY", fitting.url());
  expect_downloaded(run(server.url(route)), url,
                    "\x7f"
                    "ELF");

  for (const char* weaker : {"sslVersionMax = TLSv1.2\nciphers = AES128-SHA", "curves = secp521r1"}) {
    SCOPED_TRACE(weaker);
    const testing::HttpsProxyFront front(proxy, weaker);
    environment().set("HTTPS_PROXY", front.url());
    const auto result = run(server.url(route));
    expect_failed_download(result, url);
    EXPECT_EQ(result.err.rfind("HTTP GET " + url + ": ", 0), 0U) << result.err;
  }
}

// A bin dir on a tmpfs too small for the body: the kernel's own ENOSPC.
TEST_F(Download, StagedFileFailsCleanlyWhenTheDiskIsFull) {
  HttpsTestServer server;
  const std::string route = "large/65536/";
  use_fresh_bin_dir();
  const testing::SmallDisk disk(bin_dir(), "32k");
  LUMBRA_REQUIRE(disk.unavailable());
  const auto result = testing::run_process(testing::tool_under_test_path(),
                                           {"--binary", "mosaic-warmer", "--base-url", server.url(route)}, options());
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(result.err.rfind("write staging " + bin_dir().string() + "/mosaic-warmer.tmp.", 0), 0U) << result.err;
  EXPECT_TRUE(result.err.ends_with(": " + std::string(std::strerror(ENOSPC)) + "\n")) << result.err;
  EXPECT_EQ(bin_dir_entries(), std::vector<std::string>{});
}

TEST_F(Download, StagedFileFailsCleanlyPastTheFileSizeLimit) {
  HttpsTestServer server;
  // Writes past RLIMIT_FSIZE fail with EFBIG (SIGXFSZ ignored).
  const std::string route = "large/65536/";
  use_fresh_bin_dir();
  const auto result =
      testing::run_process("bash",
                           {"-c", "trap '' XFSZ; ulimit -f 16; exec \"$0\" --binary mosaic-warmer --base-url \"$1\"",
                            testing::tool_under_test_path(), server.url(route)},
                           options());
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(result.err.rfind("write staging " + bin_dir().string() + "/mosaic-warmer.tmp.", 0), 0U) << result.err;
  EXPECT_NE(result.err.find(": File too large\n"), std::string::npos) << result.err;
  EXPECT_EQ(bin_dir_entries(), std::vector<std::string>{});
}

}  // namespace
}  // namespace lumbra
