// Absolute URLs parsed and serialised by the WHATWG URL Standard's basic URL
// parser (no base URL).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "error.hpp"

namespace lumbra {

class Url {
 public:
  // The serialisation ("href").
  [[nodiscard]] std::string href() const;
  // The serialisation with any password left out of the user information:
  // the only form in which a URL is ever shown to a person or written out.
  [[nodiscard]] std::string shown() const;

  [[nodiscard]] const std::string& scheme() const { return scheme_; }
  // Still percent-encoded, as the standard keeps them.
  [[nodiscard]] const std::string& username() const { return username_; }
  [[nodiscard]] const std::string& password() const { return password_; }
  // The serialised host ("" when the URL has none); IPv6 with brackets.
  [[nodiscard]] std::string hostname() const;
  [[nodiscard]] std::optional<std::uint16_t> port() const { return port_; }

 private:
  friend Result<Url> parse_url(std::string_view input);
  std::string scheme_;
  std::string username_;
  std::string password_;
  std::optional<std::string> host_;
  std::optional<std::uint16_t> port_;
  std::string path_;
  std::optional<std::string> query_;
  std::optional<std::string> fragment_;
};

// Parses `input` as an absolute URL. The error says what is wrong, e.g.
// "relative URL without a base" or "invalid port number".
[[nodiscard]] Result<Url> parse_url(std::string_view input);

}  // namespace lumbra
