#include "install/self_update.hpp"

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

// What systemd allows a unit to stop, and again to start, unless it says
// otherwise.
constexpr seconds kUnitTimeout{90};
constexpr int kTargetsBesideKeelhub = 5;
// The job's name for itself, its $0 in the journal.
constexpr std::string_view kJobName = "keelhub-self-update";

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

}  // namespace

std::string shell_single_quote(std::string_view text) {
  std::string quoted = "'";
  for (const char c : text) {
    if (c == '\'') {
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  quoted += '\'';
  return quoted;
}

std::chrono::seconds self_update_lock_wait() {
  const auto per_target = 2 * build_config::http_time_limit() + 2 * kUnitTimeout;
  return kTargetsBesideKeelhub * per_target + seconds(60);
}

std::chrono::seconds self_update_job_bound() {
  // Its first pause and the one after a wait for the bin dir, the waits
  // for keelhub to stop, to start and to start again on its old build (3
  // settling times each), the settling itself (at most 10), and the calls
  // to systemctl outside those waits, each cut off after 15 s.
  return self_update_lock_wait() + 19 * build_config::keelhub_settling_time() + seconds(300);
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
  return {};
}

}  // namespace lumbra
