// The bin dir's lock: a run holds its bin dir from its first target to its
// end, a second run on the same bin dir fails at once and touches nothing,
// and a bin dir whose file system has no locks is updated without one.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "harness/process.hpp"
#include "harness/requirement.hpp"
#include "harness/update_sandbox.hpp"

namespace lumbra::testing {
namespace {

namespace fs = std::filesystem;
using BinDirLock = UpdateSandbox;

// A run holds its bin dir from its first target to its end, so that
// keelhub's job, waiting for the folder with flock, cannot slip in between
// two targets: it would stop keelhub, and with it a run keelhub started.
// strace holds the tool back before any second flock for a while: a run that
// let go of the folder after its first target would lose it there.
TEST_F(BinDirLock, ARunHoldsItsBinDirUntilItsLastTargetIsDone) {
  LUMBRA_REQUIRE(strace_unavailable());
  const std::string finder = prepare_update("lumbra-finder");
  const std::string mosaic = prepare_update("mosaic-host");
  FirmwareServer server(www_);
  Environment run_env = env(server.base_url());
  // LeakSanitizer cannot run under ptrace.
  run_env.set("ASAN_OPTIONS", run_env.get("ASAN_OPTIONS").value_or("") + ":detect_leaks=0");
  standins().hold(run_env, "systemctl stop");
  BackgroundProcess run("strace",
                        {"-qq", "-o", "/dev/null", "-e", "inject=flock:delay_enter=1500000:when=2",
                         tool_under_test_path(), "--binary", "lumbra-finder,mosaic-host"},
                        run_env, ChildStderr::captured);
  ASSERT_TRUE(standins().held());

  // As keelhub's job does: wait for the folder, then hold it a while.
  const fs::path job_took_it = root() / "job-took-the-lock";
  BackgroundProcess job("flock",
                        {"-w", "30", bin_dir().string(), "sh", "-c", "touch \"$0\"; sleep 2", job_took_it.string()});
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(fs::exists(job_took_it)) << "the job took the bin dir while a run held it";

  standins().release();
  const auto finished = run.wait(std::chrono::seconds(30));
  EXPECT_EQ(finished.exit_code, 0) << finished.err;
  EXPECT_EQ(read_file(bin_dir() / "lumbra-finder"), finder);
  EXPECT_EQ(read_file(bin_dir() / "mosaic-host"), mosaic);
  EXPECT_EQ(job.wait(std::chrono::seconds(30)).exit_code, 0);
  EXPECT_TRUE(fs::exists(job_took_it)) << "the job gets the bin dir once the run has ended";
}

// Two runs on one bin dir never interleave: the second one fails at once,
// saying why, and touches nothing; the first one finishes as if alone.
TEST_F(BinDirLock, ASecondRunOnTheSameBinDirFailsAndTouchesNothing) {
  const std::string fresh = prepare_update("mosaic-host");
  FirmwareServer server(www_);
  Environment first_env = env(server.base_url());
  standins().hold(first_env, "systemctl stop");
  BackgroundProcess first(tool_under_test_path(), {"--binary", "mosaic-host"}, first_env, ChildStderr::captured);
  ASSERT_TRUE(first.read_until("systemctl stop "));
  ASSERT_TRUE(standins().held());

  const auto second = run_process(tool_under_test_path(), {"--binary", "mosaic-host"}, options(env(server.base_url())));
  EXPECT_EQ(second.exit_code, 1);
  EXPECT_EQ(second.err, "bin dir " + bin_dir().string() + " is busy: another lumbra-edge-updater run is updating it\n");
  EXPECT_EQ(second.out, "lumbra-edge-updater: [1/1] updating 'mosaic-host' \u2026\n");
  EXPECT_EQ(calls(), (Calls{{"systemctl", "stop", "mosaic-host.service"}}));
  EXPECT_EQ(staged_files().size(), 1U) << "the first run's staged file, and no other";

  standins().release();
  const auto finished = first.wait();
  EXPECT_EQ(finished.exit_code, 0) << finished.err;
  EXPECT_EQ(calls(), stop_and_start("mosaic-host.service"));
  EXPECT_EQ(read_file(bin_dir() / "mosaic-host"), fresh);
}

// NFS without local locks, and other file systems without flock, answer
// with these; the update goes ahead unlocked, as for a bin dir that cannot
// be read.
TEST_F(BinDirLock, ABinDirThatCannotBeLockedIsUpdatedWithoutTheLock) {
  LUMBRA_REQUIRE(strace_unavailable());
  for (const char* error : {"EBADF", "ENOLCK", "EINVAL", "EOPNOTSUPP"}) {
    SCOPED_TRACE(error);
    standins().clear();
    const std::string fresh = prepare_update("mosaic-host");
    FirmwareServer server(www_);

    const auto result =
        run_with_injected_fault(std::string("flock:error=") + error, "mosaic-host", env(server.base_url()));
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(read_file(bin_dir() / "mosaic-host"), fresh);
    EXPECT_EQ(calls(), stop_and_start("mosaic-host.service"));
  }
}

}  // namespace
}  // namespace lumbra::testing
