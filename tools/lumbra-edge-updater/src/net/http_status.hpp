// HTTP status codes as a person reads them: the code and its reason phrase.
#pragma once

#include <string>
#include <string_view>

namespace lumbra {

// Whether `status` is a success: 200 to 299, but for 206. A 206 Partial
// Content carries a piece of the object, never the firmware, since the
// request asks for no range.
[[nodiscard]] constexpr bool is_success_status(long status) { return status >= 200 && status <= 299 && status != 206; }

// The reason phrase the IANA HTTP Status Code Registry assigns to `code`
// ("Not Found" for 404), or "<unknown status code>" when it assigns none or
// marks the code unused.
[[nodiscard]] std::string_view reason_phrase(long code);

// The code, one blank and its reason phrase: "404 Not Found".
[[nodiscard]] std::string status_text(long code);

}  // namespace lumbra
