// After the power comes back, the device runs the update again: on a crash
// state's bin dir the host's test build of the tool runs --all against the
// same HTTPS server, with stand-ins for systemctl and systemd-run, and then
// keelhub's queued job runs as systemd would run it. That run must succeed,
// install every new build and clean up what the cut left, except keelhub's
// staged files and kept binaries that are young enough for a job that may
// still want them.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "power_cut/bin_dir_check.hpp"

namespace lumbra::testing {

struct FollowUpSetup {
  std::string tool;      // the host's test build of the tool
  std::string base_url;  // the firmware folder on the HTTPS server
  // How long a run keeps keelhub's staged files for a job that may still run
  // (the tool's self_update_job_lifetime).
  std::chrono::milliseconds job_lifetime{0};
};

// Each way the follow-up run fails, or what it leaves breaks the promise.
std::vector<std::string> follow_up_problems(const std::filesystem::path& bin_dir, const Builds& builds,
                                            const FollowUpSetup& setup);

}  // namespace lumbra::testing
