// keelhub launched us and reads our progress, so it cannot be stopped while we
// run. Its replacement is handed to a detached transient systemd job that,
// once we have ended, moves the staged file into place and restarts it, and
// puts the old binary back if the new one does not stay up:
// keelhub is the only way a fix can reach the device.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "progress/reporter.hpp"
#include "targets/supported_targets.hpp"

namespace lumbra {

// How long keelhub's job waits for a run that holds the bin dir before it
// gives up and leaves keelhub on its old build: the longest run there can
// be, five targets besides keelhub, each with its two download limits and
// the unit wait for its unit to stop and again to start.
[[nodiscard]] std::chrono::seconds self_update_lock_wait();

// How long keelhub's job waits for keelhub to come up after its restart,
// which includes the old build's stop: the unit wait that also bounds the
// tool's own systemctl stop and start (systemd's default timeout, 90 s).
[[nodiscard]] std::chrono::seconds self_update_unit_wait();

// The longest settling the job allows a unit with a long watchdog or
// restart delay: ten settling times.
[[nodiscard]] std::chrono::seconds self_update_longest_settling();

// What each of the job's calls to systemctl or busctl may take.
[[nodiscard]] std::chrono::seconds self_update_call_limit();

// The longest keelhub's job can take once it has started, whatever keelhub's
// unit says: its wait for the bin dir, two unit waits (the new build's and,
// after a put-back, the old one's), the longest settling, its pauses and
// its bounded calls outside those waits. Every bound the job keeps is one
// of its arguments (self_update_arguments), so none is written twice.
[[nodiscard]] std::chrono::seconds self_update_job_bound();

// How long after staging keelhub's job may still need the staged file and
// the kept binary: its bound, and five minutes for systemd to start it.
[[nodiscard]] std::chrono::milliseconds self_update_job_lifetime();

// The paths the job works on, as it names them.
struct SelfUpdatePaths {
  std::string staged;
  std::string installed;
  std::string kept;    // the old binary's second name while the new one is tried
  std::string folder;  // the bin dir, locked against runs while keelhub is down
};

// The job's bash script (keelhub_job.sh), as it is built into the tool:
// without its comment and blank lines.
[[nodiscard]] std::string_view self_update_script();

// What the job's bash gets after the script: its name ($0), the paths, then
// its bounds in seconds: the settling time, the wait for the bin dir, the
// unit wait, the longest settling and the call limit; last the folder of
// keelhub's trial records (a build setting). Every path must be
// valid UTF-8.
[[nodiscard]] std::vector<std::string> self_update_arguments(const SelfUpdatePaths& paths);

// systemd rewrites the command line of a transient service before running it:
// "${NAME}" becomes the service's variable NAME (empty when unset), even inside
// the script's single quotes, and "$$" becomes "$". Every "$" doubled comes
// through as exactly one. systemd 252 expands no "%" specifiers and removes no
// backslashes there, so nothing else needs escaping.
[[nodiscard]] std::string escape_for_transient_command_line(std::string_view argument);

// The job unit's description. Without one systemd describes a transient
// unit by its command line, and writes that into the unit's file as it is:
// each line of the script a line of the file, where one that starts with "["
// is an invalid section header and the others stray settings.
inline constexpr std::string_view kSelfUpdateDescriptionOption = "--description=keelhub self-update";

// The systemd-run command line that queues `script` with `arguments`
// without waiting for it, escaped so that the job's bash receives them
// unchanged.
[[nodiscard]] std::vector<std::string> self_update_command(std::string_view script,
                                                           const std::vector<std::string>& arguments);

// Reports the queued job, then queues it; success means systemd accepted it.
[[nodiscard]] Status schedule_keelhub_self_replace(const SupportedTarget& target, const std::string& staged,
                                                   const std::string& installed, ProgressReporter& progress);

}  // namespace lumbra
