// Measures what the trusted roots cost per download: the same small HTTPS
// download, again and again, with two different root bundles compiled in
// turn by turn (here: read from files) and with libcurl's own PEM loading
// (CURLOPT_CAINFO_BLOB) for comparison. Prints the medians in milliseconds
// of process CPU time, which other load on the machine hardly disturbs.
//
// Usage: trust_store_cost <small bundle> <big bundle> <url> <runs>
#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "base/build_config.hpp"
#include "net/http_client.hpp"
#include "url/url.hpp"

namespace {

std::string g_bundle;  // what this program "compiled in" for the next download

std::string read_all(const char* path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

double cpu_ms() {
  timespec now{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

size_t discard(char*, size_t size, size_t count, void*) { return size * count; }

// Takes the body and keeps none of it, as libcurl's discard above does.
class DiscardingSink final : public lumbra::ByteSink {
 public:
  bool take(std::string_view) override { return true; }
  std::string refusal() const override { return {}; }
};

// The download as the tool does it.
double tool_download(const std::string& bundle, const lumbra::Url& url) {
  g_bundle = bundle;
  const double start = cpu_ms();
  auto client = lumbra::HttpClient::build(std::nullopt);
  if (!client) std::exit((std::fprintf(stderr, "%s\n", client.error().report().c_str()), 1));
  DiscardingSink body;
  auto response = (*client)->get(url, body);
  if (!response || response->status != 200) std::exit((std::fprintf(stderr, "download failed\n"), 1));
  return cpu_ms() - start;
}

// The same download with libcurl parsing the whole PEM bundle itself.
double blob_download(const std::string& bundle, const std::string& url) {
  const double start = cpu_ms();
  CURL* handle = curl_easy_init();
  curl_blob blob{const_cast<char*>(bundle.data()), bundle.size(), CURL_BLOB_NOCOPY};
  curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
  curl_easy_setopt(handle, CURLOPT_CAINFO_BLOB, &blob);
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &discard);
  curl_easy_setopt(handle, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  if (curl_easy_perform(handle) != CURLE_OK) std::exit((std::fprintf(stderr, "curl download failed\n"), 1));
  curl_easy_cleanup(handle);
  return cpu_ms() - start;
}

}  // namespace

namespace lumbra::build_config {
std::string_view default_firmware_host() { return "localhost"; }
std::chrono::seconds http_time_limit() { return std::chrono::seconds(30); }
std::string_view trusted_roots_pem() { return g_bundle; }
}  // namespace lumbra::build_config

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s <small bundle> <big bundle> <url> <runs>\n", argv[0]);
    return 2;
  }
  const std::string small = read_all(argv[1]);
  const std::string big = read_all(argv[2]);
  const auto url = lumbra::parse_url(argv[3]);
  if (!url) return 2;
  const int runs = std::atoi(argv[4]);
  curl_global_init(CURL_GLOBAL_DEFAULT);

  std::vector<double> tool_small, tool_big, blob_small, blob_big;
  tool_download(small, *url);  // warm up: libraries, resolver, session state
  for (int i = 0; i < runs; ++i) {
    tool_small.push_back(tool_download(small, *url));
    tool_big.push_back(tool_download(big, *url));
    blob_small.push_back(blob_download(small, argv[3]));
    blob_big.push_back(blob_download(big, argv[3]));
  }
  std::printf("%.2f %.2f\n", median(tool_big) - median(tool_small), median(blob_big) - median(blob_small));
  curl_global_cleanup();
  return 0;
}
