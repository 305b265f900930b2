// The recorded update: six binaries in an old and a new build (the
// real-systemd suite's device programs, padded to sizes of their own), an
// ext4 image with the old builds in its /bin, the HTTPS server that
// publishes the new ones, and one amd64 VM that updates a copy of that image
// per scenario on a write-logged disk (power_cut_guest.sh).
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "harness/process.hpp"
#include "harness/servers.hpp"
#include "harness/vm/virtual_machine.hpp"
#include "power_cut/bin_dir_check.hpp"
#include "power_cut/crash_states.hpp"

namespace lumbra::testing {

struct PowerCutScenario {
  std::string name{};  // the disk's name in the guest
  std::string mount_options{};
  bool flushes = true;                 // false: libeatmydata in the tool and the job turns every flush into nothing
  std::filesystem::path tool{};        // a build of the tool for amd64; empty: the test build
  std::vector<std::string> targets{};  // what the tool updates; empty: --all
  // A changed copy of keelhub's job, run with the arguments the tool hands
  // over; empty: the job the tool hands over.
  std::filesystem::path job{};
  bool new_keelhub_restarts = false;  // systemd keeps restarting keelhub's new build: its job puts the old one back
  // keelhub's job and its trial record, for the rules the test holds it to:
  // "recorded" (the job records its trial), "cut" (a control: the record cut
  // out of the job, held to the rules of a recorded trial), "without" (the
  // record cut out of a control of another of the job's flushes, held to the
  // rules of a job without a trial, which those flushes are for).
  std::string trial = "recorded";
};

struct Recording {
  PowerCutScenario scenario;
  std::filesystem::path write_log;
  std::filesystem::path disk;     // the image as the guest left it
  std::filesystem::path results;  // what the guest reported of it
};

// Why an update cannot be recorded here; nothing when it can.
std::optional<std::string> recording_unmet_needs(bool without_flushes);

class PowerCutLab {
 public:
  // `scale` multiplies the binaries' sizes.
  PowerCutLab(const std::filesystem::path& dir, double scale);

  [[nodiscard]] const Builds& builds() const { return builds_; }
  [[nodiscard]] const std::string& base_image() const { return base_image_; }
  [[nodiscard]] DiskLayout layout() const { return {base_image_.size()}; }
  [[nodiscard]] const HttpsTestServer& server() const { return *server_; }

  // Boots one VM that records every scenario; each recording is at
  // `results/NAME` of the run, `run.finished` says whether it got there.
  std::vector<Recording> record(const std::vector<PowerCutScenario>& scenarios, VmRun& run) const;

 private:
  std::filesystem::path dir_;
  Builds builds_;
  std::string base_image_;
  std::unique_ptr<HttpsTestServer> server_;
};

}  // namespace lumbra::testing
