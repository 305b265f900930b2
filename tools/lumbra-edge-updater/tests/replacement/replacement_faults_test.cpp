// Faults around the moment a service binary is replaced, with the whole tool
// on a real bin dir: a flush that fails after the rename, a kill between the
// rename and chmod, a parent that ignores SIGCHLD, a systemctl that never
// returns. In every case the service ends up running whenever its new binary
// is in place.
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

namespace lumbra::testing {
namespace {

namespace fs = std::filesystem;
using ReplacementFaults = UpdateSandbox;

const Calls kStopAndStart = stop_and_start("mosaic-host.service");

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

}  // namespace
}  // namespace lumbra::testing
