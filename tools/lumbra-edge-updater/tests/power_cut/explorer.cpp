#include "power_cut/explorer.hpp"

#include <algorithm>
#include <chrono>
#include <optional>
#include <unordered_map>

#include "harness/process.hpp"
#include "power_cut/disk_image.hpp"

namespace lumbra::testing {
namespace {

std::vector<std::string> prefixed(const std::string& prefix, std::vector<std::string> problems) {
  for (std::string& problem : problems) problem.insert(0, prefix);
  return problems;
}

// Runs the boot's recovery on `image`: false with its output when it fails.
std::vector<std::string> boot_recovery_problems(const std::filesystem::path& image, const BootRecovery& recovery) {
  const std::string boot = R"(set -eu
image=$1 at=$2 program=$3 trial=$4
mount -t tmpfs lumbra-boot "${at%/*}"
mkdir -p "$at"
mount -o loop "$image" "$at"
status=0
/bin/bash "$program" "$at$trial" || status=$?
umount "$at"
exit "$status")";
  const ProcessResult booted =
      run_process("unshare", {"--mount", "--propagation", "private", "/bin/sh", "-c", boot, "boot", image.string(),
                              recovery.guest_mount, recovery.program.string(), recovery.trial_dir});
  if (booted.exit_code == 0) return {};
  return {"the boot's trial recovery failed (status " + std::to_string(booted.exit_code) + "): " + booted.err};
}

class Explorer {
 public:
  Explorer(const WriteLog& log, const Builds& builds, const ExplorationSetup& setup)
      : builds_(builds), setup_(setup), digest_(log, setup.layout) {}

  void visit(const CrashState& state, const std::string& image, ExplorationReport& report) {
    ++report.states;
    if (state.in_order()) {
      ++report.in_order_states;
    } else if (state.torn_bytes) {
      ++report.torn_states;
    } else {
      ++report.lossy_states;
    }
    // The same disk is checked again where a durability rule starts to hold.
    std::string digest = digest_.of(image);
    for (std::size_t i = 0; i < setup_.durable.size(); ++i) {
      const bool applies = setup_.durable[i].steps.contains(state.step);
      digest += applies ? "+" : "-";
      report.rules[i].second += applies ? 1 : 0;
    }
    if (const auto seen = disks_.find(digest); seen != disks_.end()) {
      if (seen->second) report.broken[*seen->second].same_disk_at.push_back(state.describe());
      return;
    }
    ++report.distinct_disks;
    std::vector<std::string> problems = check(state, image, report);
    std::optional<std::size_t> broken;
    if (!problems.empty()) {
      broken = report.broken.size();
      report.broken.push_back({state, std::move(problems), {}});
    }
    disks_.emplace(digest, broken);
  }

 private:
  std::vector<std::string> check(const CrashState& state, const std::string& image, ExplorationReport& report) {
    scratch_.write(image);
    FileSystemCheck file_system = check_file_system(scratch_.image());
    for (const std::string& fix : file_system.fixes) ++report.preen_fixes[fix];
    std::vector<std::string> problems = std::move(file_system.problems);
    if (setup_.recovery) {
      const auto failed = boot_recovery_problems(scratch_.image(), *setup_.recovery);
      problems.insert(problems.end(), failed.begin(), failed.end());
    }
    const BinDir found = bin_dir_in_image();
    const auto wrong = bin_dir_problems(found, builds_);
    problems.insert(problems.end(), wrong.begin(), wrong.end());
    auto& seen = report.bin_dirs[found.summary(builds_)];
    ++seen.disks;
    seen.steps.insert(state.step);
    for (const DurabilityRule& rule : setup_.durable) {
      if (!rule.steps.contains(state.step)) continue;
      const auto lost = lost_updates(found, rule);
      problems.insert(problems.end(), lost.begin(), lost.end());
    }
    const std::string key = found.key();
    auto follow_up = follow_ups_.find(key);
    if (follow_up == follow_ups_.end()) {
      ++report.follow_up_runs;
      follow_up = follow_ups_.emplace(key, follow_up_run()).first;
    }
    const auto after = prefixed("after a follow-up run: ", follow_up->second);
    problems.insert(problems.end(), after.begin(), after.end());
    return problems;
  }

  // The update run again on the checked disk, and the file system after it.
  std::vector<std::string> follow_up_run() const {
    std::vector<std::string> problems;
    {
      const LoopMount mount(scratch_.image(), scratch_.mount_point(), false);
      if (mount.error()) return {"cannot mount to update: " + *mount.error()};
      problems = follow_up_problems(scratch_.mount_point() / "bin", builds_, setup_.follow_up);
    }
    const auto after = read_only_check_problems(scratch_.image(), "after the follow-up run");
    problems.insert(problems.end(), after.begin(), after.end());
    return problems;
  }

  static std::vector<std::string> lost_updates(const BinDir& found, const DurabilityRule& rule) {
    std::vector<std::string> problems;
    const std::string other = rule.build == "new" ? "old" : "new";
    for (const std::string& target : rule.new_targets) {
      const BinDirEntry* entry = found.find(target);
      if (entry != nullptr && entry->content == other + " " + target) {
        problems.push_back(target + " is " + other + " again (" + rule.name + ")");
      }
    }
    return problems;
  }

