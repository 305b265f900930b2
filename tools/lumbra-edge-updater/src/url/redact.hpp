// Hiding a password in a text that is shown but could not be parsed as a URL.
// (A parsed Url leaves its password out of Url::shown() itself.)
#pragma once

#include <string>
#include <string_view>

namespace lumbra {

// `text` with any password in what looks like user information removed.
[[nodiscard]] std::string redact_password(std::string_view text);

}  // namespace lumbra
