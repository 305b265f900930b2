// Faults around the moment a service binary is replaced, with the whole tool
// on a real bin dir: a flush that fails after the rename, a kill between the
// rename and chmod, a parent that ignores SIGCHLD, a systemctl that never
// returns, two runs at once and the staged files that failed runs leave
// behind. In every case the service ends
// up running whenever its new binary is in place, and the disk does not fill.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/build_config.hpp"
#include "harness/faulty_file_system.hpp"
#include "harness/process.hpp"
#include "harness/requirement.hpp"
#include "harness/update_sandbox.hpp"
#include "stage/staged_path.hpp"

namespace lumbra::testing {
namespace {

namespace fs = std::filesystem;
using ReplacementFaults = UpdateSandbox;

const Calls kStopAndStart = {{"systemctl", "stop", "mosaic-host.service"},
                             {"systemctl", "start", "mosaic-host.service"}};

// Once the rename has put the new binary in place, a flush of the bin dir
// that fails (failing flash, or a folder this run may write but not read)
// does not leave the unit stopped: it is started, and the failure is reported
// after, saying what was done.
TEST_F(ReplacementFaults, AFailedFlushAfterTheRenameStartsTheUnitAndSaysSo) {
  struct Case {
    const char* target;
    Fault fault;
    Calls calls;
    std::string report;  // before the cause
  };
  const Case cases[] = {
      {"mosaic-host", Fault("fsyncdir", EIO), kStopAndStart,
       "'mosaic-host' was installed and mosaic-host.service started, but the update may not survive a power cut: "
       "fsync " +
           bin_dir().string() + ": " + std::strerror(EIO)},
      {"mosaic-warmer",
       Fault("opendir", EACCES),
       {},
       "'mosaic-warmer' was installed, but the update may not survive a power cut: open " + bin_dir().string() + ": " +
           std::strerror(EACCES)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    standins().clear();
    FaultyFileSystem disk(bin_dir());
    LUMBRA_REQUIRE_FUSE(disk);
    const std::string fresh = prepare_update(c.target);
    FirmwareServer server(www_);
    disk.fail(c.fault);

    const auto result = run_process(tool_under_test_path(), {"--binary", c.target}, options(env(server.base_url())));
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.err, c.report + "\n");
    EXPECT_GE(disk.count(c.fault.operation).failed, 1U);
    EXPECT_EQ(calls(), c.calls);
    EXPECT_EQ(read_file(bin_dir() / c.target), fresh);
    EXPECT_EQ(mode_of(bin_dir() / c.target), 0755U);
    EXPECT_EQ(result.out.find("updated successfully"), std::string::npos) << result.out;
  }
}

// The staged file is executable before its data is flushed, so the binary
// that a kill (or a power cut) right after the rename leaves is one its unit
// can run.
TEST_F(ReplacementFaults, AKillBetweenTheRenameAndChmodLeavesAnExecutableBinary) {
  LUMBRA_REQUIRE(strace_unavailable());
  const std::string fresh = prepare_update("mosaic-host");
  FirmwareServer server(www_);
  Environment environment = env(server.base_url());
  environment.set("ASAN_OPTIONS", environment.get("ASAN_OPTIONS").value_or("") + ":detect_leaks=0");

  // strace kills the updater as it enters chmod, the step after the rename.
  const auto result =
      run_process("strace",
                  {"-f", "-qq", "-o", "/dev/null", "-e", "trace=chmod,fchmodat", "-e",
                   "inject=chmod,fchmodat:signal=KILL", tool_under_test_path(), "--binary", "mosaic-host"},
                  options(environment));
  EXPECT_EQ(result.signal, SIGKILL) << "strace ends as the updater it traced did: " << result.err;
  EXPECT_NE(result.out.find("Installing "), std::string::npos) << result.out;
  EXPECT_EQ(calls(), (Calls{{"systemctl", "stop", "mosaic-host.service"}})) << "killed before the start";
  EXPECT_EQ(read_file(bin_dir() / "mosaic-host"), fresh);
  EXPECT_EQ(mode_of(bin_dir() / "mosaic-host"), 0755U);
}

// keelhub may start the updater with SIGCHLD ignored; the children must still
// be the updater's to wait for, or a stop that worked reads as failed.
TEST_F(ReplacementFaults, AParentIgnoringSigchldChangesNothing) {
  const std::string fresh = prepare_update("mosaic-host");
  FirmwareServer server(www_);

  const auto result = run_process(
      "python3",
      {"-c",
       "import os, signal, sys; signal.signal(signal.SIGCHLD, signal.SIG_IGN); os.execv(sys.argv[1], sys.argv[1:])",
       tool_under_test_path(), "--binary", "mosaic-host"},
      options(env(server.base_url())));
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(calls(), kStopAndStart);
  EXPECT_EQ(read_file(bin_dir() / "mosaic-host"), fresh);
}

// The old binary is held across the rename without opening what its path
// names: opening a FIFO there (or a link to one) for reading would block for
// ever, with the unit stopped.
TEST_F(ReplacementFaults, AFifoAtTheInstalledPathDoesNotHangTheRun) {
  for (const bool through_link : {false, true}) {
    SCOPED_TRACE(through_link ? "a link to a FIFO" : "a FIFO");
    standins().clear();
    const fs::path fifo = through_link ? root() / "fifo" : bin_dir() / "mosaic-host";
    fs::remove(fifo);
    fs::remove(bin_dir() / "mosaic-host");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
    if (through_link) fs::create_symlink(fifo, bin_dir() / "mosaic-host");
    const std::string fresh = firmware("mosaic-host", "new");
    publish("mosaic-host", fresh);
    FirmwareServer server(www_);

    RunOptions run = options(env(server.base_url()));
    run.timeout_seconds = 20;
    const auto result = run_process(tool_under_test_path(), {"--binary", "mosaic-host"}, run);
    EXPECT_EQ(result.exit_code, 0) << "hung or failed: " << result.err;
    EXPECT_EQ(calls(), kStopAndStart);
    // Reading a FIFO that is still there would hang this test in turn.
    ASSERT_TRUE(fs::is_regular_file(bin_dir() / "mosaic-host")) << "the FIFO was not replaced";
    EXPECT_EQ(read_file(bin_dir() / "mosaic-host"), fresh);
    EXPECT_EQ(mode_of(bin_dir() / "mosaic-host"), 0755U);
  }
}

// A unit that never finishes stopping or starting (TimeoutStartSec=infinity
// and a build that never says it is ready) would hold the run, and the bin
// dir with it, for ever: past the unit wait systemctl is killed, the run
// fails as for any killed systemctl, and the next run is not busy. The
// stand-in is held far longer than the unit wait.
TEST_F(ReplacementFaults, ASystemctlThatNeverReturnsIsKilledAtTheUnitWait) {
  struct Case {
    const char* held;
    bool new_binary_installed;
    std::size_t staged_left;
  };
  const Case cases[] = {{"systemctl stop", false, 0}, {"systemctl start", true, 0}};
  const auto unit_wait = build_config::unit_wait();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.held);
    standins().clear();
    const std::string old = firmware("mosaic-host", "old");
    const std::string fresh = prepare_update("mosaic-host");
    FirmwareServer server(www_);
    Environment held_env = env(server.base_url());
    standins().hold(held_env, c.held);

