#include "firmware_location.hpp"

#include <sys/stat.h>

#include <cerrno>

#include "build_config.hpp"
#include "environment.hpp"
#include "text.hpp"

namespace lumbra {
namespace {

std::string chosen_base_url_text(const std::optional<std::string>& base_url) {
  if (base_url) {
    const std::string_view trimmed = trim_unicode_whitespace(*base_url);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  if (const auto from_env = utf8_env("LUMBRA_FIRMWARE_BASE_URL")) {
    const std::string_view trimmed = trim_unicode_whitespace(*from_env);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  return "https://" + std::string(build_config::default_firmware_host()) + "/Lumbra/";
}

bool is_directory(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// mkdir for one level. Something that already exists is fine on the way
// down (if it is not a directory the next level says so); at the last level
// it must be a directory.
int make_one_directory(const std::string& path, bool last) {
  if (::mkdir(path.c_str(), 0777) == 0) return 0;
  const int error = errno;
  if (error == EEXIST && (!last || is_directory(path))) return 0;
  return error;
}

}  // namespace

Result<std::string> resolve_base_url(const std::optional<std::string>& base_url) {
  const std::string text = chosen_base_url_text(base_url);
  auto parsed = parse_url(text);
  if (!parsed) return std::move(parsed).error().with_context("Invalid base_url '" + redact_password(text) + "'");
  if (parsed->scheme() != "https") return UpdateError("base_url must use https://");
  std::string normalised = parsed->href();
  if (normalised.empty() || normalised.back() != '/') normalised += '/';
  return normalised;
}

std::string resolve_bin_dir() { return utf8_env("BRIGHTLOOM_BIN_DIR").value_or(std::string(kDefaultBinDir)); }

Status create_bin_dir(const std::string& bin_dir) {
  // Each missing level in turn, from the top, so that every directory gets
  // the mode 0777 less the umask.
  for (std::size_t end = 1; end <= bin_dir.size(); ++end) {
    if (end != bin_dir.size() && bin_dir[end] != '/') continue;
    if (bin_dir[end - 1] == '/') continue;  // root or repeated separators
    const bool last = bin_dir.find_first_not_of('/', end) == std::string::npos;
    if (const int error = make_one_directory(bin_dir.substr(0, end), last); error != 0) {
      return UpdateError::from_errno(error).with_context("Failed to create bin dir " + bin_dir);
    }
  }
  return {};
}

Result<Url> download_url_for(std::string_view base_url, std::string_view name) {
  std::string text(base_url);
  text += name;
  text += "-latest.firmware";
  auto parsed = parse_url(text);
  if (!parsed) return std::move(parsed).error().with_context("Invalid download URL (base + object)");
  return parsed;
}

std::uint64_t staging_suffix(std::chrono::system_clock::time_point now) {
  const auto since_epoch = now.time_since_epoch();
  if (since_epoch.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count());
}

std::uint64_t staging_suffix() { return staging_suffix(std::chrono::system_clock::now()); }

std::string join_path(std::string_view dir, std::string_view name) {
  std::string path(dir);
  if (!path.empty() && path.back() != '/') path += '/';
  path += name;
  return path;
}

std::string redact_password(std::string_view text) {
  const std::size_t colon = text.find(':');
  if (colon == std::string_view::npos) return std::string(text);
  std::size_t authority = colon + 1;
  while (authority < text.size() && (text[authority] == '/' || text[authority] == '\\')) ++authority;
  const std::size_t authority_end = text.find_first_of("/?#\\", authority);
  const std::string_view authority_text = text.substr(authority, authority_end - authority);
  const std::size_t at = authority_text.rfind('@');
  if (at == std::string_view::npos) return std::string(text);
  const std::size_t password = authority_text.substr(0, at).find(':');
  if (password == std::string_view::npos) return std::string(text);
  std::string shown(text.substr(0, authority + password));
  shown += text.substr(authority + at);
  return shown;
}

}  // namespace lumbra
