#include "fault_table.hpp"

#include <fnmatch.h>

#include <algorithm>

namespace faultfs {
namespace {

bool matches(const std::string& glob, const char* path) {
  return glob.empty() || (path != nullptr && fnmatch(glob.c_str(), path, 0) == 0);
}

}  // namespace

std::optional<Operation> operation_named(std::string_view name) {
  const auto* found = std::find(kOperationNames.begin(), kOperationNames.end(), name);
  if (found == kOperationNames.end()) return std::nullopt;
  return static_cast<Operation>(found - kOperationNames.begin());
}

FaultTable::ActiveRule* FaultTable::firing_rule(Operation operation, const char* path, const char* other_path) {
  for (auto& active : rules_) {
    const FaultRule& rule = active.rule;
    if (rule.operation != operation) continue;
    if (!matches(rule.path_glob, path) && !(other_path != nullptr && matches(rule.path_glob, other_path))) continue;
    return active.matched++ < rule.pass_first ? nullptr : &active;
  }
  return nullptr;
}

int FaultTable::on_call(Operation operation, const char* path, const char* other_path) {
  Tally& tally = tallies_[static_cast<std::size_t>(operation)];
  ++tally.calls;
  const ActiveRule* active = firing_rule(operation, path, other_path);
  if (active == nullptr) return 0;
  ++tally.failed;
  return active->rule.error;
}

int FaultTable::on_write(const char* path, std::size_t size) {
  Tally& tally = tallies_[static_cast<std::size_t>(Operation::write)];
  ++tally.calls;
  ActiveRule* active = firing_rule(Operation::write, path, nullptr);
  if (active == nullptr) return 0;
  if (const auto budget = active->rule.bytes_before_fault; budget && !active->budget_spent) {
    if (size <= *budget - active->bytes_through) {
      active->bytes_through += size;
      return 0;
    }
    active->budget_spent = true;
  }
  ++tally.failed;
  return active->rule.error;
}

std::string FaultTable::describe_counts() const {
  std::string text;
  for (std::size_t i = 0; i < kOperationNames.size(); ++i) {
    if (!text.empty()) text += ' ';
    text += std::string(kOperationNames[i]) + ":" + std::to_string(tallies_[i].calls) + ":" +
            std::to_string(tallies_[i].failed);
  }
  return text;
}

}  // namespace faultfs
