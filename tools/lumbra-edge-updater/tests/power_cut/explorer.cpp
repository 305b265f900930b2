#include "power_cut/explorer.hpp"

#include <algorithm>
#include <chrono>
#include <optional>
#include <unordered_map>

#include "power_cut/disk_image.hpp"

namespace lumbra::testing {
namespace {

std::vector<std::string> prefixed(const std::string& prefix, std::vector<std::string> problems) {
  for (std::string& problem : problems) problem.insert(0, prefix);
  return problems;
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
    // The same disk is checked again where the durability rule starts to hold.
    std::string digest = digest_.of(image);
    for (const DurabilityRule& rule : setup_.durable) digest += rule.steps.contains(state.step) ? "+" : "-";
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
    std::vector<std::string> problems = file_system_problems(scratch_.image());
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
      const LoopMount mount(scratch_.image(), scratch_.mount_point(), false);
      follow_up = follow_ups_
                      .emplace(key, mount.error()
                                        ? std::vector<std::string>{"cannot mount to update: " + *mount.error()}
                                        : follow_up_problems(scratch_.mount_point() / "bin", builds_, setup_.follow_up))
                      .first;
    }
    const auto after = prefixed("after a follow-up run: ", follow_up->second);
    problems.insert(problems.end(), after.begin(), after.end());
    return problems;
  }

  static std::vector<std::string> lost_updates(const BinDir& found, const DurabilityRule& rule) {
    std::vector<std::string> problems;
    for (const std::string& target : rule.new_targets) {
      const BinDirEntry* entry = found.find(target);
      if (entry != nullptr && entry->content == "old " + target) {
        problems.push_back(target + " is old again, after it was reported or found updated");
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

std::string ExplorationReport::text() const {
  std::string text = "write log: " + std::to_string(entries) + " entries (" + std::to_string(writes) +
                     " writes to the file system, " + std::to_string(flushes) + " flushes, " + std::to_string(marks) +
                     " marks)\n";
  text += "crash states: " + std::to_string(states) + " explored (" + std::to_string(in_order_states) + " in order, " +
          std::to_string(lossy_states) + " with writes since the last flush lost, " + std::to_string(torn_states) +
          " with a torn write), " + std::to_string(distinct_disks) + " distinct disks, " +
          std::to_string(follow_up_runs) + " follow-up runs; " + std::to_string(broken_states()) + " broken (" +
          std::to_string(broken.size()) + " distinct disks)\n";
  text += "what the bin dir held (distinct disks, during which steps):\n";
  for (const auto& [summary, seen] : bin_dirs) {
    std::string steps;
    for (const std::string& step : seen.steps) steps += (steps.empty() ? "" : ", ") + step;
    text += "  " + std::to_string(seen.disks) + "\t" + summary + " (" + steps + ")\n";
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
  report.marks =
      static_cast<std::size_t>(std::count_if(log.entries().begin(), log.entries().end(), [&](const LogEntry& entry) {
        return entry.kind == LogEntry::Kind::write &&
               entry.first_byte(log.sector_size()) >= setup.layout.file_system_bytes;
      }));
  report.writes = log.writes() - report.marks;
  Explorer explorer(log, builds, setup);
  explore_crash_states(
      log, base_image, setup.layout, setup.bounds,
      [&](const CrashState& state, const std::string& image) { explorer.visit(state, image, report); });
  report.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  return report;
}

}  // namespace lumbra::testing
