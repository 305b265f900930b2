#include "url/url.hpp"

#include <cstddef>
#include <utility>

#include "base/ascii.hpp"
#include "base/text.hpp"
#include "url/host.hpp"
#include "url/percent_encoding.hpp"

namespace lumbra {
namespace {

constexpr int kEof = -1;

bool is_ascii_alpha(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(int c) { return c >= '0' && c <= '9'; }

bool is_single_dot_segment(std::string_view s) { return s == "." || equals_ignoring_ascii_case(s, "%2e"); }

bool is_double_dot_segment(std::string_view s) {
  return s == ".." || equals_ignoring_ascii_case(s, ".%2e") || equals_ignoring_ascii_case(s, "%2e.") ||
         equals_ignoring_ascii_case(s, "%2e%2e");
}

bool is_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_ascii_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}

bool is_normalized_windows_drive_letter(std::string_view s) { return is_windows_drive_letter(s) && s[1] == ':'; }

// Leading and trailing C0 controls and spaces are cut; tabs and line feeds
// anywhere are dropped, as browsers do with URLs pasted from text.
std::string clean_input(std::string_view input) {
  const auto is_c0_or_space = [](char c) { return static_cast<unsigned char>(c) <= 0x20; };
  while (!input.empty() && is_c0_or_space(input.front())) input.remove_prefix(1);
  while (!input.empty() && is_c0_or_space(input.back())) input.remove_suffix(1);
  std::string out;
  out.reserve(input.size());
  for (const char c : input) {
    if (c != '\t' && c != '\n' && c != '\r') out += c;
  }
  return out;
}

}  // namespace

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

namespace {

bool is_special_scheme(std::string_view scheme) { return scheme == "file" || default_port(scheme).has_value(); }

}  // namespace

// The basic URL parser's state machine, run once over one input without a
// base URL. Works on UTF-8 bytes: only ASCII characters steer the states, and
// every non-ASCII byte is percent-encoded wherever it lands, domains aside.
class UrlParser {
 public:
  explicit UrlParser(std::string input) : input_(std::move(input)) {}

  Result<Url> run() {
    while (true) {
      const int c = pointer_ < input_.size() ? static_cast<unsigned char>(input_[pointer_]) : kEof;
      Status status = step(c);
      if (!status) return std::move(status).error();
      if (reprocess_) {
        reprocess_ = false;
        continue;
      }
      if (pointer_ >= input_.size()) break;
      ++pointer_;
    }
    return std::move(url_);
  }

 private:
  enum class State {
    scheme_start,
    scheme,
    special_authority_slashes,
    special_authority_ignore_slashes,
    path_or_authority,
    authority,
    host,
    port,
    file,
    file_slash,
    file_host,
    path_start,
    path,
    opaque_path,
    query,
    fragment,
  };

  Status step(int c) {
    switch (state_) {
      case State::scheme_start: return scheme_start(c);
      case State::scheme: return scheme(c);
      case State::special_authority_slashes: return special_authority_slashes(c);
      case State::special_authority_ignore_slashes: return special_authority_ignore_slashes(c);
      case State::path_or_authority: return path_or_authority(c);
      case State::authority: return authority(c);
      case State::host: return host(c);
      case State::port: return port(c);
      case State::file: return file(c);
      case State::file_slash: return file_slash(c);
      case State::file_host: return file_host(c);
      case State::path_start: return path_start(c);
      case State::path: return path(c);
      case State::opaque_path: return opaque_path(c);
      case State::query: return query(c);
      case State::fragment: return fragment(c);
    }
    return {};
  }

  // Goes to `state` and has it look at the current character again.
  void reconsume_in(State state) {
    state_ = state;
    reprocess_ = true;
  }

  [[nodiscard]] std::string_view remaining() const {
    return pointer_ + 1 < input_.size() ? std::string_view(input_).substr(pointer_ + 1) : std::string_view();
  }
  [[nodiscard]] bool ends_component(int c) const {
    return c == kEof || c == '/' || c == '?' || c == '#' || (special_ && c == '\\');
  }

  static UpdateError no_base() { return UpdateError("relative URL without a base"); }

  Status scheme_start(int c) {
    if (!is_ascii_alpha(c)) return no_base();
    buffer_ += ascii_lower(static_cast<char>(c));
    state_ = State::scheme;
    return {};
  }