  // The bin dir as the checked file system holds it, read without a mount.
  BinDir bin_dir_in_image() const {
    const auto listed = copy_folder_out(scratch_.image(), "/bin", scratch_.dump_folder());
    BinDir found = read_bin_dir(scratch_.dump_folder() / "bin", builds_);
    for (const std::string& name : listed) {
      if (found.find(name) == nullptr) found.entries.push_back({name, "other", 0, ""});
    }
    std::sort(found.entries.begin(), found.entries.end(),
              [](const BinDirEntry& a, const BinDirEntry& b) { return a.name < b.name; });
    return found;
  }

  const Builds& builds_;
  const ExplorationSetup& setup_;
  const StateDigest digest_;
  // Every mount of a state is the explorer's alone, and gone once unmounted.
  const PrivateMountNamespace private_mounts_;
  const ScratchDisk scratch_;
  // Each distinct disk, with its place in the report's broken states.
  std::unordered_map<std::string, std::optional<std::size_t>> disks_;
  std::unordered_map<std::string, std::vector<std::string>> follow_ups_;  // by bin dir
};

}  // namespace

std::size_t ExplorationReport::broken_states() const {
  std::size_t count = 0;
  for (const BrokenState& state : broken) count += 1 + state.same_disk_at.size();
  return count;
}

std::vector<std::string> ExplorationReport::mark_sequence() const {
  std::vector<std::string> sequence;
  for (const MarkedStep& step : steps) {
    if (&step != &steps.front()) sequence.push_back(step.mark);
  }
  return sequence;
}

std::size_t ExplorationReport::broken_states_with(const std::vector<std::string>& texts) const {
  std::size_t count = 0;
  for (const BrokenState& state : broken) {
    const bool found = std::any_of(state.problems.begin(), state.problems.end(), [&](const std::string& problem) {
      return std::any_of(texts.begin(), texts.end(),
                         [&](const std::string& text) { return problem.find(text) != std::string::npos; });
    });
    count += found ? state.states() : 0;
  }
  return count;
}

std::string ExplorationReport::text() const {
  std::string text = "write log: " + std::to_string(entries) + " entries (" + std::to_string(writes) +
                     " writes to the file system, " + std::to_string(flushes) + " flushes, " + std::to_string(marks) +
                     " marks)\n";
  for (const MarkedStep& step : steps) {
    text += "  " + step.mark + ": " + std::to_string(step.writes) + " writes, " + std::to_string(step.flushes) +
            " flushes\n";
  }
  text += "windows of pending writes: " + std::to_string(windows.windows) + ", the largest " +
          std::to_string(windows.largest) + " writes; " + std::to_string(windows.sampled_windows) +
          " beyond every subset (single losses and a drawn sample); " +
          std::to_string(windows.superblock_tears_left_out) + " tears inside ext4's superblock left out\n";
  text += "crash states: " + std::to_string(states) + " explored (" + std::to_string(in_order_states) + " in order, " +
          std::to_string(lossy_states) + " with writes since the last flush lost, " + std::to_string(torn_states) +
          " with a torn write), " + std::to_string(distinct_disks) + " distinct disks, " +
          std::to_string(follow_up_runs) + " follow-up runs; " + std::to_string(broken_states()) + " broken (" +
          std::to_string(broken.size()) + " distinct disks)\n";
  for (const auto& [rule, applied] : rules) {
    text += "rule \"" + rule + "\": applied to " + std::to_string(applied) + " states\n";
  }
  for (const auto& [fix, disks] : preen_fixes) {
    text += "e2fsck -fp: " + fix + " on " + std::to_string(disks) + " distinct disks\n";
  }
  text += "what the bin dir held (distinct disks, during which steps):\n";
  for (const auto& [summary, seen] : bin_dirs) {
    std::string during;
    for (const std::string& step : seen.steps) during += (during.empty() ? "" : ", ") + step;
    text += "  " + std::to_string(seen.disks) + "\t" + summary + " (" + during + ")\n";
  }
  for (const BrokenState& state : broken) {
    text += "BROKEN " + state.state.describe() + ":\n";
    for (const std::string& problem : state.problems) text += "  " + problem + "\n";
    for (const std::string& also : state.same_disk_at) text += "  the same disk " + also + "\n";
  }
  text += "explored in " + std::to_string(static_cast<int>(seconds)) + " s\n";
  return text;
}

ExplorationReport explore_power_cuts(const WriteLog& log, const std::string& base_image, const Builds& builds,
                                     const ExplorationSetup& setup) {
  const auto started = std::chrono::steady_clock::now();
  ExplorationReport report;
  report.entries = log.entries().size();
  report.flushes = log.flushes();
  // Writes past the file system are the guest's marks, not the disk's.
  report.steps.push_back({"before the first mark"});
  for (const LogEntry& entry : log.entries()) {
    if (entry.kind == LogEntry::Kind::flush) {
      ++report.steps.back().flushes;
    } else if (entry.first_byte(log.sector_size()) >= setup.layout.file_system_bytes) {
      report.steps.push_back({mark_label(entry)});
    } else {
      ++report.steps.back().writes;
    }
  }
  report.marks = report.steps.size() - 1;
  for (const DurabilityRule& rule : setup.durable) report.rules.emplace_back(rule.name, 0);
  report.writes = log.writes() - report.marks;
  Explorer explorer(log, builds, setup);
  report.windows = explore_crash_states(
      log, base_image, setup.layout, setup.bounds,
      [&](const CrashState& state, const std::string& image) { explorer.visit(state, image, report); });
  report.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  return report;
}

}  // namespace lumbra::testing
