#include "install/self_update.hpp"

#include <filesystem>

#include "base/text.hpp"
#include "process/child_process.hpp"

namespace lumbra {
namespace {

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

std::string self_update_script(std::string_view staged, std::string_view installed) {
  // The staged file already has its final mode and is on stable storage, so
  // one rename puts it in place: no second copy that could fill the disk or
  // be torn by a power cut, and no moment without a keelhub binary. keelhub
  // drives every later update, so whatever step fails once the job may have
  // stopped it, the trap starts it again; a failed start still fails the job.
  std::string script =
      "set -euo pipefail; sleep 2; trap 'systemctl start keelhub' EXIT; systemctl stop keelhub; mv -f ";
  script += shell_single_quote(staged);
  script += ' ';
  script += shell_single_quote(installed);
  return script;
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
  const std::string job_staged = as_named_by_job(staged);
  const std::string job_installed = as_named_by_job(installed);
  if (Status nameable = check_nameable(job_staged, job_installed); !nameable) return nameable;
  const std::string script = self_update_script(job_staged, job_installed);

  // Written before systemd-run runs: once the job is accepted it may stop
  // keelhub, our reader, at any moment.
  progress.say_progress(progress::SelfUpdateQueued{std::string(target.name)});

  const auto outcome = run_child(self_update_command(script));
  if (!outcome) return UpdateError(outcome.error()).with_context("systemd-run for keelhub self-update");
  if (!outcome->succeeded()) return child_failure("systemd-run", *outcome);
  return {};
}

}  // namespace lumbra
