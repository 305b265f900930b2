// Stand-ins for systemctl, systemd-run and sleep, which cannot run here: a
// folder of links to standin.sh under the tools' names, the record of every
// call they received, and a way to catch the caller inside one call.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "harness/process.hpp"

namespace lumbra::testing {

// Recorded calls, each as its argument vector (the tool's name first).
using Calls = std::vector<std::vector<std::string>>;

// How a stand-in call fails, as standin.sh reads it from its environment.
struct StandinFailure {
  std::string on;  // the call, matched as standin.sh says: "systemctl", "systemctl stop", "systemctl stop x.service"
  std::string stderr_text;
  int exit_code = 1;
  std::string signal{};  // "KILL": the call kills itself with it after writing `stderr_text`
};

class Standins {
 public:
  // Links the stand-in into `root`/standins under each of `names`.
  Standins(const std::filesystem::path& root, const std::vector<std::string>& names);

  [[nodiscard]] const std::filesystem::path& folder() const { return folder_; }

  // Puts the stand-ins first on PATH of a child's environment and tells them
  // where to record calls.
  void apply_to(Environment& env) const;

  // Every call so far.
  [[nodiscard]] Calls calls() const;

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

// An argument of a transient service's command line as systemd 252 hands it
// to the program: "$$" becomes "$" and "${NAME}" the service's variable NAME,
// here always unset and so nothing; any other "$" stays.
std::string as_transient_service_runs_it(std::string_view argument);

// Runs keelhub's queued self-update job (the recorded systemd-run call: its
// /bin/bash -c script and its arguments, rewritten as systemd rewrites them) now, as systemd would
// later, in `env` with stand-ins for sleep and systemctl under `root` first on
// PATH (a failure set in `env` applies to them).
QueuedJobRun run_queued_job(const std::vector<std::string>& systemd_run_call, const std::filesystem::path& root,
                            Environment env);

}  // namespace lumbra::testing
