#include "base/error.hpp"

#include <gtest/gtest.h>

TEST(UpdateError, ReportsContextsOutermostFirst) {
  auto error = lumbra::UpdateError("connection refused").with_context("HTTP GET https://x/").with_context("outer");
  EXPECT_EQ(error.report(), "outer: HTTP GET https://x/: connection refused");
}
