// What a test needs from the machine beyond the build (root for a mount,
// FUSE, ptrace, a booted systemd, the public roots), and how it ends when
// that is missing. CI provides all of it, so there a missing need is a
// failure: a test that skipped would show green and prove nothing.
// Elsewhere the test is skipped and says why.
//
//   LUMBRA_REQUIRE(strace_unavailable());
//   ... run the program under strace ...
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace lumbra::testing {

// True when CI is set and not empty.
bool running_in_ci();

// Why strace cannot trace a child here and inject a fault into one of its
// calls, or nullopt when it can. Decided once, from a real traced run.
std::optional<std::string> strace_unavailable();

}  // namespace lumbra::testing

// Ends the current test unless `why_not` (a std::optional<std::string>) is
// empty: skipped with the reason, or failed in CI. Use it where a fatal
// assertion may be used (a test body, SetUp, a void helper).
#define LUMBRA_REQUIRE(why_not)                                                                            \
  do {                                                                                                     \
    if (const std::optional<std::string> lumbra_why_not = (why_not); lumbra_why_not) {                     \
      if (::lumbra::testing::running_in_ci()) FAIL() << "CI must run this test, but: " << *lumbra_why_not; \
      GTEST_SKIP() << *lumbra_why_not;                                                                     \
    }                                                                                                      \
  } while (false)
