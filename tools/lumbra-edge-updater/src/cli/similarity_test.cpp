#include "cli/similarity.hpp"

#include <gtest/gtest.h>

namespace lumbra {
namespace {

TEST(Jaro, MatchesKnownValues) {
  struct Case {
    const char* a;
    const char* b;
    double expected;
  };
  const Case cases[] = {
      {"", "", 1.0},
      {"all", "", 0.0},
      {"all", "all", 1.0},
      {"abc", "xyz", 0.0},
      {"a", "b", 0.0},
      {"martha", "marhta", 0.944444},
      {"dwayne", "duane", 0.822222},
      {"dixon", "dicksonx", 0.766667},
      {"binaries", "binary", 0.819444},
      // Code points, not bytes: "é" is one character.
      {"cafés", "cafes", 0.866667},
      {"\xff", "\xff", 1.0},
  };
  for (const Case& c : cases) {
    EXPECT_NEAR(jaro_similarity(c.a, c.b), c.expected, 1e-5) << c.a << " / " << c.b;
    EXPECT_NEAR(jaro_similarity(c.b, c.a), c.expected, 1e-5) << c.b << " / " << c.a;
  }
}

}  // namespace
}  // namespace lumbra
