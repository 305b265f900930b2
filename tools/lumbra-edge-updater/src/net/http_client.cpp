#include "net/http_client.hpp"

#include <curl/curl.h>
#include <openssl/ssl.h>

#include <array>
#include <chrono>
#include <new>
#include <string_view>
#include <utility>

#include "base/ascii.hpp"
#include "base/build_config.hpp"
#include "net/http_status.hpp"
#include "net/response_framing.hpp"
#include "net/trusted_roots.hpp"

namespace lumbra {
namespace {

using Clock = std::chrono::steady_clock;

// What one transfer learns as it goes; the callbacks below share it with get().
struct Transfer {
  CURL* handle = nullptr;
  std::chrono::seconds limit{};
  Clock::time_point deadline;
  bool location_in_head = false;  // the head being read so far names a Location
  std::string location;
  ResponseFraming framing;       // of the head being read
  bool final_head_in = false;    // from here on the body is being read
  bool status_rejected = false;  // stopped after a final head outside 2xx
  bool timed_out = false;
  bool body_refused = false;  // the sink could take no more
  // Why a callback had to stop the transfer: no exception may pass back
  // through libcurl, which is C.
  const char* callback_failure = nullptr;
  long status = 0;
  ByteSink* body = nullptr;
};

bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && equals_ignoring_ascii_case(text.substr(0, prefix.size()), prefix);
}

std::string trim_field_value(std::string_view value) {
  const auto first = value.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  return std::string(value.substr(first, value.find_last_not_of(" \t\r\n") + 1 - first));
}

// Marks the end of the final response head: not an interim 1xx head and not
// a redirect that libcurl goes on to follow (or fails on).
void on_head_end(Transfer& transfer) {
  long status = 0;
  curl_easy_getinfo(transfer.handle, CURLINFO_RESPONSE_CODE, &status);
  const bool redirect = status >= 300 && status <= 399 && transfer.location_in_head;
  if (status < 200 || redirect) return;
  transfer.final_head_in = true;
  transfer.status = status;
  transfer.deadline = Clock::now() + transfer.limit;
  transfer.status_rejected = !is_success_status(status);
}

// Tells the sink how long the body will be, before its first byte, so that
// it can make room or refuse at once. False stops the transfer.
bool tell_body_its_length(Transfer& transfer) {
  const auto length = transfer.framing.announced_length();
  if (!length || transfer.body->expect_length(*length)) return true;
  transfer.body_refused = true;
  return false;
}

// Runs a callback's work; an exception stops the transfer with the reason
// kept, instead of leaving through libcurl.
template <typename Work>
std::size_t guarded(Transfer& transfer, const Work& work) noexcept {
  try {
    return work();
  } catch (const std::bad_alloc&) {
    transfer.callback_failure = "out of memory";
  } catch (...) {
    transfer.callback_failure = "an internal error stopped the transfer";
  }
  return 0;
}

std::size_t take_header(Transfer& transfer, char* data, std::size_t length) {
  if (transfer.final_head_in) return length;  // trailers
  const std::string_view line(data, length);
  if (starts_with_ignoring_case(line, "HTTP/")) {
    transfer.location_in_head = false;
    transfer.framing.start_head();
  } else if (starts_with_ignoring_case(line, "location:")) {
    // libcurl follows a 3xx only when its Location is not empty.
    transfer.location = trim_field_value(line.substr(std::string_view("location:").size()));
    transfer.location_in_head = !transfer.location.empty();
  } else if (line == "\r\n" || line == "\n") {
    on_head_end(transfer);
    // Returning less than given stops the transfer: a failure status is
    // answered without reading its body.
    if (transfer.status_rejected) return 0;
    if (transfer.final_head_in && !tell_body_its_length(transfer)) return 0;
  } else {
    transfer.framing.take_line(line);
  }
  return length;
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* context) noexcept {
  auto& transfer = *static_cast<Transfer*>(context);
  return guarded(transfer, [&] { return take_header(transfer, data, size * count); });
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* context) noexcept {
  auto& transfer = *static_cast<Transfer*>(context);
  const std::size_t length = size * count;
  if (!transfer.final_head_in) return length;  // a redirect's own body
  return guarded(transfer, [&]() -> std::size_t {
    if (transfer.body->take(std::string_view(data, length))) return length;
    transfer.body_refused = true;
    return 0;
  });
}

int on_progress(void* context, curl_off_t, curl_off_t, curl_off_t, curl_off_t) noexcept {
  auto& transfer = *static_cast<Transfer*>(context);
  if (Clock::now() < transfer.deadline) return 0;
  transfer.timed_out = true;
  return 1;
}

bool has_credentials(const Url& url) { return !url.username().empty() || !url.password().empty(); }

// libcurl's own words ("Protocol "http" not supported") hide that a
// redirect was refused. Only an absolute Location can change the scheme.
std::string refused_redirect_text(const std::string& location) {
  const auto target = parse_url(location);
  if (!target) return "refused a redirect to a URL that is not https";
  return "refused a redirect to " + target->shown() + ": only https is allowed";
}

// Applies options in turn and remembers the first one libcurl refused.
class OptionSetter {
 public:
  explicit OptionSetter(CURL* handle) : handle_(handle) {}

