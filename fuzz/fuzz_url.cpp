// The URL parser never crashes on any input, and what it serialises is a
// fixed point: parsing an href succeeds and gives the same href again. The
// shown form (password left out) is a valid URL of its own.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.hpp"
#include "url/url.hpp"

namespace {

bool is_printable_ascii_or_space(std::string_view text) {
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte > 0x7E) return false;
  }
  return true;
}

void check_fixed_point(const std::string& serialised) {
  FUZZ_CHECK(is_printable_ascii_or_space(serialised));
  const auto again = lumbra::parse_url(serialised);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(again->href() == serialised);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto url = lumbra::parse_url(input);
  if (!url) {
    FUZZ_CHECK(!url.error().message().empty());
    return 0;
  }
  check_fixed_point(url->href());

  const std::string shown = url->shown();
  check_fixed_point(shown);
  FUZZ_CHECK(lumbra::parse_url(shown)->password().empty());
  if (url->password().empty()) FUZZ_CHECK(shown == url->href());
  return 0;
}
