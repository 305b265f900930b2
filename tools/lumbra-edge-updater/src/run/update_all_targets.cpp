#include "run/update_all_targets.hpp"

#include <unistd.h>

#include "base/fd_io.hpp"

namespace lumbra {

int run_targets(const std::vector<std::string>& targets, const std::optional<std::string>& base_url,
                ProgressReporter& progress, const UpdateProcedure& update) {
  progress.say_progress(progress::Plan{targets});
  for (std::size_t i = 0; i < targets.size(); ++i) {
    progress.say_progress(progress::TargetStarted{targets[i], i + 1, targets.size()});
    if (Status status = update(targets[i], base_url, progress); !status) {
      write_error_report(status.error());
      return 1;
    }
  }
  if (targets.size() >= 2) progress.say_progress(progress::AllDone{targets.size()});
  return 0;
}

void write_error_report(const UpdateError& error) { (void)write_all(STDERR_FILENO, error.report() + "\n"); }

}  // namespace lumbra