    const auto started = std::chrono::steady_clock::now();
    RunOptions run = options(held_env);
    run.timeout_seconds = static_cast<int>(unit_wait.count()) + 15;
    const auto result = run_process(tool_under_test_path(), {"--binary", "mosaic-host"}, run);
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.err, std::string(c.held) + " mosaic-host.service failed: signal: 9 (SIGKILL) \n");
    EXPECT_GE(took, unit_wait);
    EXPECT_LT(took, unit_wait + std::chrono::seconds(5));
    // The held systemctl is gone, not left waiting.
    ASSERT_TRUE(standins().held());
    const pid_t held_pid = std::stoi(read_file(root() / "standin-hold" / "held"));
    EXPECT_NE(::kill(held_pid, 0), 0) << "the held systemctl still runs";
    EXPECT_EQ(read_file(bin_dir() / "mosaic-host"), c.new_binary_installed ? fresh : old);
    EXPECT_EQ(staged_files().size(), c.staged_left);

    standins().clear();
    const auto next = run_process(tool_under_test_path(), {"--binary", "mosaic-host"}, options(env(server.base_url())));
    EXPECT_EQ(next.exit_code, 0) << "the next run: " << next.err;
    EXPECT_EQ(calls(), kStopAndStart);
    EXPECT_EQ(read_file(bin_dir() / "mosaic-host"), fresh);
  }
}

