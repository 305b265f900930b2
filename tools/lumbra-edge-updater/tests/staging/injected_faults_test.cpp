// System calls of the tool that fail as a kernel or file system can make them
// fail, injected with strace into the tool's own calls: a thread that cannot
// start, a link that cannot be made. Each ends as the tool's own report and
// exit status, never as an abort or a wrong cause. (A folder that cannot be
// locked is with the bin dir's lock, in locking/.)
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "harness/process.hpp"
#include "harness/requirement.hpp"
#include "harness/update_sandbox.hpp"

namespace lumbra::testing {
namespace {

namespace fs = std::filesystem;
using InjectedFaults = UpdateSandbox;

bool starts_with(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

// The writer thread starts inside the HTTP client's callback, once the body
// passes one buffer: a thread that cannot start there (a process limit) is
// an update error like a failed write, not an exception through libcurl.
TEST_F(InjectedFaults, AWriterThreadThatCannotStartIsAnUpdateError) {
  LUMBRA_REQUIRE(strace_unavailable());
  install_old("mosaic-warmer", firmware("mosaic-warmer", "old"));
  publish("mosaic-warmer", firmware("mosaic-warmer", "new", 2 << 20));
  FirmwareServer server(www_);

  const auto result = run_with_injected_fault("clone3:error=EAGAIN", "mosaic-warmer", env(server.base_url()));
  EXPECT_EQ(result.exit_code, 1) << result.err;
  const std::string prefix = "write staging " + (bin_dir() / "mosaic-warmer.tmp.").string();
  const std::string cause = std::string(": ") + std::strerror(EAGAIN) + "\n";
  EXPECT_TRUE(starts_with(result.err, prefix) && result.err.ends_with(cause)) << result.err;
  EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << "one report: " << result.err;
  EXPECT_EQ(read_file(bin_dir() / "mosaic-warmer"), firmware("mosaic-warmer", "old"));
  EXPECT_TRUE(staged_files().empty());
}

// The unnamed file is named by its descriptor, or through /proc where the
// capability for that is missing (ENOENT). Any other failure is the one
// reported, not what the second way then meets.
TEST_F(InjectedFaults, TheFirstFailureToNameTheStagedFileIsReported) {
  LUMBRA_REQUIRE(strace_unavailable());
  struct Case {
    const char* error;
    int errno_value;  // 0: named the other way, and the update goes on
  };
  for (const Case& c : {Case{"ENOENT", 0}, Case{"EDQUOT", EDQUOT}, Case{"EEXIST", EEXIST}}) {
    SCOPED_TRACE(c.error);
    standins().clear();
    const std::string fresh = prepare_update("mosaic-host");
    FirmwareServer server(www_);

    const auto result = run_with_injected_fault(std::string("linkat:error=") + c.error + ":when=1", "mosaic-host",
                                                env(server.base_url()));
    if (c.errno_value == 0) {
      EXPECT_EQ(result.exit_code, 0) << result.err;
      EXPECT_EQ(read_file(bin_dir() / "mosaic-host"), fresh);
      continue;
    }
    EXPECT_EQ(result.exit_code, 1);
    const std::string cause = std::string(": ") + std::strerror(c.errno_value) + "\n";
    EXPECT_TRUE(starts_with(result.err, "write staging ") && result.err.ends_with(cause)) << result.err;
    EXPECT_TRUE(calls().empty());
    EXPECT_TRUE(staged_files().empty());
  }
}

}  // namespace
}  // namespace lumbra::testing
