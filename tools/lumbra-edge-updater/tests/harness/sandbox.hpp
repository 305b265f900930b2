// The one place a test gets a device to update: a temporary root that goes
// away with the test, a bin dir in it, stand-ins for systemctl and
// systemd-run, and the clean environment the tool runs in. Every fixture that
// runs an update (the whole tool, or its replacement stage in the test
// process) builds on it, so a variable of the machine that could leak into
// the tool is shut out in one place.
//
//   class EndToEnd : public ::testing::Test, public Sandbox {};
//   fail({"systemctl stop", "denied\n", 5});
//   run_process(tool_under_test_path(), {"--binary", "mosaic-host"}, run_options());
//   EXPECT_EQ(calls(), (Calls{{"systemctl", "stop", "mosaic-host.service"}}));
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "harness/process.hpp"
#include "harness/standins.hpp"

namespace lumbra::testing {

class Sandbox {
 public:
  // A fresh root with an empty bin dir in it and the clean environment.
  Sandbox();
  Sandbox(const Sandbox&) = delete;
  Sandbox& operator=(const Sandbox&) = delete;

  // The temporary root: anything a test needs on disk goes below it.
  [[nodiscard]] const std::filesystem::path& root() const { return root_.path(); }
  [[nodiscard]] const std::filesystem::path& bin_dir() const { return bin_dir_; }
  // Points the environment at another bin dir (odd names, a fresh one per
  // run), which the test creates or leaves for the tool to create.
  void use_bin_dir(const std::filesystem::path& dir);

  // The environment the tool runs in: this process's, but with no proxy
  // (HTTPS_PROXY, ALL_PROXY, NO_PROXY, ... and REQUEST_METHOD), no firmware
  // base URL, human progress, no forced colour, and no system trust store
  // paths for libcurl or OpenSSL; BRIGHTLOOM_BIN_DIR names the bin dir and
  // the stand-ins come first on PATH. Tests change it as they need.
  [[nodiscard]] Environment& environment() { return environment_; }
  [[nodiscard]] const Environment& environment() const { return environment_; }
  // The clean environment again, for the current bin dir: every failure,
  // hold or other change made since is gone.
  void reset_environment();
  // Options that run a child in environment().
  [[nodiscard]] RunOptions run_options() const;

  // Makes one stand-in call fail in environment(); see Standins::fail.
  void fail(const StandinFailure& failure) { Standins::fail(environment_, failure); }
  // Leaves only an empty folder on PATH in environment(): systemctl,
  // systemd-run and every other program found through PATH are missing.
  void hide_programs();

  [[nodiscard]] const Standins& standins() const { return standins_; }
  // Every stand-in call so far.
  [[nodiscard]] Calls calls() const { return standins_.calls(); }
  // Every job queued with systemd-run so far; see Standins::queued_jobs.
  [[nodiscard]] Calls queued_jobs() const { return standins_.queued_jobs(); }

  // Runs keelhub's job, one of queued_jobs(), as systemd would, in
  // environment() and a fresh folder of its own; see run_queued_job.
  QueuedJobRun run_queued_job(const std::vector<std::string>& job);

 private:
  TempDir root_;
  std::filesystem::path bin_dir_;
  Standins standins_;
  Environment environment_;
  int jobs_run_ = 0;
};

}  // namespace lumbra::testing
