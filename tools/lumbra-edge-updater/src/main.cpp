// lumbra-edge-updater: downloads new service binaries and puts them in place.
#include <unistd.h>

#include <csignal>
#include <exception>
#include <new>
#include <variant>

#include "base/environment.hpp"
#include "base/fd_io.hpp"
#include "base/text.hpp"
#include "cli/command_line.hpp"
#include "progress/reporter.hpp"
#include "run/update_all_targets.hpp"
#include "run/update_one_target.hpp"
#include "targets/target_selection.hpp"

namespace {

// The environment is read here once, for the whole run, and again when each
// target's update begins (its settings); nothing else reads it.
lumbra::ColourEnv colour_env_from_process() {
  using lumbra::raw_env;
  return {raw_env("NO_COLOR"), raw_env("CLICOLOR_FORCE"), raw_env("CLICOLOR"), raw_env("TERM"), raw_env("CI")};
}

int run(int argc, char** argv) {
  auto parsed = lumbra::parse_command_line(argc, argv, colour_env_from_process());
  if (const auto* exit = std::get_if<lumbra::CliExit>(&parsed)) {
    (void)lumbra::write_all(STDOUT_FILENO, exit->stdout_text);
    (void)lumbra::write_all(STDERR_FILENO, exit->stderr_text);
    return exit->status;
  }
  const auto& cli = std::get<lumbra::Cli>(parsed);

  const bool json_mode = lumbra::progress_json_mode(lumbra::raw_env("LUMBRA_EDGE_UPDATER_PROGRESS_JSONL"));
  const auto progress = lumbra::progress_reporter_for(json_mode);

  const auto targets = lumbra::select_targets(cli.all, cli.binary);
  if (!targets) {
    lumbra::write_error_report(targets.error());
    return 2;
  }
  // Every bin dir stays locked from its first target to the end of the run:
  // keelhub's job waits for the whole run, not just one target.
  lumbra::BinDirLocks locks;
  return lumbra::run_targets(
      *targets, cli.base_url, *progress,
      [&locks](const std::string& name, const std::optional<std::string>& base_url,
               lumbra::ProgressReporter& reporter) { return lumbra::run_update(name, base_url, reporter, locks); });
}

}  // namespace

int main(int argc, char** argv) {
  // A reader that closes our stdout must not kill an update half-way through
  // a service restart; progress writes simply stop reaching it.
  (void)std::signal(SIGPIPE, SIG_IGN);
  // A parent that ignores SIGCHLD would have our children reaped for us, and
  // a systemctl that worked would read as failed: every child must be ours to
  // wait for.
  (void)std::signal(SIGCHLD, SIG_DFL);

  // Errors travel as values; this is the last net for memory that ran out
  // where no error value could be made, so that keelhub still reads a report
  // and an exit status instead of an abort.
  try {
    return run(argc, argv);
  } catch (const std::bad_alloc&) {
    (void)lumbra::write_all(STDERR_FILENO, "out of memory\n");
  } catch (const std::exception& error) {
    (void)lumbra::write_all(STDERR_FILENO, lumbra::concat({error.what(), "\n"}));
  }
  return 1;
}