  template <typename Value>
  void set(CURLoption option, Value value, const char* what) {
    if (failure_) return;
    const CURLcode code = curl_easy_setopt(handle_, option, value);
    if (code != CURLE_OK) failure_ = std::string("setting ") + what + ": " + curl_easy_strerror(code);
  }

  [[nodiscard]] Status status() const {
    if (failure_) return UpdateError(*failure_);
    return {};
  }

 private:
  CURL* handle_;
  std::optional<std::string> failure_;
};

constexpr const char* kTls13Suites = "TLS_AES_256_GCM_SHA384:TLS_AES_128_GCM_SHA256:TLS_CHACHA20_POLY1305_SHA256";
constexpr const char* kTls12Suites =
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-CHACHA20-POLY1305:"
    "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-RSA-CHACHA20-POLY1305";
constexpr const char* kGroups = "X25519:P-256:P-384";

// Called by libcurl for each TLS context it sets up, the server's and an
// https proxy's alike, before any handshake. libcurl has no option for an
// https proxy's key exchange groups, so they are set here for both.
CURLcode prepare_tls_context(CURL* /*handle*/, void* ssl_ctx, void* roots) noexcept {
  auto* ctx = static_cast<SSL_CTX*>(ssl_ctx);
  if (SSL_CTX_set1_groups_list(ctx, kGroups) != 1) return CURLE_SSL_CIPHER;
  return static_cast<const TrustedRoots*>(roots)->install(ctx) ? CURLE_OK : CURLE_OUT_OF_MEMORY;
}

constexpr int kMinTls = CURL_SSLVERSION_TLSv1_2;
constexpr int kMaxTls = CURL_SSLVERSION_MAX_TLSv1_3;
constexpr long kTlsVersions = kMinTls | kMaxTls;
constexpr long kReceiveBufferSize = 512L * 1024;  // libcurl's largest

}  // namespace

struct HttpClient::Handle {
  Handle() = default;
  ~Handle() {
    if (curl != nullptr) curl_easy_cleanup(curl);
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  Handle(Handle&&) = delete;
  Handle& operator=(Handle&&) = delete;

  [[nodiscard]] Status configure(const std::optional<std::string>& proxy);

  // Declared first so that it outlives the handle and every TLS context the
  // handle made with it.
  std::unique_ptr<TrustedRoots> roots;
  CURL* curl = nullptr;
  // libcurl writes into this for as long as the handle lives.
  std::array<char, CURL_ERROR_SIZE> error_buffer{};
};

HttpClient::HttpClient(std::unique_ptr<Handle> handle) : handle_(std::move(handle)) {}

HttpClient::~HttpClient() = default;

Result<std::unique_ptr<HttpClient>> HttpClient::build(const std::optional<std::string>& proxy) {
  auto handle = std::make_unique<Handle>();
  auto roots = TrustedRoots::from_pem(build_config::trusted_roots_pem());
  if (!roots) return std::move(roots).error();
  handle->roots = std::move(*roots);
  handle->curl = curl_easy_init();
  if (handle->curl == nullptr) return UpdateError("libcurl could not create a transfer handle");
  if (Status configured = handle->configure(proxy); !configured) return std::move(configured).error();
  return std::unique_ptr<HttpClient>(new HttpClient(std::move(handle)));
}

Status HttpClient::Handle::configure(const std::optional<std::string>& proxy) {
  OptionSetter options(curl);
  options.set(CURLOPT_ERRORBUFFER, error_buffer.data(), "the error buffer");
  options.set(CURLOPT_NOSIGNAL, 1L, "signal-free operation");
  options.set(CURLOPT_PROTOCOLS_STR, "https", "the allowed protocols");
  options.set(CURLOPT_REDIR_PROTOCOLS_STR, "https", "the allowed redirect protocols");
  options.set(CURLOPT_FOLLOWLOCATION, 1L, "redirect following");
  options.set(CURLOPT_MAXREDIRS, 9L, "the redirect limit");
  options.set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS), "the HTTP version");
  options.set(CURLOPT_BUFFERSIZE, kReceiveBufferSize, "the receive buffer size");

  // TLS: only the compiled-in roots, for the server and an https proxy
  // alike; never the system's store, which libcurl would otherwise search
  // through its default CA file and folder. The proxy gets the same floor as
  // the server: versions, suites and groups.
  options.set(CURLOPT_CAINFO, static_cast<const char*>(nullptr), "the CA file");
  options.set(CURLOPT_CAPATH, static_cast<const char*>(nullptr), "the CA folder");
  options.set(CURLOPT_PROXY_CAINFO, static_cast<const char*>(nullptr), "the proxy's CA file");
  options.set(CURLOPT_PROXY_CAPATH, static_cast<const char*>(nullptr), "the proxy's CA folder");
  options.set(CURLOPT_SSL_CTX_FUNCTION, &prepare_tls_context, "the trusted roots");
  options.set(CURLOPT_SSL_CTX_DATA, static_cast<void*>(roots.get()), "the trusted roots");
  options.set(CURLOPT_SSL_VERIFYPEER, 1L, "peer verification");
  options.set(CURLOPT_SSL_VERIFYHOST, 2L, "host name verification");
  options.set(CURLOPT_PROXY_SSL_VERIFYPEER, 1L, "the proxy's peer verification");
  options.set(CURLOPT_PROXY_SSL_VERIFYHOST, 2L, "the proxy's host name verification");
  options.set(CURLOPT_SSLVERSION, kTlsVersions, "the TLS versions");
  options.set(CURLOPT_PROXY_SSLVERSION, kTlsVersions, "the proxy's TLS versions");
  options.set(CURLOPT_TLS13_CIPHERS, kTls13Suites, "the TLS 1.3 cipher suites");
  options.set(CURLOPT_PROXY_TLS13_CIPHERS, kTls13Suites, "the proxy's TLS 1.3 cipher suites");
  options.set(CURLOPT_SSL_CIPHER_LIST, kTls12Suites, "the TLS 1.2 cipher suites");
  options.set(CURLOPT_PROXY_SSL_CIPHER_LIST, kTls12Suites, "the proxy's TLS 1.2 cipher suites");
  options.set(CURLOPT_SSL_EC_CURVES, kGroups, "the key exchange groups");

  // The proxy was chosen by us; an empty no-proxy list keeps libcurl from
  // consulting no_proxy on its own.
  options.set(CURLOPT_PROXY, proxy ? proxy->c_str() : "", "the proxy");
  options.set(CURLOPT_NOPROXY, "", "the no-proxy list");
  options.set(CURLOPT_HTTPPROXYTUNNEL, 1L, "proxy tunnelling");
  options.set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L, "hiding the proxy's CONNECT response");

  const auto limit = std::chrono::duration_cast<std::chrono::milliseconds>(build_config::http_time_limit());
  options.set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limit.count()), "the connect time limit");
  options.set(CURLOPT_HEADERFUNCTION, &on_header, "the header callback");
  options.set(CURLOPT_WRITEFUNCTION, &on_body, "the body callback");
  options.set(CURLOPT_XFERINFOFUNCTION, &on_progress, "the progress callback");
  options.set(CURLOPT_NOPROGRESS, 0L, "progress callbacks");
  return options.status();
}