  Status scheme(int c) {
    if (is_ascii_alpha(c) || is_ascii_digit(c) || c == '+' || c == '-' || c == '.') {
      buffer_ += ascii_lower(static_cast<char>(c));
      return {};
    }
    if (c != ':') return no_base();
    url_.scheme_ = std::exchange(buffer_, {});
    special_ = is_special_scheme(url_.scheme_);
    if (url_.scheme_ == "file") {
      state_ = State::file;
    } else if (special_) {
      state_ = State::special_authority_slashes;
    } else if (remaining().starts_with('/')) {
      state_ = State::path_or_authority;
      ++pointer_;
    } else {
      url_.has_opaque_path_ = true;
      state_ = State::opaque_path;
    }
    return {};
  }

  Status special_authority_slashes(int c) {
    if (c == '/' && remaining().starts_with('/')) {
      ++pointer_;
      state_ = State::special_authority_ignore_slashes;
    } else {
      reconsume_in(State::special_authority_ignore_slashes);
    }
    return {};
  }

  Status special_authority_ignore_slashes(int c) {
    if (c != '/' && c != '\\') reconsume_in(State::authority);
    return {};
  }

  Status path_or_authority(int c) {
    if (c == '/') {
      state_ = State::authority;
    } else {
      reconsume_in(State::path);
    }
    return {};
  }

  Status authority(int c) {
    if (c == '@') {
      if (at_sign_seen_) buffer_.insert(0, "%40");
      at_sign_seen_ = true;
      for (const char b : buffer_) {
        if (b == ':' && !password_token_seen_) {
          password_token_seen_ = true;
          continue;
        }
        std::string& target = password_token_seen_ ? url_.password_ : url_.username_;
        append_percent_encoded(target, b, PercentEncodeSet::userinfo);
      }
      buffer_.clear();
    } else if (ends_component(c)) {
      if (at_sign_seen_ && buffer_.empty()) return UpdateError("empty host");
      // Go back to the start of the host and read it again as a host.
      pointer_ -= buffer_.size();
      buffer_.clear();
      reconsume_in(State::host);
    } else {
      buffer_ += static_cast<char>(c);
    }
    return {};
  }

  Status set_host_from_buffer() {
    Result<std::string> parsed = parse_host(buffer_, !special_);
    if (!parsed) return std::move(parsed).error();
    url_.host_ = std::move(*parsed);
    buffer_.clear();
    return {};
  }

  Status host(int c) {
    if (c == ':' && !inside_brackets_) {
      if (buffer_.empty()) return UpdateError("empty host");
      state_ = State::port;
      return set_host_from_buffer();
    }
    if (ends_component(c)) {
      if (special_ && buffer_.empty()) return UpdateError("empty host");
      reconsume_in(State::path_start);
      return set_host_from_buffer();
    }
    if (c == '[') inside_brackets_ = true;
    if (c == ']') inside_brackets_ = false;
    buffer_ += static_cast<char>(c);
    return {};
  }

  Status port(int c) {
    if (is_ascii_digit(c)) {
      buffer_ += static_cast<char>(c);
      return {};
    }
    if (!ends_component(c)) return UpdateError("invalid port number");
    if (!buffer_.empty()) {
      unsigned long value = 0;
      for (const char digit : buffer_) {
        value = value * 10 + static_cast<unsigned long>(digit - '0');
        if (value > 65535) return UpdateError("invalid port number");
      }
      const auto number = static_cast<std::uint16_t>(value);
      if (default_port(url_.scheme_) == number) {
        url_.port_.reset();
      } else {
        url_.port_ = number;
      }
      buffer_.clear();
    }
    reconsume_in(State::path_start);
    return {};
  }

  Status file(int c) {
    url_.scheme_ = "file";
    url_.host_ = "";
    if (c == '/' || c == '\\') {
      state_ = State::file_slash;
    } else {
      reconsume_in(State::path);
    }
    return {};
  }

  Status file_slash(int c) {
    if (c == '/' || c == '\\') {
      state_ = State::file_host;
    } else {
      reconsume_in(State::path);
    }
    return {};
  }

  Status file_host(int c) {
    if (!(c == kEof || c == '/' || c == '\\' || c == '?' || c == '#')) {
      buffer_ += static_cast<char>(c);
      return {};
    }
    if (is_windows_drive_letter(buffer_)) {
      // "file://C:/x" names a drive, not a host: the buffer becomes the
      // first path segment.
      reconsume_in(State::path);
      return {};
    }
    reconsume_in(State::path_start);
    if (buffer_.empty()) {
      url_.host_ = "";
      return {};
    }
    Status status = set_host_from_buffer();
    if (status && url_.host_ == "localhost") url_.host_ = "";
    return status;
  }

