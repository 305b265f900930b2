// Absolute URLs parsed and serialised by the WHATWG URL Standard's basic URL
// parser (no base URL).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "url/percent_encoding.hpp"  // percent_decode, for user information

namespace lumbra {

class Url {
 public:
  // The serialisation ("href").
  [[nodiscard]] std::string href() const;
  // The serialisation with any password left out of the user information:
  // the only form in which a URL is ever shown to a person or written out.
  [[nodiscard]] std::string shown() const;
  // The serialisation without user name and password, for a client that
  // sends the credentials separately.
  [[nodiscard]] std::string href_without_credentials() const;

  [[nodiscard]] const std::string& scheme() const { return scheme_; }
  // Still percent-encoded, as the standard keeps them.
  [[nodiscard]] const std::string& username() const { return username_; }
  [[nodiscard]] const std::string& password() const { return password_; }
  // The serialised host ("" when the URL has none); IPv6 with brackets.
  [[nodiscard]] std::string hostname() const;
  [[nodiscard]] std::optional<std::uint16_t> port() const { return port_; }
  // The serialised path: "/"-joined segments, or the opaque path.
  [[nodiscard]] std::string pathname() const;
  [[nodiscard]] const std::optional<std::string>& query() const { return query_; }
  [[nodiscard]] const std::optional<std::string>& fragment() const { return fragment_; }

 private:
  friend class UrlParser;

  // The host and ":port" if there is one.
  [[nodiscard]] std::string host_and_port() const;
  void append_authority(std::string& out, bool with_username, bool with_password) const;
  [[nodiscard]] std::string serialise(bool with_username, bool with_password) const;
  void shorten_path();

  std::string scheme_;
  std::string username_;
  std::string password_;
  std::optional<std::string> host_;
  std::optional<std::uint16_t> port_;
  bool has_opaque_path_ = false;
  std::string opaque_path_;
  std::vector<std::string> path_;
  std::optional<std::string> query_;
  std::optional<std::string> fragment_;
};

// Parses `input` as an absolute URL. The error says what is wrong, e.g.
// "relative URL without a base" or "invalid port number".
[[nodiscard]] Result<Url> parse_url(std::string_view input);

// The default port of a special scheme ("https" -> 443); none for others.
[[nodiscard]] std::optional<std::uint16_t> default_port(std::string_view scheme);

}  // namespace lumbra