Result<HttpResponse> HttpClient::get(const Url& url, ByteSink& body) {
  Transfer transfer;
  CURL* const curl = handle_->curl;
  transfer.handle = curl;
  transfer.body = &body;
  transfer.limit = build_config::http_time_limit();
  transfer.deadline = Clock::now() + transfer.limit;

  // Credentials go by their own options, so they never appear in anything
  // libcurl reports.
  const std::string target = url.href_without_credentials();
  const std::string username = percent_decode(url.username());
  const std::string password = percent_decode(url.password());
  OptionSetter options(curl);
  options.set(CURLOPT_URL, target.c_str(), "the URL");
  if (has_credentials(url)) {
    options.set(CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC), "the authentication scheme");
    options.set(CURLOPT_USERNAME, username.c_str(), "the user name");
    options.set(CURLOPT_PASSWORD, password.c_str(), "the password");
  }
  options.set(CURLOPT_HEADERDATA, static_cast<void*>(&transfer), "the header callback's data");
  options.set(CURLOPT_WRITEDATA, static_cast<void*>(&transfer), "the body callback's data");
  options.set(CURLOPT_XFERINFODATA, static_cast<void*>(&transfer), "the progress callback's data");
  if (Status set = options.status(); !set) return std::move(set).error().with_context("HTTP GET " + url.shown());

  auto& error_buffer = handle_->error_buffer;
  error_buffer[0] = '\0';
  const CURLcode code = curl_easy_perform(curl);
  if (transfer.status_rejected) return HttpResponse{transfer.status};
  if (code == CURLE_OK) {
    if (!transfer.final_head_in) curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &transfer.status);
    return HttpResponse{transfer.status};
  }

  const std::string limit_text = std::to_string(transfer.limit.count()) + " s";
  std::string cause;
  if (transfer.timed_out) {
    cause = transfer.final_head_in ? "timed out reading the body after " + limit_text
                                   : "timed out waiting for the response head after " + limit_text;
  } else if (transfer.callback_failure != nullptr) {
    cause = transfer.callback_failure;
  } else if (transfer.body_refused) {
    cause = body.refusal();
  } else if (code == CURLE_UNSUPPORTED_PROTOCOL && transfer.location_in_head) {
    cause = refused_redirect_text(transfer.location);
  } else {
    cause = error_buffer[0] != '\0' ? std::string(error_buffer.data()) : curl_easy_strerror(code);
  }
  if (transfer.final_head_in) return UpdateError(std::move(cause)).with_context("reading response body");
  return UpdateError(std::move(cause)).with_context("HTTP GET " + url.shown());
}

}  // namespace lumbra
