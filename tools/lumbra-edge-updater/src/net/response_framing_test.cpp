#include "net/response_framing.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace lumbra {
namespace {

struct Judged {
  std::string problem;  // empty: sound
  std::optional<std::uint64_t> length;
  bool ends_at_close = false;
};

Judged judge(const std::vector<std::string>& lines) {
  ResponseFraming framing;
  framing.start_head();
  for (const auto& line : lines) framing.take_line(line + "\r\n");
  const char* problem = framing.problem();
  return {problem != nullptr ? problem : "", framing.announced_length(), framing.ends_at_close()};
}

// The fields as a hostile server writes them: only a single run of digits
// is a length, and the end of a body is never a guess.
TEST(ResponseFraming, OnlyASingleRunOfDigitsIsALength) {
  struct Case {
    std::vector<std::string> lines;
    Judged judged;
  };
  const Case cases[] = {
      {{"Content-Length: 12"}, {"", 12, false}},
      {{"content-length:\t 0 "}, {"", 0, false}},
      {{"Content-Length: 18446744073709551615"}, {"", 18446744073709551615U, false}},
      {{"Content-Length: 12", "Content-Length: 012"}, {"", 12, false}},  // the same length twice
      {{"Content-Length: 18446744073709551616"}, {"Content-Length is too large", std::nullopt, false}},
      {{"Content-Length: 12abc"}, {"Content-Length is not a number of bytes", std::nullopt, false}},
      {{"Content-Length: +12"}, {"Content-Length is not a number of bytes", std::nullopt, false}},
      {{"Content-Length: 1 2"}, {"Content-Length is not a number of bytes", std::nullopt, false}},
      {{"Content-Length:"}, {"Content-Length is not a number of bytes", std::nullopt, false}},
      {{"Content-Length: 12, 12"}, {"Content-Length is a list of lengths", std::nullopt, false}},
      {{"Content-Length: 12", "Content-Length: 13"}, {"Content-Length fields disagree", std::nullopt, false}},
      {{"Transfer-Encoding: chunked", "Content-Length: 12"},
       {"the response has both Content-Length and Transfer-Encoding", std::nullopt, false}},
      {{"Transfer-Encoding: gzip, Chunked"}, {"", std::nullopt, false}},
      {{"Transfer-Encoding: chunked, gzip"}, {"", std::nullopt, true}},  // chunked is not last
      {{"Content-Type: application/octet-stream"}, {"", std::nullopt, true}},
      {{"X-Content-Length: 5"}, {"", std::nullopt, true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lines.back());
    const Judged judged = judge(c.lines);
    EXPECT_EQ(judged.problem, c.judged.problem);
    EXPECT_EQ(judged.length, c.judged.length);
    EXPECT_EQ(judged.ends_at_close, c.judged.ends_at_close);
  }
}

// Each head is judged alone: an interim head's fields do not frame the body.
TEST(ResponseFraming, ANewHeadStartsAfresh) {
  ResponseFraming framing;
  framing.take_line("Content-Length: 12abc\r\n");
  framing.take_line("Transfer-Encoding: chunked\r\n");
  framing.start_head();
  framing.take_line("Content-Length: 7\r\n");
  EXPECT_EQ(framing.problem(), nullptr);
  EXPECT_EQ(framing.announced_length(), 7U);
}

}  // namespace
}  // namespace lumbra
