// Unicode Normalization Form C, as domain labels need it.
#pragma once

#include <string>
#include <string_view>

namespace lumbra {

// The NFC form of `text`: canonical decomposition, canonical ordering, then
// canonical composition. Exact for text of characters a domain label may keep;
// other characters come through in some canonically equivalent order.
[[nodiscard]] std::u32string to_nfc(std::u32string_view text);

}  // namespace lumbra
