// Where progress goes. The run picks one reporter from the progress switch
// and hands it down; nothing below the run knows which mode is on.
#pragma once

#include <unistd.h>

#include <memory>

#include "progress/progress_event.hpp"

namespace lumbra {

class ProgressReporter {
 public:
  virtual ~ProgressReporter() = default;
  // Reports one event; progress is advisory, so this cannot fail.
  virtual void say_progress(const ProgressEvent& event) = 0;

 protected:
  ProgressReporter() = default;
  ProgressReporter(const ProgressReporter&) = default;
  ProgressReporter& operator=(const ProgressReporter&) = default;
  ProgressReporter(ProgressReporter&&) = default;
  ProgressReporter& operator=(ProgressReporter&&) = default;
};

// Plain lines for a person.
class HumanLinesReporter final : public ProgressReporter {
 public:
  explicit HumanLinesReporter(int fd = STDOUT_FILENO) : fd_(fd) {}
  void say_progress(const ProgressEvent& event) override;

 private:
  int fd_;
};

// One JSON event per line, for keelhub.
class JsonLinesReporter final : public ProgressReporter {
 public:
  explicit JsonLinesReporter(int fd = STDOUT_FILENO) : fd_(fd) {}
  void say_progress(const ProgressEvent& event) override;

 private:
  int fd_;
};

// True when LUMBRA_EDGE_UPDATER_PROGRESS_JSONL is exactly "1".
[[nodiscard]] bool progress_json_mode_from_env();

// The reporter on standard output for the progress switch `json_mode`.
[[nodiscard]] std::unique_ptr<ProgressReporter> progress_reporter_for(bool json_mode);

}  // namespace lumbra
