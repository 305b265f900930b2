#include "install/self_update.hpp"

#include <filesystem>

#include "base/build_config.hpp"
#include "base/paths.hpp"
#include "base/text.hpp"
#include "process/child_process.hpp"
#include "stage/staged_path.hpp"

namespace lumbra {
namespace {

using std::chrono::seconds;

// What systemd allows a unit to stop, and again to start, unless it says
// otherwise.
constexpr seconds kUnitTimeout{90};
constexpr int kTargetsBesideKeelhub = 5;
// How long a new keelhub must stay up after its start to count as running.
constexpr seconds kSettlingTime{5};
// The job's first wait: keelhub reads our last line and reaps us meanwhile.
constexpr seconds kJobDelay{2};
// flock's exit status when its wait ran out; any other failure means the
// folder cannot be locked, and the job goes ahead as a run would.
constexpr int kLockTimedOut = 75;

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

std::chrono::milliseconds self_update_job_lifetime() {
  return kJobDelay + self_update_lock_wait() + kUnitTimeout + std::chrono::minutes(5);
}

// The job's steps once it holds the bin dir, on the variables the script
// sets first.
constexpr std::string_view kKeepOldBinary =
    "if [ -e \"$installed\" ] || [ -L \"$installed\" ]; then ln -fP \"$installed\" \"$kept\"; fi; ";
constexpr std::string_view kPutBackOnAnyFailure =
    "put_back() { if [ -e \"$kept\" ] && ! [ \"$kept\" -ef \"$installed\" ]; then mv -fT \"$kept\" \"$installed\"; fi; "
    "rm -f \"$kept\"; }; trap 'status=$?; put_back; systemctl start keelhub; exit $status' EXIT; ";
constexpr std::string_view kReplaceAndStart =
    "systemctl stop keelhub; mv -fT \"$staged\" \"$installed\"; systemctl start keelhub; "
    "restarts=$(systemctl show -P NRestarts keelhub); ";
constexpr std::string_view kCheckItStaysUp =
    "systemctl is-active --quiet keelhub; [ \"$(systemctl show -P NRestarts keelhub)\" = \"$restarts\" ]; ";
constexpr std::string_view kDropOldBinary = "trap - EXIT; rm -f \"$kept\"";

std::string self_update_script(const SelfUpdatePaths& paths) {
  const std::string timed_out = std::to_string(kLockTimedOut);
  // In order:
  // - The bin dir is locked as a run locks it, so that a run that keelhub
  //   started is not killed with keelhub, and no run starts while keelhub is
  //   down. A run in progress finishes first.
  // - The old binary keeps a second name (a hard link: no copy, and never a
  //   moment without a keelhub binary) until the new one has stayed up.
  // - The staged file already has its final mode and is on stable storage,
  //   so one rename puts it in place.
  // - Whatever fails once keelhub may be stopped, the trap puts the old
  //   binary back and starts keelhub: it drives every later update. The job
  //   still fails, so that its unit shows what happened.
  // - A new build that fails to start, or stops or is restarted within the
  //   settling time, counts as failed.
  return concat({"set -euo pipefail; staged=",
                 shell_single_quote(paths.staged),
                 "; installed=",
                 shell_single_quote(paths.installed),
                 "; kept=",
                 shell_single_quote(paths.kept),
                 "; sleep ",
                 std::to_string(kJobDelay.count()),
                 "; exec 9<",
                 shell_single_quote(paths.folder),
                 " || true; flock -w ",
                 std::to_string(self_update_lock_wait().count()),
                 " -E ",
                 timed_out,
                 " 9 || [ $? -ne ",
                 timed_out,
                 " ]; ",
                 kKeepOldBinary,
                 kPutBackOnAnyFailure,
                 kReplaceAndStart,
                 "sleep ",
                 std::to_string(kSettlingTime.count()),
                 "; ",
                 kCheckItStaysUp,
                 kDropOldBinary});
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

std::vector<std::string> self_update_command(const std::string& script) {
  return {"systemd-run", "--no-block", "--remain-after-exit",
          "/bin/bash",   "-c",         escape_for_transient_command_line(script)};
}

Status schedule_keelhub_self_replace(const SupportedTarget& target, const std::string& staged,
                                     const std::string& installed, ProgressReporter& progress) {
  SelfUpdatePaths paths;
  paths.staged = as_named_by_job(staged);
  paths.installed = as_named_by_job(installed);
  if (Status nameable = check_nameable(paths.staged, paths.installed); !nameable) return nameable;
  paths.kept = kept_binary_path(paths.staged);
  paths.folder = folder_to_open(std::filesystem::path(paths.installed).parent_path().native());
  const std::string script = self_update_script(paths);

  // Written before systemd-run runs: once the job is accepted it may stop
  // keelhub, our reader, at any moment.
  progress.say_progress(progress::SelfUpdateQueued{std::string(target.name)});

  const auto outcome = run_child(self_update_command(script));
  if (!outcome) return UpdateError(outcome.error()).with_context("systemd-run for keelhub self-update");
  if (!outcome->succeeded()) return child_failure("systemd-run", *outcome);
  return {};
}

}  // namespace lumbra
