// Stand-ins for systemctl, systemd-run and sleep, which cannot run here: a
// folder of links to standin.sh under the tools' names, the record of every
// call they received, and a way to catch the caller inside one call.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "support/process.hpp"
#include "support/scoped_env.hpp"

namespace lumbra::testing {

class Standins {
 public:
  // Links the stand-in into `root`/standins under each of `names`.
  Standins(const std::filesystem::path& root, const std::vector<std::string>& names);

  [[nodiscard]] const std::filesystem::path& folder() const { return folder_; }

  // Puts the stand-ins first on PATH and tells them where to record calls:
  // for a child's environment, or for this process.
  void apply_to(Environment& env) const;
  void apply_to(ScopedEnv& env) const;
  // Only the stand-ins on PATH: any tool not linked is missing.
  void apply_alone_to(Environment& env) const;
  void apply_alone_to(ScopedEnv& env) const;

  // Every call so far, each as its argument vector (name first).
  [[nodiscard]] std::vector<std::vector<std::string>> calls() const;

  // Makes the call `on` ("systemctl stop", matched as a failure is) wait,
  // once recorded, until release() or for 30 s at most: the caller is then
  // caught inside that call.
  void hold(Environment& env, const std::string& on) const;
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
  std::vector<std::vector<std::string>> tool_calls;  // of the job's sleep and systemctl
};

// An argument of a transient service's command line as systemd 252 hands it
// to the program: "$$" becomes "$" and "${NAME}" the service's variable NAME,
// here always unset and so nothing; any other "$" stays.
std::string as_transient_service_runs_it(std::string_view argument);

// Runs keelhub's queued self-update job (the recorded systemd-run call: its
// /bin/bash -c script, rewritten as systemd rewrites it) now, as systemd would
// later, with stand-ins for sleep and systemctl under `root`.
QueuedJobRun run_queued_job(const std::vector<std::string>& systemd_run_call, const std::filesystem::path& root);

}  // namespace lumbra::testing
