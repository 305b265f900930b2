// Planted tests for ci/run_gtest_check_test.sh: one that passes, one that
// skips, one disabled and one that fails.
#include <gtest/gtest.h>

namespace {

TEST(Planted, Passes) { SUCCEED(); }
TEST(Planted, Skips) { GTEST_SKIP() << "planted: no such tool here"; }
TEST(Planted, DISABLED_IsDisabled) {}
TEST(Planted, Fails) { FAIL() << "planted"; }

}  // namespace
