// Stand-ins for systemctl, busctl, systemd-run and sleep, which cannot run
// here: a folder of links to the scripts in standins/ under the tools' names,
// the record of every call they received and of every job queued, and a way
// to catch the caller inside one call.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

#include "harness/process.hpp"

namespace lumbra::testing {

// Recorded calls, each as its argument vector (the tool's name first).
using Calls = std::vector<std::vector<std::string>>;

// The calls in a stand-in call log (standins/calls.sh says its form), or the
// jobs in its queue (the same form, each a program and its arguments);
// none when there is no such file.
[[nodiscard]] Calls calls_in_log(const std::filesystem::path& log);

// How a stand-in call fails, as standins/calls.sh reads it from its environment.
struct StandinFailure {
  std::string on;  // the call, matched as calls.sh says: "systemctl", "systemctl stop", "systemctl stop x.service"
  std::string stderr_text;
  int exit_code = 1;
  std::string signal{};  // "KILL": the call kills itself with it after writing `stderr_text`
};

class Standins {
 public:
  // Links the stand-in of each of `names` ("systemctl", "busctl",
  // "systemd-run", "sleep") into `root`/standins.
  Standins(const std::filesystem::path& root, const std::vector<std::string>& names);

  [[nodiscard]] const std::filesystem::path& folder() const { return folder_; }

  // Puts the stand-ins first on PATH of a child's environment and tells them
  // where to record calls.
  void apply_to(Environment& env) const;

  // Every call so far.
  [[nodiscard]] Calls calls() const;
  // Every job the systemd-run stand-in has queued so far, each as systemd
  // would run it: its program and arguments, rewritten as systemd rewrites a
  // transient service's command line.
  [[nodiscard]] Calls queued_jobs() const;

  // Makes the call `failure.on` fail for a child run with `env`; every other
  // call still succeeds. Replaces an earlier failure.
  static void fail(Environment& env, const StandinFailure& failure);

  // Makes the call `on` ("systemctl stop", matched as a failure is) wait,
  // once recorded, until release() or for 30 s at most: the caller is then
  // caught inside that call.
  // With `after`, the first `after` matching calls pass and the next is
  // caught.
  void hold(Environment& env, const std::string& on, int after = 0) const;
  // Waits until a held call has started; false after a few seconds.
  [[nodiscard]] bool held() const;
  void release() const;
  // Forgets every call so far and any hold.
  void clear() const;

 private:
  std::filesystem::path folder_;
  std::filesystem::path log_;
  std::filesystem::path hold_dir_;
};

struct QueuedJobRun {
  ProcessResult result;
  Calls tool_calls;  // of the job's sleep and systemctl
};

// Where keelhub's job, as queued_jobs() holds it, has what a test changes:
//   /bin/bash -c SCRIPT NAME STAGED INSTALLED KEPT BIN_DIR SETTLING LOCK_WAIT
//   UNIT_WAIT LONGEST_SETTLING CALL_LIMIT TRIAL_DIR
struct KeelhubJob {
  static constexpr std::size_t kSize = 14;
  static constexpr std::size_t kStaged = 4;
  static constexpr std::size_t kInstalled = 5;
  static constexpr std::size_t kSettling = 8;
  static constexpr std::size_t kLockWait = 9;
  static constexpr std::size_t kUnitWait = 10;
  static constexpr std::size_t kLongestSettling = 11;
};

// Runs keelhub's queued self-update job (`job`, one of queued_jobs()) now,
// as systemd would later, in `env` with stand-ins for sleep, systemctl and
// busctl under `root` first on PATH (a failure set in `env` applies to them).
QueuedJobRun run_queued_job(const std::vector<std::string>& job, const std::filesystem::path& root, Environment env);

}  // namespace lumbra::testing
