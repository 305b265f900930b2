#include "power_cut/follow_up_run.hpp"

#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <sstream>
#include <thread>

#include "harness/process.hpp"
#include "harness/sandbox.hpp"
#include "power_cut/disk_image.hpp"

namespace lumbra::testing {
namespace {

std::uint64_t now_milliseconds() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
}

// What the run and its job left in the bin dir, against the promise.
std::vector<std::string> leftover_problems(const BinDir& bin_dir, const Builds& builds, std::uint64_t started,
                                           const FollowUpSetup& setup) {
  std::vector<std::string> problems;
  const auto lifetime = static_cast<std::uint64_t>(setup.job_lifetime.count());
  for (const BinDirEntry& entry : bin_dir.entries) {
    if (is_target(entry.name, builds)) {
      if (entry.type != "file" || entry.mode != 0755 || entry.content != "new " + entry.name) {
        problems.push_back("not the new build: " + entry.describe());
      }
      continue;
    }
    const auto leftover = leftover_named(entry.name, builds);
    // A staged file of keelhub from before the run, young enough that a job
    // queued before the cut could still want it, stays (with its kept
    // binary); anything else the run cleans up, and its own job leaves nothing.
    const bool pending = leftover && leftover->target == "keelhub" && leftover->kind != "part" &&
                         leftover->suffix < started && started - leftover->suffix < lifetime;
    if (!pending) problems.push_back("left behind: " + entry.describe());
  }
  return problems;
}

}  // namespace

std::vector<std::string> follow_up_problems(const std::filesystem::path& bin_dir, const Builds& builds,
                                            const FollowUpSetup& setup) {
  Sandbox sandbox;
  sandbox.use_bin_dir(bin_dir);
  sandbox.environment().set("LUMBRA_FIRMWARE_BASE_URL", setup.base_url);
  const std::uint64_t started = now_milliseconds();
  const ProcessResult run = run_process(setup.tool, {"--all"}, sandbox.run_options());
  if (run.exit_code != 0) return {"the follow-up run failed, " + outcome(run) + ": " + run.err};

  const auto jobs = sandbox.queued_jobs();
  if (jobs.empty()) return {"the follow-up run queued no job for keelhub"};
  // The stand-in systemd runs the installed keelhub as its main process, as
  // the job checks, for a settling time and unit wait of a second.
  std::vector<std::string> queued = jobs.front();
  if (queued.size() != KeelhubJob::kSize) {
    return {"the follow-up run queued a job with " + std::to_string(queued.size()) + " words"};
  }
  queued[KeelhubJob::kSettling] = "1";
  queued[KeelhubJob::kUnitWait] = "1";
  sandbox.environment()
      .set("LUMBRA_STANDIN_EXEC_START", (bin_dir / "keelhub").string())
      .set("LUMBRA_STANDIN_EXEC_ARGUMENT", "30");
  const QueuedJobRun job = sandbox.run_queued_job(queued);
  // That keelhub runs from the disk image, which must be unmounted: the
  // stand-in's record of the unit is "STATE INVOCATION MAIN_PID".
  std::istringstream unit(read_file(sandbox.root() / "job-1" / "standin-calls.log.unit"));
  std::string state;
  std::string invocation;
  pid_t main_pid = 0;
  unit >> state >> invocation >> main_pid;
  if (main_pid > 0) {
    ::kill(main_pid, SIGKILL);
    (void)::waitpid(main_pid, nullptr, 0);
    while (::kill(main_pid, 0) == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (job.result.exit_code != 0) {
    return {"keelhub's job after the follow-up run failed, " + outcome(job.result) + ": " + job.result.err};
  }
  return leftover_problems(read_bin_dir(bin_dir, builds), builds, started, setup);
}

}  // namespace lumbra::testing
