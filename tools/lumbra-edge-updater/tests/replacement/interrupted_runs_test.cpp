// Faults in the middle of an update: a server that dies, a reader that goes
// away, a systemctl killed by a signal, and the updater
// itself killed at every step. Whatever happens, every installed binary stays
// whole (the old one or the new one, never a mix) and a plain re-run puts
// everything right.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "harness/process.hpp"
#include "harness/requirement.hpp"
#include "harness/servers.hpp"
#include "harness/standins.hpp"
#include "harness/update_sandbox.hpp"

namespace lumbra::testing {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

using InterruptedRun = UpdateSandbox;

TEST_F(InterruptedRun, ServerDyingMidBodyChangesNothing) {
  const std::string old = firmware("mosaic-host", "old");
  install_old("mosaic-host", old);
  publish("mosaic-host", firmware("mosaic-host", "new"));
  FirmwareServer server(www_, "files-die/1000/");

  const auto result = run_process(tool_under_test_path(), {"--binary", "mosaic-host"}, options(env(server.base_url())));
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(result.err.rfind("reading response body: ", 0), 0U) << result.err;
  EXPECT_TRUE(result.out.ends_with("Downloading " + server.base_url() + "mosaic-host-latest.firmware\n")) << result.out;
  EXPECT_EQ(read_file(bin_dir() / "mosaic-host"), old);
  EXPECT_TRUE(staged_files().empty());
  EXPECT_TRUE(calls().empty());
}

TEST_F(InterruptedRun, ReaderClosingStdoutMidUpdateStillGetsTheServiceBackUp) {
  const std::string fresh = prepare_update("mosaic-host");
  FirmwareServer server(www_);
  Environment environment = env(server.base_url());
  environment.set("LUMBRA_EDGE_UPDATER_PROGRESS_JSONL", "1");
  standins().hold(environment, "systemctl stop");

  BackgroundProcess updater(tool_under_test_path(), {"--binary", "mosaic-host"}, environment, ChildStderr::captured);
  ASSERT_TRUE(updater.read_until(R"({"binary":"mosaic-host","message":"Stopping mosaic-host.service")"));
  ASSERT_TRUE(standins().held());
  updater.close_stdout();  // keelhub goes away while its service is down
  standins().release();

  const auto result = updater.wait();
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(calls(),
            (Calls{{"systemctl", "stop", "mosaic-host.service"}, {"systemctl", "start", "mosaic-host.service"}}));
  EXPECT_EQ(read_file(bin_dir() / "mosaic-host"), fresh);
  EXPECT_EQ(mode_of(bin_dir() / "mosaic-host"), 0755U);
}

struct SignalCase {
  const char* name;
  const char* command;  // the stand-in call that dies
  const char* signal;
  const char* target;
  const char* report;  // the whole error report on standard error
  bool new_binary_installed;
  std::size_t staged_left;
};
void PrintTo(const SignalCase& c, std::ostream* out) { *out << c.name; }

class StandinKilled : public InterruptedRun, public ::testing::WithParamInterface<SignalCase> {};

TEST_P(StandinKilled, FailsWithTheSignalAndKeepsEveryBinaryWhole) {
  const SignalCase& c = GetParam();
  const std::string old = firmware(c.target, "old");
  const std::string fresh = firmware(c.target, "new");
  install_old(c.target, old);
  publish(c.target, fresh);
  FirmwareServer server(www_);
  Environment environment = env(server.base_url());
  Standins::fail(environment, {c.command, "stand-in dying\n", 1, c.signal});

  const auto result = run_process(tool_under_test_path(), {"--binary", c.target}, options(environment));
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(result.err, c.report);
  EXPECT_EQ(read_file(bin_dir() / c.target), c.new_binary_installed ? fresh : old);
  if (c.new_binary_installed) {
    EXPECT_EQ(mode_of(bin_dir() / c.target), 0755U);
  }
  EXPECT_EQ(staged_files().size(), c.staged_left);
}

INSTANTIATE_TEST_SUITE_P(
    InterruptedRun, StandinKilled,
    ::testing::Values(
        SignalCase{"StopKilled", "systemctl stop", "KILL", "mosaic-host",
                   "systemctl stop mosaic-host.service failed: signal: 9 (SIGKILL) stand-in dying\n\n", false, 0},
        SignalCase{"StartTerminated", "systemctl start", "TERM", "lumbra-finder",
                   "systemctl start lumbra-finder.service failed: signal: 15 (SIGTERM) stand-in dying\n\n", true, 0},
        SignalCase{"SystemdRunKilled", "systemd-run", "KILL", "keelhub",
                   "systemd-run failed: signal: 9 (SIGKILL) stand-in dying\n\n", false, 1}),
    [](const ::testing::TestParamInfo<SignalCase>& param_info) { return std::string(param_info.param.name); });

// Where the updater is killed: it waits for `line` on its standard output
// and, with `hold`, for that stand-in call to be under way; or, with
// `syscall`, strace kills it as it enters that system call. Each point is
// fixed, so the binary it leaves installed is known.
struct KillPoint {
  const char* name;
  const char* line;
  const char* hold;
  bool stall_download;
  const char* syscall = "";
  bool host_replaced = false;  // mosaic-host is the new build once killed there
};
void PrintTo(const KillPoint& point, std::ostream* out) { *out << point.name; }

class KilledUpdater : public InterruptedRun, public ::testing::WithParamInterface<KillPoint> {
 protected:
  // Starts the updater and kills it at the point; the signal it died of.
  int kill_updater(const KillPoint& point, const std::vector<std::string>& args, Environment environment) {
    if (*point.syscall != '\0') {
      // LeakSanitizer cannot work under ptrace.
      environment.set("ASAN_OPTIONS", environment.get("ASAN_OPTIONS").value_or("") + ":detect_leaks=0");
      std::vector<std::string> traced = {"-f",
                                         "-qq",
                                         "-o",
                                         (root() / "trace").string(),
                                         "-e",
                                         std::string("trace=") + point.syscall,
                                         "-e",
                                         std::string("inject=") + point.syscall + ":signal=KILL",
                                         tool_under_test_path()};
      traced.insert(traced.end(), args.begin(), args.end());
      const auto result = run_process("strace", traced, options(environment));
      const std::string trace = read_file(root() / "trace");
      EXPECT_NE(trace.find("/mosaic-host.tmp."), std::string::npos) << "not killed at the staged file's rename:\n"
                                                                    << trace;
      // strace ends as its tracee did.
      return result.signal != 0 ? result.signal : result.exit_code - 128;
    }
    if (*point.hold != '\0') standins().hold(environment, point.hold);
    BackgroundProcess updater(tool_under_test_path(), args, environment, ChildStderr::captured);
    EXPECT_TRUE(updater.read_until(point.line)) << point.name;
    if (*point.hold != '\0') {
      EXPECT_TRUE(standins().held()) << point.name;
    }
    if (point.stall_download) std::this_thread::sleep_for(milliseconds(100));
    updater.kill(SIGKILL);
    const int signal = updater.wait().signal;
    standins().release();
    return signal;
  }
};

TEST_P(KilledUpdater, ARerunSucceedsAndEveryBinaryIsWhole) {
  const KillPoint& point = GetParam();
  if (*point.syscall != '\0') LUMBRA_REQUIRE(strace_unavailable());
  const std::string old_host = firmware("mosaic-host", "old");
  const std::string new_host = firmware("mosaic-host", "new");
  const std::string old_keelhub = firmware("keelhub", "old");
  const std::string new_keelhub = firmware("keelhub", "new");
  install_old("mosaic-host", old_host);
  install_old("keelhub", old_keelhub);
  publish("mosaic-host", new_host);
  publish("keelhub", new_keelhub);
  const std::vector<std::string> args{"--binary", "mosaic-host,keelhub"};

  {
    FirmwareServer server(www_, point.stall_download ? "files-stall/1000/" : "files/");
    EXPECT_EQ(kill_updater(point, args, env(server.base_url())), SIGKILL) << point.name;

    EXPECT_TRUE(read_file(bin_dir() / "mosaic-host") == (point.host_replaced ? new_host : old_host))
        << point.name << ": mosaic-host is not the " << (point.host_replaced ? "new" : "old") << " build, whole";
    EXPECT_EQ(mode_of(bin_dir() / "mosaic-host"), 0755U) << point.name << ": mosaic-host cannot be run";
    for (const auto& name : staged_files()) {
      EXPECT_EQ(mode_of(bin_dir() / name), 0755U) << point.name << ": " << name << " would be installed unrunnable";
    }
    EXPECT_EQ(read_file(bin_dir() / "keelhub"), old_keelhub) << point.name;
    if (*point.syscall != '\0') {
      EXPECT_EQ(calls(), (Calls{{"systemctl", "stop", "mosaic-host.service"}}))
          << "at the rename the unit is stopped, and not started yet";
    }
  }

  standins().clear();
  FirmwareServer server(www_);
  const auto rerun = run_process(tool_under_test_path(), args, options(env(server.base_url())));
  ASSERT_EQ(rerun.exit_code, 0) << point.name << ": " << rerun.err;
  EXPECT_EQ(read_file(bin_dir() / "mosaic-host"), new_host);
  EXPECT_EQ(mode_of(bin_dir() / "mosaic-host"), 0755U);
  // keelhub is replaced later by the queued job, from a staged file; that
  // file, and any other left behind by the killed run, is whole.
  EXPECT_EQ(read_file(bin_dir() / "keelhub"), old_keelhub);
  bool keelhub_staged = false;
  for (const auto& name : staged_files()) {
    const std::string body = read_file(bin_dir() / name);
    EXPECT_TRUE(body == new_host || body == new_keelhub) << point.name << ": " << name << " is not whole";
    keelhub_staged = keelhub_staged || name.rfind("keelhub.tmp.", 0) == 0;
  }
  EXPECT_TRUE(keelhub_staged);
}

// The rename of mosaic-host's staged file is the tool's only rename.
INSTANTIATE_TEST_SUITE_P(
    InterruptedRun, KilledUpdater,
    ::testing::Values(KillPoint{"MidDownload", "Downloading ", "", true},
                      KillPoint{"InSystemctlStop", "systemctl stop ", "systemctl stop", false},
                      KillPoint{"AtTheRename", "", "", false, "rename,renameat,renameat2"},
                      KillPoint{"InSystemctlStart", "systemctl start ", "systemctl start", false, "", true},
                      KillPoint{"InSystemdRun", "Queued detached self-update", "systemd-run", false, "", true}),
    [](const ::testing::TestParamInfo<KillPoint>& param_info) { return std::string(param_info.param.name); });

}  // namespace
}  // namespace lumbra::testing