  Status path_start(int c) {
    if (special_) {
      state_ = State::path;
      if (c != '/' && c != '\\') reprocess_ = true;
    } else if (c == '?') {
      url_.query_ = "";
      state_ = State::query;
    } else if (c == '#') {
      url_.fragment_ = "";
      state_ = State::fragment;
    } else if (c != kEof) {
      state_ = State::path;
      if (c != '/') reprocess_ = true;
    }
    return {};
  }

  Status path(int c) {
    const bool slash = c == '/' || (special_ && c == '\\');
    if (!(c == kEof || slash || c == '?' || c == '#')) {
      append_percent_encoded(buffer_, static_cast<char>(c), PercentEncodeSet::path);
      return {};
    }
    if (is_double_dot_segment(buffer_)) {
      url_.shorten_path();
      if (!slash) url_.path_.emplace_back();
    } else if (is_single_dot_segment(buffer_)) {
      if (!slash) url_.path_.emplace_back();
    } else {
      if (url_.scheme_ == "file" && url_.path_.empty() && is_windows_drive_letter(buffer_)) buffer_[1] = ':';
      url_.path_.push_back(buffer_);
    }
    buffer_.clear();
    if (c == '?') {
      url_.query_ = "";
      state_ = State::query;
    } else if (c == '#') {
      url_.fragment_ = "";
      state_ = State::fragment;
    }
    return {};
  }

  Status opaque_path(int c) {
    if (c == '?' || c == '#' || c == kEof) {
      // Spaces at the end of an opaque path would not survive a round trip
      // through the serialisation.
      while (url_.opaque_path_.ends_with(' ')) url_.opaque_path_.pop_back();
    }
    if (c == '?') {
      url_.query_ = "";
      state_ = State::query;
    } else if (c == '#') {
      url_.fragment_ = "";
      state_ = State::fragment;
    } else if (c != kEof) {
      append_percent_encoded(url_.opaque_path_, static_cast<char>(c), PercentEncodeSet::c0_control);
    }
    return {};
  }

  Status query(int c) {
    if (c == '#' || c == kEof) {
      append_percent_encoded(*url_.query_, buffer_,
                             special_ ? PercentEncodeSet::special_query : PercentEncodeSet::query);
      buffer_.clear();
      if (c == '#') {
        url_.fragment_ = "";
        state_ = State::fragment;
      }
    } else {
      buffer_ += static_cast<char>(c);
    }
    return {};
  }

  Status fragment(int c) {
    if (c != kEof) {
      append_percent_encoded(*url_.fragment_, static_cast<char>(c), PercentEncodeSet::fragment);
    }
    return {};
  }

  std::string input_;
  std::size_t pointer_ = 0;
  bool reprocess_ = false;
  State state_ = State::scheme_start;
  std::string buffer_;
  bool special_ = false;
  bool at_sign_seen_ = false;
  bool inside_brackets_ = false;
  bool password_token_seen_ = false;
  Url url_;
};

void Url::shorten_path() {
  if (scheme_ == "file" && path_.size() == 1 && is_normalized_windows_drive_letter(path_[0])) return;
  if (!path_.empty()) path_.pop_back();
}

std::string Url::hostname() const { return host_.value_or(""); }

std::string Url::host_and_port() const {
  if (!host_) return {};
  return port_ ? *host_ + ":" + std::to_string(*port_) : *host_;
}

std::string Url::pathname() const {
  if (has_opaque_path_) return opaque_path_;
  std::string out;
  for (const std::string& segment : path_) {
    out += '/';
    out += segment;
  }
  return out;
}

void Url::append_authority(std::string& out, bool with_username, bool with_password) const {
  out += "//";
  const bool username = with_username && !username_.empty();
  const bool password = with_password && !password_.empty();
  if (username || password) {
    if (username) out += username_;
    if (password) out += ":" + password_;
    out += '@';
  }
  out += host_and_port();
}

std::string Url::serialise(bool with_username, bool with_password) const {
  std::string out = scheme_ + ":";
  if (host_) {
    append_authority(out, with_username, with_password);
  } else if (!has_opaque_path_ && path_.size() > 1 && path_[0].empty()) {
    // Keeps "web+demo:/.//not-a-host/" from reading as a URL with a host.
    out += "/.";
  }
  out += pathname();
  if (query_) out += "?" + *query_;
  if (fragment_) out += "#" + *fragment_;
  return out;
}

std::string Url::href() const { return serialise(true, true); }
std::string Url::shown() const { return serialise(true, false); }
std::string Url::href_without_credentials() const { return serialise(false, false); }

Result<Url> parse_url(std::string_view input) { return UrlParser(clean_input(decode_utf8_lossy(input))).run(); }

}  // namespace lumbra
