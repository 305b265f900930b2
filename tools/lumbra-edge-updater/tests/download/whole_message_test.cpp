// Only a whole response is a firmware body. A server that frames its body in
// a way HTTP calls an error, a connection cut at a TLS record boundary by an
// on-path box, an HTTP/2 stream reset before its end, heads and trailers
// without end, and a server key under the tool's TLS floor are all refused:
// exit status 1, the fixed context, the installed binary untouched, its unit
// never stopped, nothing left in the bin dir, and memory flat.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "harness/process.hpp"
#include "harness/servers.hpp"
#include "harness/text_helpers.hpp"
#include "harness/update_sandbox.hpp"

namespace lumbra::testing {
namespace {

namespace fs = std::filesystem;

constexpr const char* kObject = "mosaic-host-latest.firmware";
constexpr long kPeakLimitKib = 16 * 1024;
const std::string kElf = std::string(
                             "\x7f"
                             "ELF\x02\x01\x01\x00",
                             8) +
                         "whole firmware\n";
const std::string kNoCloseNotify =
    "reading response body: the connection closed without TLS close_notify, so the body may have been cut short";

// {url} in an expected report stands for the download URL.
std::string with_url(std::string text, const std::string& url) {
  if (const auto at = text.find("{url}"); at != std::string::npos) text.replace(at, 5, url);
  return text;
}

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kUnderAddressSanitizer = true;
#else
constexpr bool kUnderAddressSanitizer = false;
#endif

class WholeMessage : public UpdateSandbox {
 protected:
  void SetUp() override {
    UpdateSandbox::SetUp();
    install_old("mosaic-host", old_);
    // Freed memory would wait in AddressSanitizer's quarantine and count.
    environment().set("ASAN_OPTIONS", environment().get("ASAN_OPTIONS").value_or("") +
                                          ":quarantine_size_mb=0:thread_local_quarantine_size_kb=0");
    // Under AddressSanitizer its shadow memory and a redzone around each of
    // the lines libcurl keeps, and under qemu-user the emulator's own memory,
    // come on top of the tool's: the limit is then a whole small download's
    // peak in the same build, plus 4 MiB.
    if (kUnderAddressSanitizer || tool_under_test_is_overridden()) {
      const HttpsTestServer server;
      expect_installed(run(server.url("bytes/" + hex(kElf) + "/")), kElf);
      peak_limit_kib_ = peak_kib_ + 4096;
    }
  }

  // Runs the tool for mosaic-host, which has a unit, and keeps its peak
  // resident memory.
  ProcessResult run(const std::string& base_url, const Environment& environment) {
    const fs::path peak_file = root() / "peak";
    calls_before_ = calls().size();
    auto result = run_process("/usr/bin/time",
                              {"-f", "peak %M", "-o", peak_file.string(), tool_under_test_path(), "--binary",
                               "mosaic-host", "--base-url", base_url},
                              options(environment));
    // time writes a line of its own first when the status is not 0.
    const std::string times = read_file(peak_file);
    peak_kib_ = std::stol(times.substr(times.rfind("peak ") + 5));
    return result;
  }
  ProcessResult run(const std::string& base_url) { return run(base_url, environment()); }

  // A refused download: the report begins with `report` (whose {url} is the
  // download URL), and nothing on the device changed.
  void expect_refused(const ProcessResult& result, const std::string& base_url, const std::string& report) {
    EXPECT_EQ(result.exit_code, 1) << result.out;
    const std::string expected = with_url(report, base_url + kObject);
    EXPECT_EQ(result.err.substr(0, expected.size()), expected) << result.err;
    EXPECT_EQ(lines_of(result.err).size(), 1U) << result.err;
    EXPECT_EQ(read_file(bin_dir() / "mosaic-host"), old_);
    EXPECT_EQ(calls().size(), calls_before_) << "the unit must not be stopped";
    EXPECT_EQ(entries_of(bin_dir()), std::vector<std::string>{"mosaic-host"});
    EXPECT_LE(peak_kib_, peak_limit_kib_);
  }

  void expect_installed(const ProcessResult& result, const std::string& body) {
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(read_file(bin_dir() / "mosaic-host"), body);
    install_old("mosaic-host", old_);
  }

  // The ELF body installed where `report` is empty; otherwise refused with it.
  void expect_outcome(const ProcessResult& result, const std::string& base_url, const std::string& report) {
    if (report.empty()) {
      expect_installed(result, kElf);
    } else {
      expect_refused(result, base_url, report);
    }
  }

