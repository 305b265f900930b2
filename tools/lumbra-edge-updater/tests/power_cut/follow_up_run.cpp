#include "power_cut/follow_up_run.hpp"

#include <algorithm>

#include "support/process.hpp"
#include "support/standins.hpp"

namespace lumbra::testing {
namespace {

std::uint64_t now_milliseconds() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
}

std::string outcome(const ProcessResult& result) {
  return (result.signal != 0 ? "signal " + std::to_string(result.signal) : "exit " + std::to_string(result.exit_code)) +
         ": " + result.err;
}

Environment tool_environment(const std::filesystem::path& bin_dir, const FollowUpSetup& setup,
                             const Standins& standins) {
  Environment env = Environment::inherited();
  for (const char* name : {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy", "ALL_PROXY", "all_proxy",
                           "LUMBRA_EDGE_UPDATER_PROGRESS_JSONL"}) {
    env.unset(name);
  }
  env.set("LUMBRA_FIRMWARE_BASE_URL", setup.base_url);
  env.set("BRIGHTLOOM_BIN_DIR", bin_dir.string());
  standins.apply_to(env);
  return env;
}

// What the run and its job left in the bin dir, against the promise.
std::vector<std::string> leftover_problems(const BinDir& bin_dir, const Builds& builds, std::uint64_t started,
                                           const FollowUpSetup& setup) {
  std::vector<std::string> problems;
  const auto lifetime = static_cast<std::uint64_t>(setup.job_lifetime.count());
  for (const BinDirEntry& entry : bin_dir.entries) {
    const bool target =
        std::any_of(builds.begin(), builds.end(), [&](const TargetBuilds& build) { return build.name == entry.name; });
    if (target) {
      if (entry.type != "file" || entry.mode != 0755 || entry.content != "new " + entry.name) {
        problems.push_back("not the new build: " + entry.describe());
      }
      continue;
    }
    const auto leftover = leftover_named(entry.name, builds);
    // A staged file of keelhub from before the run, young enough that a job
    // queued before the cut could still want it, stays (with its kept
    // binary); anything else the run cleans up, and its own job leaves nothing.
    const bool pending = leftover && leftover->target == "keelhub" && leftover->suffix < started &&
                         started - leftover->suffix < lifetime;
    if (!pending) problems.push_back("left behind: " + entry.describe());
  }
  return problems;
}

}  // namespace

std::vector<std::string> follow_up_problems(const std::filesystem::path& bin_dir, const Builds& builds,
                                            const FollowUpSetup& setup) {
  const TempDir root;
  const Standins standins(root.path() / "tool", {"systemctl", "systemd-run"});
  RunOptions options;
  options.env = tool_environment(bin_dir, setup, standins);
  const std::uint64_t started = now_milliseconds();
  const ProcessResult run = run_process(setup.tool, {"--all"}, options);
  if (run.exit_code != 0) return {"the follow-up run failed, " + outcome(run)};

  const auto calls = standins.calls();
  const auto queued = std::find_if(calls.begin(), calls.end(),
                                   [](const std::vector<std::string>& call) { return call[0] == "systemd-run"; });
  if (queued == calls.end()) return {"the follow-up run queued no job for keelhub"};
  const QueuedJobRun job = run_queued_job(*queued, root.path() / "job");
  if (job.result.exit_code != 0) return {"keelhub's job after the follow-up run failed, " + outcome(job.result)};
  return leftover_problems(read_bin_dir(bin_dir, builds), builds, started, setup);
}

}  // namespace lumbra::testing
