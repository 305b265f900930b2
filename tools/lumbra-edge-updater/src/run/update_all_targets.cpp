#include "run/update_all_targets.hpp"

#include <unistd.h>

#include "base/fd_io.hpp"
#include "progress/progress.hpp"

namespace lumbra {
namespace {

void announce_plan(const std::vector<std::string>& targets, bool json_mode) {
  if (!json_mode) return;  // the plan has no human line
  const ProgressEvent plan = {{"message", "Planned " + std::to_string(targets.size()) + " binary update(s)"},
                              {"steps", static_cast<std::uint64_t>(targets.size())},
                              {"targets", targets},
                              {"ty", std::string("plan")}};
  write_stdout_line(event_text(plan));
}

void announce_target(const std::string& name, std::size_t position, std::size_t count, bool json_mode) {
  std::string announcement = "lumbra-edge-updater: [" + std::to_string(position) + "/" + std::to_string(count) +
                             "] updating '" + name + "' \u2026";
  const ProgressEvent step = {{"binary", name},
                              {"message", announcement},
                              {"phase", std::string("start")},
                              {"step", static_cast<std::uint64_t>(position)},
                              {"steps", static_cast<std::uint64_t>(count)},
                              {"ty", std::string("step")}};
  say_progress(json_mode, announcement, step);
}

void announce_all_done(std::size_t count, bool json_mode) {
  const std::string n = std::to_string(count);
  const ProgressEvent done = {{"message", "All " + n + " targets finished successfully"},
                              {"phase", std::string("all_done")},
                              {"ty", std::string("phase")}};
  say_progress(json_mode, "lumbra-edge-updater: all " + n + " targets finished successfully", done);
}

}  // namespace

int run_targets(const std::vector<std::string>& targets, const std::optional<std::string>& base_url, bool json_mode,
                const UpdateProcedure& update) {
  announce_plan(targets, json_mode);
  for (std::size_t i = 0; i < targets.size(); ++i) {
    announce_target(targets[i], i + 1, targets.size(), json_mode);
    if (Status status = update(targets[i], base_url, json_mode); !status) {
      write_error_report(status.error());
      return 1;
    }
  }
  if (targets.size() >= 2) announce_all_done(targets.size(), json_mode);
  return 0;
}

void write_error_report(const UpdateError& error) { (void)write_all(STDERR_FILENO, error.report() + "\n"); }

}  // namespace lumbra
