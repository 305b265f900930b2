// Runs the Web Platform Tests' URL parsing data against our parser: every
// case without a base URL from urltestdata.json and every case of
// toascii.json. The data is read at run time from LUMBRA_WPT_URL_DIR, which
// is testdata/wpt-url beside this file: WPT's files unchanged, with their
// source, commits and licence.
#include <gtest/gtest.h>

#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "url/url.hpp"

namespace {

using nlohmann::json;

// Cases where our answer is known to differ from the browsers'. A listed
// case that starts to match fails the test, so that the lists stay true.
const std::set<std::string> kKnownUrlDifferences = {};
const std::set<std::string> kKnownHostDifferences = {};

// How many cases each test runs from the vendored data: every one must be
// read, and none skipped.
constexpr int kUrlCasesWithoutBase = 538;
constexpr int kToAsciiCases = 47;

// Sorts the outcome of one case: a mismatch outside the known differences is
// a failure, and so is a known difference that now matches, or that names
// no case of the data.
class Tally {
 public:
  Tally(const std::set<std::string>& known, int expected_cases) : known_(known), expected_cases_(expected_cases) {}

  void add(const std::string& key, const std::string& label, const std::vector<std::string>& mismatches) {
    ++ran_;
    seen_.insert(key);
    const bool is_known = known_.contains(key);
    if (is_known && mismatches.empty()) {
      failures_.push_back(label + ": now matches; take it off the known differences");
    }
    for (const std::string& mismatch : mismatches) {
      (is_known ? known_seen_ : failures_).push_back(label + ": " + mismatch);
    }
  }

  void report(const char* kind) {
    for (const std::string& failure : failures_) ADD_FAILURE() << failure;
    for (const std::string& key : known_) {
      if (!seen_.contains(key)) ADD_FAILURE() << "'" << key << "' is a known difference but no case of the data";
    }
    for (const std::string& difference : known_seen_) std::cout << "known difference: " << difference << "\n";
    std::cout << "ran " << ran_ << " " << kind << " cases: " << failures_.size() << " failures, " << known_seen_.size()
              << " known differences\n";
    ::testing::Test::RecordProperty(std::string(kind) + "_cases", ran_);
    EXPECT_EQ(ran_, expected_cases_) << kind << ": the data holds other cases than the test reads";
  }

 private:
  const std::set<std::string>& known_;
  int expected_cases_;
  int ran_ = 0;
  std::set<std::string> seen_;
  std::vector<std::string> failures_;
  std::vector<std::string> known_seen_;
};

json load(const std::string& file_name) {
  std::ifstream in(std::string(LUMBRA_WPT_URL_DIR) + "/" + file_name);
  if (!in) return json();
  return json::parse(in);
}

// Shows bytes with control characters escaped, so that a failing case can be
// read and copied.
std::string printable(const std::string& text) {
  std::ostringstream out;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) {
      out << "\\x"
          << "0123456789abcdef"[byte >> 4U] << "0123456789abcdef"[byte & 0xFU];
    } else {
      out << c;
    }
  }
  return out.str();
}

// The URL Standard's API views of a parsed URL, which the test data lists
// and the tool itself never needs.
std::string port_text(const lumbra::Url& url) { return url.port() ? std::to_string(*url.port()) : ""; }

std::string host(const lumbra::Url& url) { return url.port() ? url.hostname() + ":" + port_text(url) : url.hostname(); }

std::string prefixed_unless_empty(const char* prefix, const std::optional<std::string>& part) {
  return part && !part->empty() ? prefix + *part : "";
}

// "null" for an opaque origin. Of the special schemes, all but file have a
// default port.
std::string origin(const lumbra::Url& url) {
  if (url.scheme() == "blob") {
    const auto inner = lumbra::parse_url(url.pathname());
    if (inner && (inner->scheme() == "http" || inner->scheme() == "https")) return origin(*inner);
    return "null";
  }
  if (!lumbra::default_port(url.scheme())) return "null";
  return url.scheme() + "://" + host(url);
}

// Compares every listed component; returns a description of each mismatch.
std::vector<std::string> mismatches(const json& expected, const lumbra::Url& url) {
  const std::vector<std::pair<const char*, std::string>> actual = {
      {"href", url.href()},
      {"protocol", url.scheme() + ":"},
      {"username", url.username()},
      {"password", url.password()},
      {"host", host(url)},
      {"hostname", url.hostname()},
      {"port", port_text(url)},
      {"pathname", url.pathname()},
      {"search", prefixed_unless_empty("?", url.query())},
      {"hash", prefixed_unless_empty("#", url.fragment())},
      {"origin", origin(url)},
  };
  std::vector<std::string> found;
  for (const auto& [name, value] : actual) {
    if (!expected.contains(name)) continue;
    const auto want = expected[name].get<std::string>();
    if (want != value)
      found.push_back(std::string(name) + ": expected '" + printable(want) + "', got '" + printable(value) + "'");
  }
  return found;
}

TEST(UrlWpt, ParsesEveryUrlTestDataCaseWithoutBase) {
  const json cases = load("urltestdata.json");
  ASSERT_TRUE(cases.is_array()) << "urltestdata.json missing from " << LUMBRA_WPT_URL_DIR;
  Tally tally(kKnownUrlDifferences, kUrlCasesWithoutBase);
  for (const json& entry : cases) {
    if (!entry.is_object()) continue;  // section comment
    if (entry.contains("base") && !entry["base"].is_null()) continue;
    const auto input = entry["input"].get<std::string>();
    const lumbra::Result<lumbra::Url> url = lumbra::parse_url(input);
    std::vector<std::string> found;
    if (entry.value("failure", false)) {
      if (url) found.push_back("expected failure, got '" + printable(url->href()) + "'");
    } else if (!url) {
      found.push_back("expected '" + printable(entry["href"].get<std::string>()) + "', got error '" +
                      url.error().message() + "'");
    } else {
      found = mismatches(entry, *url);
    }
    tally.add(input, "input '" + printable(input) + "'", found);
  }
  tally.report("urltestdata");
}

// As the WPT harness does it: the name as the host of "https://{name}/x".
TEST(UrlWpt, ConvertsEveryToAsciiCaseAsAHost) {
  const json cases = load("toascii.json");
  ASSERT_TRUE(cases.is_array()) << "toascii.json missing from " << LUMBRA_WPT_URL_DIR;
  Tally tally(kKnownHostDifferences, kToAsciiCases);
  for (const json& entry : cases) {
    if (!entry.is_object()) continue;  // section comment
    const auto input = entry["input"].get<std::string>();
    const lumbra::Result<lumbra::Url> url = lumbra::parse_url("https://" + input + "/x");
    std::vector<std::string> found;
    if (entry["output"].is_null()) {
      if (url) found.push_back("expected failure, got '" + printable(url->hostname()) + "'");
    } else {
      const auto output = entry["output"].get<std::string>();
      if (!url) {
        found.push_back("expected '" + printable(output) + "', got error '" + url.error().message() + "'");
      } else if (host(*url) != output || url->hostname() != output || url->pathname() != "/x" ||
                 url->href() != "https://" + output + "/x") {
        found.push_back("expected '" + printable(output) + "', got '" + printable(url->href()) + "'");
      }
    }
    tally.add(input, "host '" + printable(input) + "'", found);
  }
  tally.report("toascii");
}

}  // namespace
