#include <gtest/gtest.h>

#include "error.hpp"

TEST(UpdateError, ReportsContextsOutermostFirst) {
  auto error = lumbra::UpdateError("connection refused").with_context("HTTP GET https://x/").with_context("outer");
  EXPECT_EQ(error.report(), "outer: HTTP GET https://x/: connection refused");
}