// A run holds its bin dir from its first target to its end, so that
// keelhub's job, waiting for the folder with flock, cannot slip in between
// two targets: it would stop keelhub, and with it a run keelhub started.
// strace holds the tool back before any second flock for a while: a run that
// let go of the folder after its first target would lose it there.
TEST_F(ReplacementFaults, ARunHoldsItsBinDirUntilItsLastTargetIsDone) {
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
TEST_F(ReplacementFaults, ASecondRunOnTheSameBinDirFailsAndTouchesNothing) {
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
  EXPECT_EQ(calls(), kStopAndStart);
  EXPECT_EQ(read_file(bin_dir() / "mosaic-host"), fresh);
}

// Staged files that failed runs left behind are removed by the next run for
// the same target, so repeated failures cannot fill the disk; keelhub's kept
// binaries are kept while a queued job may still need them, its staged files
// go once a later one is staged, and a partial one never stays.
TEST_F(ReplacementFaults, ALaterRunRemovesTheTargetsLeftoverStagedFiles) {
  prepare_update("mosaic-host");
  prepare_update("keelhub");
  const std::uint64_t now = staging_suffix();
  const std::string young_keelhub = "keelhub.tmp." + std::to_string(now - 1000);
  const std::string old_keelhub = "keelhub.tmp." + std::to_string(now - 3 * 3'600'000);
  // keelhub's job keeps the old binary under this name; a power cut can
  // leave it, young or old.
  const std::string young_kept = "keelhub.kept." + std::to_string(now - 1000);
  const std::string old_kept = "keelhub.kept." + std::to_string(now - 3 * 3'600'000);
  // Written and flushed under this name before it is staged, where the bin
  // dir cannot make an unnamed file: a power cut can leave it part-written.
  const std::string young_partial = "keelhub.part." + std::to_string(now - 1000);
  const std::vector<std::string> others = {"mosaic-hostile.tmp.1", "mosaic-host.tmp.x1", "path-planner.tmp.1",
                                           "keelhub.kept.x1"};
  for (const std::string& name :
       {std::string("mosaic-host.tmp.1"), std::string("mosaic-host.tmp.") + std::to_string(now), young_keelhub,
        old_keelhub, young_kept, old_kept, young_partial, std::string("mosaic-host.kept.1"),
        std::string("mosaic-host.part.1")}) {
    write_file(bin_dir() / name, "leftover");
  }
  for (const std::string& name : others) write_file(bin_dir() / name, "not ours to take");
  FirmwareServer server(www_);

  const auto result =
      run_process(tool_under_test_path(), {"--binary", "mosaic-host,keelhub"}, options(env(server.base_url())));
  ASSERT_EQ(result.exit_code, 0) << result.err;
  std::vector<std::string> left = staged_files();
  std::sort(left.begin(), left.end());
  // Every earlier staged keelhub goes, the young one too: this run stages a
  // later build, and the young one's job then finds nothing to install.
  ASSERT_EQ(left.size(), others.size() - 1 + 1) << "only the new keelhub staged file";
  EXPECT_TRUE(std::find(left.begin(), left.end(), young_keelhub) == left.end());
  EXPECT_TRUE(std::find(left.begin(), left.end(), old_keelhub) == left.end());
  EXPECT_TRUE(fs::exists(bin_dir() / young_kept)) << "a job that may still run needs it";
  EXPECT_FALSE(fs::exists(bin_dir() / old_kept));
  EXPECT_FALSE(fs::exists(bin_dir() / "mosaic-host.kept.1"));
  EXPECT_FALSE(fs::exists(bin_dir() / young_partial)) << "no job installs a partial staged file";
  EXPECT_FALSE(fs::exists(bin_dir() / "mosaic-host.part.1"));
  for (const std::string& name : others) EXPECT_EQ(read_file(bin_dir() / name), "not ours to take");
}

}  // namespace
}  // namespace lumbra::testing
