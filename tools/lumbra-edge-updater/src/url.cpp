// Placeholder until the URL parser lands.
#include "url.hpp"

namespace lumbra {

std::string Url::href() const { return {}; }
std::string Url::shown() const { return {}; }
std::string Url::hostname() const { return host_.value_or(""); }

Result<Url> parse_url(std::string_view) { return UpdateError("URL parsing is not implemented yet"); }

}  // namespace lumbra
