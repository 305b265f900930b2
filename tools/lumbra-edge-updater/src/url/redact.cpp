#include "url/redact.hpp"

namespace lumbra {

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