  const std::string old_ = firmware("mosaic-host", "old");
  long peak_kib_ = 0;
  long peak_limit_kib_ = kPeakLimitKib;
  std::size_t calls_before_ = 0;  // stand-in calls before the last run
};

// "raw/{hex}/{end}/": the server sends exactly `response` and then ends the
// connection with a close_notify ("notify") or a bare TCP close ("cut").
std::string raw_route(const std::string& response, const std::string& end) {
  return "raw/" + hex(response) + "/" + end + "/";
}

struct Case {
  std::string response;  // what the server sends
  std::string end;       // how it ends the connection
  std::string report;    // the start of the expected report; empty: installed
};

// RFC 9112 makes each of these an unrecoverable error: wherever the body is
// cut, a fragment could pass for the whole. None of it is staged.
TEST_F(WholeMessage, RefusesFramingThatHttpCallsAnError) {
  const HttpsTestServer server;
  const Case cases[] = {
      {"HTTP/1.1 200 OK\r\nContent-Length: 12abc\r\n\r\n" + kElf, "cut",
       "HTTP GET {url}: Content-Length is not a number of bytes\n"},
      {"HTTP/1.1 200 OK\r\nContent-Length: 23, 35690\r\n\r\n" + kElf, "cut",
       "HTTP GET {url}: Content-Length is a list of lengths\n"},
      {"HTTP/1.1 200 OK\r\nContent-Length: 23\r\nContent-Length: 12\r\n\r\n" + kElf, "cut",
       "HTTP GET {url}: Content-Length fields disagree\n"},
      {"HTTP/1.1 200 OK\r\nContent-Length: 23\r\nTransfer-Encoding: chunked\r\n\r\n17\r\n" + kElf + "\r\n0\r\n\r\n",
       "cut", "HTTP GET {url}: the response has both Content-Length and Transfer-Encoding\n"},
      {"HTTP/1.1 200 OK\r\nContent-Length: 99999999999999999999999\r\n\r\n" + kElf, "cut",
       "HTTP GET {url}: Content-Length is too large\n"},
      // Nothing asked for a range, so a part is never the firmware.
      {"HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 0-3/23\r\nContent-Length: 4\r\n\r\n\x7f"
       "ELF",
       "notify", "HTTP 206 Partial Content for {url}\n"},
      // The same field twice with one value is sound.
      {"HTTP/1.1 200 OK\r\nContent-Length: 23\r\nContent-Length: 23\r\n\r\n" + kElf, "cut", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.response.substr(0, c.response.find("\r\n\r\n")));
    const std::string base = server.url(raw_route(c.response, c.end));
    expect_outcome(run(base), base, c.report);
  }
}

// A body that only the connection's close ends is whole only when TLS ended
// with close_notify; a length or the last chunk ends the others, whatever
// comes after.
TEST_F(WholeMessage, OnlyACloseNotifyEndsABodyThatRunsToTheClose) {
  const Case cases[] = {
      {"HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + kElf, "cut", kNoCloseNotify + "\n"},
      {"HTTP/1.0 200 OK\r\n\r\n" + kElf, "cut", kNoCloseNotify + "\n"},
      {"HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + kElf, "notify", ""},
      {"HTTP/1.0 200 OK\r\n\r\n" + kElf, "notify", ""},
      {"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </x>\r\n\r\nHTTP/1.1 200 OK\r\n\r\n" + kElf,
       "notify", ""},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n17\r\n" + kElf + "\r\n0\r\n\r\n", "cut", ""},
      {"HTTP/1.1 200 OK\r\nContent-Length: 23\r\n\r\n" + kElf, "cut", ""},
  };
  for (const bool tls12 : {false, true}) {
    const HttpsTestServer server(ServerCertificate::ecdsa, tls12);
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(tls12 ? "TLS 1.2: " : "TLS 1.3: ") + c.response.substr(0, c.response.find("\r\n\r\n")) +
                   " / " + c.end);
      const std::string base = server.url(raw_route(c.response, c.end));
      expect_outcome(run(base), base, c.report);
    }
  }
}

// An honest server, and a box on the path that ends the stream after whole
// TLS records: no key is needed to cut, reset or stall it.
TEST_F(WholeMessage, AStreamEndedOnThePathIsNeverInstalled) {
  const HttpsTestServer server;
  // Bodies within one of the writer's buffers, so that qemu-user, which
  // cannot start the writer thread, runs this too.
  struct PathCase {
    std::string route;
    std::string how;
    std::string report;
  };
  const PathCase cases[] = {
      {"until-close/400000/", "close", kNoCloseNotify + "\n"},
      {"until-close/400000/", "reset", "reading response body: "},
      {"until-close/400000/", "stall", "reading response body: timed out reading the body after "},
      {"chunked/400000/", "close", "reading response body: "},
      {"large/400000/", "close", "reading response body: transfer closed with "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.route + " " + c.how);
    const CuttingRelay relay(server.port(), 300000, c.how);
    const auto result = run(relay.url(c.route));
    expect_refused(result, relay.url(c.route), c.report);
  }
  // Without the box, the same body is whole.
  const auto result = run(server.url("until-close/400000/"));
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(fs::file_size(bin_dir() / "mosaic-host"), 400000U);
}

// libcurl ends an HTTP/2 body at a RST_STREAM with NO_ERROR as at
// END_STREAM, so only a Content-Length can tell a cut stream from a whole
// one: a response without one is refused before its body.
TEST_F(WholeMessage, AnHttp2StreamIsWholeOnlyWithItsEndAndLength) {
  const Http2TestServer server;
  const std::string no_length = "HTTP GET {url}: an HTTP/2 response without Content-Length";
  const Case cases[] = {
      {"10000/10000/end/", "", ""},
      {"none/5000/rst-0/", "", no_length},
      {"none/5000/rst-8/", "", no_length},
      {"none/10000/end/", "", no_length},
      {"10000/5000/rst-0/", "", "reading response body: transfer closed with 5000 bytes remaining to read\n"},
      {"10000/5000/rst-8/", "", "reading response body: HTTP/2 stream 1 was not closed cleanly: CANCEL (err 8)\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.response);
    const std::string base = server.url(c.response);
    const auto result = run(base);
    if (c.report.empty()) {
      EXPECT_EQ(result.exit_code, 0) << result.err;
      EXPECT_EQ(fs::file_size(bin_dir() / "mosaic-host"), 10000U);
      install_old("mosaic-host", old_);
    } else {
      expect_refused(result, base, c.report);
    }
  }
}

// Heads and trailers are capped together, so a server that never ends them
// is cut off with a cause that says so, and memory stays flat.
TEST_F(WholeMessage, HeadsAndTrailersWithoutEndAreCutOff) {
  const HttpsTestServer server;
  const std::string too_many =
      "the response's header and trailer fields exceed 256 KiB or 1000 lines, the most this tool takes\n";
  const std::pair<std::string, std::string> cases[] = {
      {"endless/headers/", "HTTP GET {url}: " + too_many},
      {"endless/interim/", "HTTP GET {url}: " + too_many},
      {"endless/trailers/", "reading response body: " + too_many},
      {"endless/long-line/", "HTTP GET {url}: a line of the response head is longer than 100 KiB\n"},
      {raw_route("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n17\r\n" + kElf +
                     "\r\n0\r\nX-Filler: " + std::string(5000, 'a') + "\r\n\r\n",
                 "notify"),
       "reading response body: a trailer line is longer than 4 KiB\n"},
  };
  for (const auto& [route, report] : cases) {
    SCOPED_TRACE(route);
    const auto result = run(server.url(route));
    expect_refused(result, server.url(route), report);
  }
}

// The floor is OpenSSL's security level 2, set by the tool: a device whose
// openssl.cnf lowers the system's level still refuses an RSA key of 1024
// bits, and still takes one of 2048.
TEST_F(WholeMessage, TheTlsFloorHoldsWhateverOpensslCnfSays) {
  const fs::path config = root() / "openssl-level-1.cnf";
  write_file(config,
             "openssl_conf = lowered\n[lowered]\nssl_conf = ssl\n[ssl]\nsystem_default = level\n"
             "[level]\nCipherString = DEFAULT@SECLEVEL=1\n");
  Environment lowered = environment();
  lowered.set("OPENSSL_CONF", config.string());

  const HttpsTestServer weak(ServerCertificate::weak_rsa);
  const std::string route = "bytes/" + hex(kElf) + "/";
  // The premise: with that file, libcurl on its own takes the weak key.
  const auto curl = run_process(
      "curl", {"-sS", "-o", "/dev/null", "--cacert", (test_pki_dir() / "ca.pem").string(), weak.url(route) + kObject},
      options(lowered));
  ASSERT_EQ(curl.exit_code, 0) << curl.err;

  const auto refused = run(weak.url(route), lowered);
  expect_refused(refused, weak.url(route), "HTTP GET {url}: ");

  const HttpsTestServer strong(ServerCertificate::rsa, true);
  expect_installed(run(strong.url(route), lowered), kElf);
}

}  // namespace
}  // namespace lumbra::testing
