// shell_single_quote on any text: the result is one shell word that a POSIX
// shell reads back as exactly the input bytes. The reader below follows the
// shell's own quoting rules for the two forms that may appear outside
// quotes, a single-quoted run ('...') and an escaped character (\c); any
// other unquoted character (a blank, $, ;, a glob) would split the word or
// be expanded, and breaks the property. The self-update tests run the same
// check through bash for a sample of texts.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz_check.hpp"
#include "install/self_update.hpp"

namespace {

std::optional<std::string> read_shell_word(std::string_view word) {
  std::string value;
  std::size_t i = 0;
  while (i < word.size()) {
    if (word[i] == '\'') {
      const std::size_t end = word.find('\'', i + 1);
      if (end == std::string_view::npos) return std::nullopt;  // unterminated
      value.append(word.substr(i + 1, end - i - 1));
      i = end + 1;
    } else if (word[i] == '\\' && i + 1 < word.size() && word[i + 1] != '\n') {
      value += word[i + 1];
      i += 2;
    } else {
      return std::nullopt;
    }
  }
  return value;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::string quoted = lumbra::shell_single_quote(text);
  FUZZ_CHECK(quoted.size() >= 2 && quoted.front() == '\'' && quoted.back() == '\'');
  const auto read_back = read_shell_word(quoted);
  FUZZ_CHECK(read_back.has_value());
  FUZZ_CHECK(*read_back == text);
  return 0;
}
