/*
 * Turns raw program output into forms that assertions can compare.
 */
#include "harness/text_helpers.hpp"

#include <sstream>

namespace lumbra::testing {

std::string hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  for (const char c : bytes) {
    // A negative char would give a negative index; as unsigned, 0xff yields "ff".
    const auto byte = static_cast<unsigned char>(c);
    text += kDigits[byte >> 4];
    text += kDigits[byte & 0xF];
  }
  return text;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream stream(text);
  // A final line feed adds no empty line: "a\n" and "a" both give one.
  for (std::string line; std::getline(stream, line);) lines.push_back(line);
  return lines;
}

}  // namespace lumbra::testing
