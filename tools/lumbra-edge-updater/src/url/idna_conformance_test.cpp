// Runs Unicode's own IDNA conformance data (IdnaTestV2.txt, of the version of
// our tables) against idna_to_ascii. The data is read at run time from
// LUMBRA_IDNA_TEST_DIR, which is testdata/unicode-idna beside this file:
// Unicode's file unchanged, with its source and licence.
#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "url/idna.hpp"

namespace {

// Every case of the file but those that hold a lone surrogate, which UTF-8
// cannot carry.
constexpr int kCases = 6389;
constexpr int kCasesWithSurrogates = 2;

// The statuses that the flags URLs use turn off: VerifyDnsLength (A4_1, A4_2,
// and X4_2, an empty label), CheckHyphens (V2, V3) and UseSTD3ASCIIRules (U1).
const std::set<std::string, std::less<>> kIgnoredStatuses = {"A4_1", "A4_2", "X4_2", "V2", "V3", "U1"};

// Names that Unicode's data rejects and we accept, by the ASCII form we give
// them: a label of ASCII letters, digits and hyphens that starts with a digit,
// before the first right-to-left label, passes the Bidi rule, as the
// web-platform-tests host data has it (1.xn--mhb). The file has 6 such cases.
const std::set<std::string, std::less<>> kBidiRelaxedNames = {"0a.xn--4db", "1.xn--6-945e.xn--glb1794k"};
constexpr int kBidiRelaxedCases = 6;

std::string trimmed(std::string_view text) {
  const std::size_t first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return "";
  return std::string(text.substr(first, text.find_last_not_of(" \t") - first + 1));
}

std::vector<std::string> columns(std::string_view line) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (true) {
    const std::size_t semicolon = line.find(';', start);
    out.push_back(trimmed(line.substr(start, semicolon == std::string_view::npos ? semicolon : semicolon - start)));
    if (semicolon == std::string_view::npos) return out;
    start = semicolon + 1;
  }
}

void append_utf8(char32_t cp, std::string& out) {
  const auto byte = [&](unsigned value) { out += static_cast<char>(value); };
  if (cp < 0x80) {
    byte(cp);
  } else if (cp < 0x800) {
    byte(0xC0 | (cp >> 6));
    byte(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    byte(0xE0 | (cp >> 12));
    byte(0x80 | ((cp >> 6) & 0x3F));
    byte(0x80 | (cp & 0x3F));
  } else {
    byte(0xF0 | (cp >> 18));
    byte(0x80 | ((cp >> 12) & 0x3F));
    byte(0x80 | ((cp >> 6) & 0x3F));
    byte(0x80 | (cp & 0x3F));
  }
}

// A column with its \uXXXX and \x{X...} escapes replaced; "" stands for the
// empty string. Nothing for a lone surrogate.
std::optional<std::string> unescaped(const std::string& column) {
  if (column == "\"\"") return "";
  std::string out;
  for (std::size_t i = 0; i < column.size(); ++i) {
    if (column[i] != '\\' || i + 1 == column.size() || (column[i + 1] != 'u' && column[i + 1] != 'x')) {
      out += column[i];
      continue;
    }
    const bool braced = column[i + 1] == 'x';
    const std::size_t digits = braced ? i + 3 : i + 2;
    const std::size_t end = braced ? column.find('}', digits) : digits + 4;
    const auto cp = static_cast<char32_t>(std::stoul(column.substr(digits, end - digits), nullptr, 16));
    if (cp >= 0xD800 && cp <= 0xDFFF) return std::nullopt;
    append_utf8(cp, out);
    i = braced ? end : end - 1;
  }
  return out;
}

// Whether a status column such as "[B1, V3]" names an error that URLs check.
bool names_checked_error(std::string_view status) {
  std::istringstream codes(std::string(status.substr(status.empty() ? 0 : 1)));
  std::string code;
  while (std::getline(codes, code, ',')) {
    code = trimmed(code);
    if (!code.empty() && code.back() == ']') code.pop_back();
    if (!code.empty() && !kIgnoredStatuses.contains(code)) return true;
  }
  return false;
}

struct ConformanceCase {
  std::string source;
  std::optional<std::string> expected;  // nothing: an error
};

// One line of the file as a case of non-transitional ToASCII, its blank
// columns filled in as the file's header says. Nothing for a comment or
// blank line, or one with a lone surrogate (then `surrogate` is set).
std::optional<ConformanceCase> parse_case(const std::string& line, bool& surrogate) {
  const std::string data = trimmed(line.substr(0, line.find('#')));
  if (data.empty()) return std::nullopt;
  std::vector<std::string> column = columns(data);
  column.resize(7);
  const std::string& to_unicode = column[1].empty() ? column[0] : column[1];
  const std::string& to_ascii = column[3].empty() ? to_unicode : column[3];
  const std::string& status = column[4].empty() ? column[2] : column[4];
  const std::optional<std::string> source = unescaped(column[0]);
  const std::optional<std::string> ascii = unescaped(to_ascii);
  surrogate = !source || !ascii;
  if (surrogate) return std::nullopt;
  if (names_checked_error(status)) return ConformanceCase{*source, std::nullopt};
  return ConformanceCase{*source, *ascii};
}

TEST(IdnaConformance, AgreesWithUnicodesDataButTheBidiRelaxation) {
  std::ifstream in(std::string(LUMBRA_IDNA_TEST_DIR) + "/IdnaTestV2.txt");
  ASSERT_TRUE(in) << "IdnaTestV2.txt missing from " << LUMBRA_IDNA_TEST_DIR;
  int cases = 0;
  int surrogates = 0;
  int relaxed = 0;
  std::string line;
  while (std::getline(in, line)) {
    bool surrogate = false;
    const std::optional<ConformanceCase> c = parse_case(line, surrogate);
    surrogates += surrogate ? 1 : 0;
    if (!c) continue;
    ++cases;
    const lumbra::Result<std::string> ascii = lumbra::idna_to_ascii(c->source);
    if (!c->expected && ascii && kBidiRelaxedNames.contains(*ascii)) {
      ++relaxed;
    } else if (!c->expected) {
      EXPECT_FALSE(ascii) << "'" << c->source << "': expected an error, got '" << (ascii ? *ascii : "") << "'";
    } else {
      EXPECT_EQ(ascii ? *ascii : "error: " + ascii.error().message(), *c->expected) << "'" << c->source << "'";
    }
  }
  EXPECT_EQ(cases, kCases);
  EXPECT_EQ(surrogates, kCasesWithSurrogates);
  EXPECT_EQ(relaxed, kBidiRelaxedCases);
}

}  // namespace
