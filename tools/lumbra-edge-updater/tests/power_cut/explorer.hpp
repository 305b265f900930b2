// The crash-state explorer: every disk a power cut during a recorded update
// can leave (crash_states.hpp), each checked as a device would find it after
// its reboot: e2fsck must leave the file system clean, the bin dir must hold
// every binary whole (bin_dir_check.hpp), and an update run again on it must
// succeed and clean up (follow_up_run.hpp).
//
// Identical disks are checked once (by a digest of what the log's writes
// reach; twice if one comes both before and after the tool's end, where the
// durability rule starts), and the follow-up run is made once per distinct
// bin dir: names, types, modes and contents are all it reads there, and the
// file system under it has been checked clean for each disk.
#pragma once

#include <cstddef>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "power_cut/bin_dir_check.hpp"
#include "power_cut/crash_states.hpp"
#include "power_cut/follow_up_run.hpp"
#include "power_cut/write_log.hpp"

namespace lumbra::testing {

// What a finished step promises: once the tool has ended, a cut leaves the
// new build of every binary it replaced itself, and once keelhub's job has
// ended, keelhub's new build too (each flushed the bin dir).
struct DurabilityRule {
  std::string name;             // "what the tool replaced stays new"
  std::set<std::string> steps;  // the guest's marks
  std::vector<std::string> new_targets;
  // The build each target must stay at ("new"; "old" where a job put the
  // old one back).
  std::string build = "new";
};

// The boot's recovery of keelhub's trial (lumbra-edge-updater-trial.service),
// run on each disk after e2fsck, as the device's next boot runs it before
// keelhub starts. The disk is mounted where the guest had it, in a mount
// namespace of its own (over a tmpfs there), so that the paths its trial
// record names are the paths it names.
struct BootRecovery {
  std::filesystem::path program;
  std::string guest_mount;  // "/mnt/NAME"
  std::string trial_dir;    // "/trial": in the file system, the link's target in the guest
};

struct ExplorationSetup {
  DiskLayout layout;
  ExplorationBounds bounds;
  FollowUpSetup follow_up;
  std::vector<DurabilityRule> durable;
  std::optional<BootRecovery> recovery;
};

struct BrokenState {
  CrashState state;
  std::vector<std::string> problems;
  std::vector<std::string> same_disk_at;  // later states that left the very same disk
  [[nodiscard]] std::size_t states() const { return 1 + same_disk_at.size(); }
};

// One of the guest's marks, and what the guest sent the disk after it
// before the next.
struct MarkedStep {
  std::string mark;
  std::size_t writes = 0;  // to the file system
  std::size_t flushes = 0;
};

struct ExplorationReport {
  std::size_t entries = 0;
  std::size_t writes = 0;
  std::size_t flushes = 0;
  std::size_t marks = 0;
  std::vector<MarkedStep> steps;  // in log order; the first is "before the first mark"
  WindowCounts windows;
  std::size_t states = 0;  // every state explored
  std::size_t in_order_states = 0;
  std::size_t lossy_states = 0;  // writes since the last flush lost
  std::size_t torn_states = 0;
  std::size_t distinct_disks = 0;
  std::size_t follow_up_runs = 0;
  std::vector<std::pair<std::string, std::size_t>> rules;  // each durability rule -> the states it applied to
  std::map<std::string, std::size_t> preen_fixes;          // what e2fsck -fp fixed -> distinct disks
  struct Seen {
    std::size_t disks = 0;
    std::set<std::string> steps;
  };
  std::map<std::string, Seen> bin_dirs;  // what the bin dir held -> distinct disks, during which steps
  std::vector<BrokenState> broken;
  double seconds = 0;

  [[nodiscard]] std::size_t broken_states() const;  // with the states that left the same disk
  // The marks in log order.
  [[nodiscard]] std::vector<std::string> mark_sequence() const;
  // The broken states with a problem that holds one of `texts`.
  [[nodiscard]] std::size_t broken_states_with(const std::vector<std::string>& texts) const;
  [[nodiscard]] std::string text() const;
};

ExplorationReport explore_power_cuts(const WriteLog& log, const std::string& base_image, const Builds& builds,
                                     const ExplorationSetup& setup);

}  // namespace lumbra::testing
