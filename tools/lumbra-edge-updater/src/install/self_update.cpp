#include "install/self_update.hpp"

#include <unistd.h>

#include <filesystem>

#include "base/build_config.hpp"
#include "base/paths.hpp"
#include "base/text.hpp"
#include "install/keelhub_job_script.hpp"
#include "process/child_process.hpp"
#include "stage/staged_path.hpp"

namespace lumbra {
namespace {

using std::chrono::seconds;

constexpr int kTargetsBesideKeelhub = 5;
// The job's name for itself, its $0 in the journal.
constexpr std::string_view kJobName = "keelhub-self-update";
// What each of the job's calls to systemctl or busctl may take: it only asks
// or queues, but still waits on the manager's bus. timeout(1) kills it 5 s
// after that.
constexpr seconds kCallLimit{10};
constexpr seconds kCallKillAfter{5};
// The job's calls outside its waits, and one look at the end of each wait
// that may begin just before the wait's end: fewer than this many.
constexpr int kCallsBeyondWaits = 30;
// The job's pauses: 2 s before it starts, 2 s after a run let the bin dir
// go, and the last second of each of its waits.
constexpr seconds kPauses{10};

// A path that is not UTF-8 has no text form that names the same file, so the
// job would stop keelhub and then fail to install. Refuse before queuing.
Status check_nameable(const std::string& staged, const std::string& installed) {
  for (const std::string* path : {&installed, &staged}) {
    if (!is_valid_utf8(*path)) {
      return UpdateError("bin dir path is not valid UTF-8: " +
                         decode_utf8_lossy(std::filesystem::path(*path).parent_path().native()));
    }
  }
  return {};
}

// systemd runs the job from "/", not from our working directory. A relative
// path (an empty or relative BRIGHTLOOM_BIN_DIR) is therefore named from the
// root, or the job would stop keelhub and then not find the staged file.
std::string as_named_by_job(const std::string& path) {
  if (path.starts_with('/')) return path;
  std::error_code error;
  const std::filesystem::path here = std::filesystem::current_path(error);
  if (error) return path;
  return (here / path).string();
}

// Every staged keelhub in the bin dir but `staged`: all were staged before
// it, by runs that held the bin dir before this one. Their jobs, waiting
// for the bin dir, then find nothing to install, so that no job needs to
// tell from names or clocks which build is the newest. Best effort: what
// cannot be listed or removed stays, and its job would install it.
void remove_older_staged_keelhubs(const std::string& folder, const std::string& staged) {
  const std::string own = std::filesystem::path(staged).filename().native();
  std::error_code error;
  std::filesystem::directory_iterator entry(folder, error);
  for (; !error && entry != std::filesystem::directory_iterator(); entry.increment(error)) {
    const std::string name = entry->path().filename().native();
    if (name.starts_with("keelhub.tmp.") && name != own) (void)::unlink(entry->path().c_str());
  }
}

}  // namespace

std::chrono::seconds self_update_lock_wait() {
  const auto per_target = 2 * build_config::http_time_limit() + 2 * build_config::unit_wait();
  return kTargetsBesideKeelhub * per_target + seconds(60);
}

std::chrono::seconds self_update_unit_wait() { return build_config::unit_wait(); }

std::chrono::seconds self_update_longest_settling() { return 10 * build_config::keelhub_settling_time(); }

std::chrono::seconds self_update_call_limit() { return kCallLimit; }

std::chrono::seconds self_update_job_bound() {
  // The wait for the bin dir, the waits for keelhub to come up on its new
  // build and again on its old one, the settling, the pauses, and the
  // calls beyond those waits, each cut off after its limit.
  return self_update_lock_wait() + 2 * self_update_unit_wait() + self_update_longest_settling() + kPauses +
         kCallsBeyondWaits * (kCallLimit + kCallKillAfter);
}

std::chrono::milliseconds self_update_job_lifetime() { return self_update_job_bound() + std::chrono::minutes(5); }

std::string_view self_update_script() { return keelhub_job_script(); }

std::vector<std::string> self_update_arguments(const SelfUpdatePaths& paths) {
  return {std::string(kJobName),
          paths.staged,
          paths.installed,
          paths.kept,
          paths.folder,
          std::to_string(build_config::keelhub_settling_time().count()),
          std::to_string(self_update_lock_wait().count()),
          std::to_string(self_update_unit_wait().count()),
          std::to_string(self_update_longest_settling().count()),
          std::to_string(self_update_call_limit().count()),
          std::string(build_config::keelhub_trial_dir())};
}

std::string escape_for_transient_command_line(std::string_view argument) {
  std::string escaped;
  escaped.reserve(argument.size());
  for (const char c : argument) {
    if (c == '$') escaped += '$';
    escaped += c;
  }
  return escaped;
}

std::vector<std::string> self_update_command(std::string_view script, const std::vector<std::string>& arguments) {
  std::vector<std::string> command = {"systemd-run",
                                      "--no-block",
                                      "--remain-after-exit",
                                      std::string(kSelfUpdateDescriptionOption),
                                      "/bin/bash",
                                      "-c",
                                      escape_for_transient_command_line(script)};
  for (const auto& argument : arguments) command.push_back(escape_for_transient_command_line(argument));
  return command;
}

Status schedule_keelhub_self_replace(const SupportedTarget& target, const std::string& staged,
                                     const std::string& installed, ProgressReporter& progress) {
  SelfUpdatePaths paths;
  paths.staged = as_named_by_job(staged);
  paths.installed = as_named_by_job(installed);
  if (Status nameable = check_nameable(paths.staged, paths.installed); !nameable) return nameable;
  paths.kept = kept_binary_path(paths.staged);
  paths.folder = folder_to_open(std::filesystem::path(paths.installed).parent_path().native());

  // Written before systemd-run runs: once the job is accepted it may stop
  // keelhub, our reader, at any moment.
  progress.say_progress(progress::SelfUpdateQueued{std::string(target.name)});

  const auto outcome = run_child(self_update_command(self_update_script(), self_update_arguments(paths)));
  if (!outcome) return UpdateError(outcome.error()).with_context("systemd-run for keelhub self-update");
  if (!outcome->succeeded()) return child_failure("systemd-run", *outcome);
  remove_older_staged_keelhubs(paths.folder, paths.staged);
  return {};
}

}  // namespace lumbra
