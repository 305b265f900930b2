#include "firmware/firmware_url.hpp"

#include "base/build_config.hpp"
#include "base/text.hpp"
#include "url/redact.hpp"

namespace lumbra {
namespace {

std::string chosen_base_url_text(const std::optional<std::string>& option, const std::optional<std::string>& variable) {
  for (const auto* source : {&option, &variable}) {
    if (!*source) continue;
    const std::string_view trimmed = trim_unicode_whitespace(**source);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  return "https://" + std::string(build_config::default_firmware_host()) + "/Lumbra/";
}

}  // namespace

Result<std::string> resolve_base_url(const std::optional<std::string>& option,
                                     const std::optional<std::string>& variable) {
  const std::string text = chosen_base_url_text(option, variable);
  auto parsed = parse_url(text);
  if (!parsed) return std::move(parsed).error().with_context("Invalid base_url '" + redact_password(text) + "'");
  if (parsed->scheme() != "https") return UpdateError("base_url must use https://");
  std::string normalised = parsed->href();
  if (normalised.empty() || normalised.back() != '/') normalised += '/';
  return normalised;
}

Result<Url> download_url_for(std::string_view base_url, std::string_view name) {
  std::string text(base_url);
  text += name;
  text += "-latest.firmware";
  auto parsed = parse_url(text);
  if (!parsed) return std::move(parsed).error().with_context("Invalid download URL (base + object)");
  return parsed;
}

}  // namespace lumbra
