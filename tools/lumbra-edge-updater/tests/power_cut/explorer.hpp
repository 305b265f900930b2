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
#include <map>
#include <set>
#include <string>
#include <vector>

#include "power_cut/bin_dir_check.hpp"
#include "power_cut/crash_states.hpp"
#include "power_cut/follow_up_run.hpp"
#include "power_cut/write_log.hpp"

namespace lumbra::testing {

// What a finished step promises: once the tool has ended, a cut leaves the
// new build of every binary it replaced itself (it flushed the bin dir).
struct DurabilityRule {
  std::set<std::string> steps;  // the guest's marks
  std::vector<std::string> new_targets;
};

struct ExplorationSetup {
  DiskLayout layout;
  ExplorationBounds bounds;
  FollowUpSetup follow_up;
  DurabilityRule durable;
};

struct BrokenState {
  CrashState state;
  std::vector<std::string> problems;
  std::vector<std::string> same_disk_at;  // later states that left the very same disk
};

struct ExplorationReport {
  std::size_t entries = 0;
  std::size_t writes = 0;
  std::size_t flushes = 0;
  std::size_t marks = 0;
  std::size_t states = 0;  // every state explored
  std::size_t in_order_states = 0;
  std::size_t lossy_states = 0;  // writes since the last flush lost
  std::size_t torn_states = 0;
  std::size_t distinct_disks = 0;
  std::size_t follow_up_runs = 0;
  struct Seen {
    std::size_t disks = 0;
    std::set<std::string> steps;
  };
  std::map<std::string, Seen> bin_dirs;  // what the bin dir held -> distinct disks, during which steps
  std::vector<BrokenState> broken;
  double seconds = 0;

  [[nodiscard]] std::size_t broken_states() const;  // with the states that left the same disk
  [[nodiscard]] std::string text() const;
};

ExplorationReport explore_power_cuts(const WriteLog& log, const std::string& base_image, const Builds& builds,
                                     const ExplorationSetup& setup);

}  // namespace lumbra::testing
